#include "session.h"

namespace session {

Session& Session::Get() {
  static Session session;
  return session;
}

HANDLE Session::Register(std::unique_ptr<Object> object) {
  HANDLE handle = object.get();
  objects_.emplace(handle, std::move(object));
  return handle;
}

bool Session::Close(HANDLE handle) {
  auto found = objects_.find(handle);
  if (found == objects_.end()) return false;
  std::unique_ptr<Object> object = std::move(found->second);
  objects_.erase(found);
  object->Close();
  return true;
}

engine::Pass* Session::JoinPass() {
  if (!pass_) {
    kernel_.emplace();
    if (!kernel_->mounted()) {
      kernel_.reset();
      return nullptr;
    }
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
