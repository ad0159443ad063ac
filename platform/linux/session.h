// What the services keep between calls: the objects their handles name,
// and the pass in progress with the kernel it runs on. One per program.
#ifndef COREPEN_PLATFORM_LINUX_SESSION_H
#define COREPEN_PLATFORM_LINUX_SESSION_H

#include <memory>
#include <optional>
#include <unordered_map>

#include "pass.h"
#include "proc_kernel.h"
#include "winapi.h"

namespace session {

// What a handle names. CloseHandle calls Close, then lets it go.
class Object {
 public:
  virtual ~Object() = default;
  virtual void Close() {}
};

// GetCurrentProcess's answer, as on Windows: a pseudo-handle that is no
// object and is never closed.
inline HANDLE CurrentProcess() { return INVALID_HANDLE_VALUE; }

class Session {
 public:
  static Session& Get();

  // The handle of a new object, which the session owns until it is closed.
  HANDLE Register(std::unique_ptr<Object> object);
  // The open object a handle names, if it is one of type T; else null.
  template <typename T>
  T* Find(HANDLE handle) {
    auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : dynamic_cast<T*>(found->second.get());
  }
  bool Close(HANDLE handle);

  // A thread snapshot joins the pass in progress, and begins one if there
  // is none; the pass ends when the last snapshot leaves it. Null without
  // a mounted procfs.
  engine::Pass* JoinPass();
  void LeavePass();
  // The pass in progress, or null.
  engine::Pass* pass() { return pass_ ? &*pass_ : nullptr; }

 private:
  std::unordered_map<HANDLE, std::unique_ptr<Object>> objects_;
  std::optional<engine::ProcKernel> kernel_;
  std::optional<engine::Pass> pass_;
  int snapshots_ = 0;
};

// A service's body, with `failure` as its answer should it run out of
// memory: no exception leaves a service.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace session

#endif
