// The process services. During a pass a process handle names a process
// the pass holds; outside one, the handle holds the process itself, and a
// set makes a pass of its own for it.
#include <memory>
#include <optional>

#include "session.h"
#include "winapi.h"

namespace {

using session::KernelPtr;
using session::Session;

// The kernel of the pass in progress, lent; else one opened for the call.
KernelPtr KernelForCall(Session& session) {
  if (engine::Kernel* kernel = session.kernel()) return KernelPtr(kernel, [](engine::Kernel*) {});
  return session::OpenKernel();
}

struct ProcessHandle : session::Object {
  static constexpr Kind kKind = Kind::kProcess;
  explicit ProcessHandle(pid_t p) : Object(kKind), pid(p) {}
  pid_t pid;
  std::optional<engine::Threads> own;  // outside a pass
};

// A set outside any pass: the process's threads go through a pass of
// their own, which makes every check before it ends.
bool SetAlone(std::optional<engine::Threads>& threads, engine::Mask mask) {
  KernelPtr kernel = session::OpenKernel();
  if (!kernel) return false;
  engine::Pass pass(*kernel);
  pid_t pid = threads->pid();
  pass.Begin();
  pass.Adopt(std::move(*threads));
  threads.reset();
  bool set = pass.Set(pid, mask);
  pass.Finish();
  set = set && pass.Succeeded(pid);
  threads = pass.Release(pid);
  return set;
}

std::optional<engine::Threads> OpenAlone(pid_t pid) {
  KernelPtr kernel = session::OpenKernel();
  if (!kernel) return std::nullopt;
  engine::Opened why;
  std::unique_ptr<engine::ThreadList> list = kernel->OpenThreads(pid, why);
  if (!list) return std::nullopt;
  return engine::Threads(pid, std::move(list));
}

}  // namespace

HANDLE WINAPI GetCurrentProcess(void) { return session::CurrentProcess(); }

// The desired access plays no part: a set that the caller's rights do not
// allow fails when it is tried. As on Windows, a handle keeps naming the
// process it was opened for, even once it has ended, and not a newer
// process the kernel may have given its pid.
HANDLE WINAPI OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id) {
  (void)desired_access;
  (void)inherit_handle;
  return session::Guarded<HANDLE>(nullptr, [&]() -> HANDLE {
    auto pid = static_cast<pid_t>(process_id);
    if (pid <= 0) return nullptr;
    Session& session = Session::Get();
    auto handle = std::make_unique<ProcessHandle>(pid);
    if (engine::Pass* pass = session.pass()) {
      if (!pass->Open(pid)) return nullptr;
    } else if (!(handle->own = OpenAlone(pid))) {
      return nullptr;
    }
    return session.Register(std::move(handle));
  });
}

// The system mask is every processor that the machine offers the caller's
// processes, whatever the caller's own affinity: a process confined to
// processor 0 may still name processor 1. A process's own mask is its
// first thread's.
BOOL WINAPI GetProcessAffinityMask(HANDLE handle, DWORD_PTR* process_mask, DWORD_PTR* system_mask) {
  return session::Guarded<BOOL>(FALSE, [&] {
    Session& session = Session::Get();
    auto* object = session.Find<ProcessHandle>(handle);
    if (!object && handle != session::CurrentProcess()) return FALSE;
    KernelPtr kernel = KernelForCall(session);
    if (!kernel) return FALSE;
    std::optional<engine::Mask> mask = kernel->GetMask(object ? object->pid : kernel->Self());
    if (!mask || (object && object->own && !object->own->Alive())) return FALSE;
    *process_mask = static_cast<DWORD_PTR>(*mask);
    *system_mask = static_cast<DWORD_PTR>(kernel->Offered());
    return TRUE;
  });
}

// Sets every thread of the process, also those that appear meanwhile.
// During a pass, the pass goes on checking; outside one, it returns once
// the process is checked.
BOOL WINAPI SetProcessAffinityMask(HANDLE handle, DWORD_PTR mask) {
  return session::Guarded<BOOL>(FALSE, [&] {
    Session& session = Session::Get();
    engine::Pass* pass = session.pass();
    auto* object = session.Find<ProcessHandle>(handle);
    if (handle == session::CurrentProcess()) {
      KernelPtr kernel = KernelForCall(session);
      if (!kernel) return FALSE;
      pid_t self = kernel->Self();
      if (pass) return pass->Set(self, mask) ? TRUE : FALSE;
      std::optional<engine::Threads> own = OpenAlone(self);
      return own && SetAlone(own, mask) ? TRUE : FALSE;
    }
    if (!object) return FALSE;
    if (!object->own) return pass && pass->Set(object->pid, mask) ? TRUE : FALSE;
    return SetAlone(object->own, mask) ? TRUE : FALSE;
  });
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  return session::Guarded<BOOL>(FALSE, [&] {
    if (handle == session::CurrentProcess()) return TRUE;
    return Session::Get().Close(handle) ? TRUE : FALSE;
  });
}
