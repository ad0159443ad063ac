/*
 * Owns the objects handles name, in slots whose freed numbers are reused, and shares one pass
 * among snapshots: the first to join opens the kernel and begins it, the last to leave finishes it
 * and lets both go.
 */
#include "session.h"

#include <cstdint>

namespace session {

Session& Session::Get() {
  static Session session;
  return session;
}

namespace {

// Slot 0 gives 4, slot 1 gives 8: no handle is null.
HANDLE HandleOf(std::size_t slot) { return reinterpret_cast<HANDLE>((slot + 1) * 4); }

}  // namespace

HANDLE Session::Register(std::unique_ptr<Object> object) {
  if (free_.empty()) {
    objects_.push_back(std::move(object));
    return HandleOf(objects_.size() - 1);
  }
  std::size_t slot = free_.back();
  objects_[slot] = std::move(object);
  free_.pop_back();
  return HandleOf(slot);
}

Object* Session::Lookup(HANDLE handle) {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value % 4 || value / 4 == 0 || value / 4 > objects_.size()) return nullptr;
  return objects_[value / 4 - 1].get();
}

bool Session::Close(HANDLE handle) {
  if (!Lookup(handle)) return false;
  std::size_t slot = reinterpret_cast<std::uintptr_t>(handle) / 4 - 1;
  // Reserving first means the push below cannot fail once the object is moved out.
  free_.reserve(objects_.size());
  std::unique_ptr<Object> object = std::move(objects_[slot]);
  free_.push_back(slot);
  object->Close();
  return true;
}

engine::Pass* Session::JoinPass() {
  if (!pass_) {
    kernel_ = OpenKernel();
    if (!kernel_) return nullptr;
    pass_.emplace(*kernel_);
    pass_->Begin();
  }
  snapshots_++;
  return &*pass_;
}

void Session::LeavePass() {
  if (!pass_ || --snapshots_ > 0) return;
  pass_->Finish();
  pass_.reset();
  kernel_.reset();
}

}  // namespace session
