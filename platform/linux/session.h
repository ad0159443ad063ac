// What the services keep between calls: the objects their handles name,
// and the pass in progress with the kernel it runs on. One per program.
#ifndef COREPEN_PLATFORM_LINUX_SESSION_H
#define COREPEN_PLATFORM_LINUX_SESSION_H

#include <memory>
#include <optional>
#include <vector>

#include "kernel.h"
#include "pass.h"
#include "winapi.h"

namespace session {

// A kernel for the services, owned or lent by whoever opened it.
using KernelPtr = std::unique_ptr<engine::Kernel, void (*)(engine::Kernel*)>;

// The kernel the services run on, opened anew for each pass and each call
// outside one; null if it cannot be reached. Defined where the program is
// linked: the machine's own (machine_kernel.cc), or a test's.
KernelPtr OpenKernel();

// What a handle names. CloseHandle calls Close, then lets it go.
class Object {
 public:
  enum class Kind { kSnapshot, kProcess };
  explicit Object(Kind kind) : kind_(kind) {}
  virtual ~Object() = default;
  virtual void Close() {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// GetCurrentProcess's answer, as on Windows: a pseudo-handle that is no
// object and is never closed.
inline HANDLE CurrentProcess() { return INVALID_HANDLE_VALUE; }

class Session {
 public:
  static Session& Get();

  // The handle of a new object, which the session owns until it is closed.
  // Handles are small multiples of four, as on Windows, and a closed one's
  // value may be given out again.
  HANDLE Register(std::unique_ptr<Object> object);
  // The open object a handle names, if it is one of type T; else null.
  template <typename T>
  T* Find(HANDLE handle) {
    Object* object = Lookup(handle);
    return object && object->kind() == T::kKind ? static_cast<T*>(object) : nullptr;
  }
  bool Close(HANDLE handle);

  // A thread snapshot joins the pass in progress, and begins one if there
  // is none; the pass ends when the last snapshot leaves it. Null if the
  // kernel cannot be reached.
  engine::Pass* JoinPass();
  void LeavePass();
  // The pass in progress, or null.
  engine::Pass* pass() { return pass_ ? &*pass_ : nullptr; }
  // The kernel of the pass in progress, or null.
  engine::Kernel* kernel() { return pass_ ? kernel_.get() : nullptr; }

 private:
  Session() : kernel_(nullptr, nullptr) {}
  Object* Lookup(HANDLE handle);

  std::vector<std::unique_ptr<Object>> objects_;  // by handle / 4 - 1
  std::vector<std::size_t> free_;
  KernelPtr kernel_;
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
