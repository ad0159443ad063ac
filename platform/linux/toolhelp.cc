// The thread snapshot services, over a walk of /proc. A snapshot joins the
// pass in progress when it is taken and leaves it when it is closed.
#include <memory>
#include <optional>

#include "session.h"
#include "walk.h"
#include "winapi.h"

namespace {

struct Snapshot : session::Object {
  static constexpr Kind kKind = Kind::kSnapshot;
  explicit Snapshot(std::unique_ptr<engine::Walk> w) : Object(kKind), walk(std::move(w)) {}
  // The walk refers to the pass: it ends first.
  void Close() override {
    walk.reset();
    session::Session::Get().LeavePass();
  }
  std::unique_ptr<engine::Walk> walk;
};

void WriteEntry(engine::ThreadId thread, THREADENTRY32* entry) {
  *entry = THREADENTRY32{};
  entry->dwSize = sizeof *entry;
  entry->th32ThreadID = static_cast<DWORD>(thread.thread);
  entry->th32OwnerProcessID = static_cast<DWORD>(thread.process);
  entry->tpBasePri = 8;
}

template <typename Step>
BOOL Enumerate(HANDLE handle, THREADENTRY32* entry, Step step) {
  return session::Guarded<BOOL>(FALSE, [&] {
    auto* snapshot = session::Session::Get().Find<Snapshot>(handle);
    if (!snapshot || !snapshot->walk || entry->dwSize < sizeof *entry) return FALSE;
    std::optional<engine::ThreadId> thread = step(*snapshot->walk);
    if (!thread) return FALSE;
    WriteEntry(*thread, entry);
    return TRUE;
  });
}

}  // namespace

// Threads only; the process identifier plays no part, as on Windows.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
  (void)process_id;
  return session::Guarded<HANDLE>(INVALID_HANDLE_VALUE, [&] {
    if (!(flags & TH32CS_SNAPTHREAD)) return INVALID_HANDLE_VALUE;
    session::Session& session = session::Session::Get();
    engine::Pass* pass = session.JoinPass();
    if (!pass) return INVALID_HANDLE_VALUE;
    std::unique_ptr<engine::Walk> walk = engine::Walk::Take(*pass);
    if (!walk) {
      session.LeavePass();
      return INVALID_HANDLE_VALUE;
    }
    try {
      return session.Register(std::make_unique<Snapshot>(std::move(walk)));
    } catch (...) {
      session.LeavePass();
      throw;
    }
  });
}

BOOL WINAPI Thread32First(HANDLE handle, THREADENTRY32* entry) {
  return Enumerate(handle, entry, [](engine::Walk& walk) { return walk.First(); });
}

BOOL WINAPI Thread32Next(HANDLE handle, THREADENTRY32* entry) {
  return Enumerate(handle, entry, [](engine::Walk& walk) { return walk.Next(); });
}
