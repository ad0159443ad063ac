// What this layer's handles stand for. A HANDLE is the address of an
// Object that this file's registry holds until CloseHandle; the calling
// process's pseudo-handle is no object and is never closed.
#ifndef COREPEN_PLATFORM_LINUX_HANDLES_H
#define COREPEN_PLATFORM_LINUX_HANDLES_H

#include <memory>

#include "winapi.h"

namespace handles {

class Object {
 public:
  virtual ~Object() = default;
};

// GetCurrentProcess's answer, as on Windows.
inline HANDLE CurrentProcess() { return INVALID_HANDLE_VALUE; }

// The handle of a new object, which it owns until closed.
HANDLE Register(std::unique_ptr<Object> object);

// The open object a handle names, if it is one of type T; else null.
Object* Find(HANDLE handle);
template <typename T>
T* Find(HANDLE handle) {
  return dynamic_cast<T*>(Find(handle));
}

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

}  // namespace handles

#endif
