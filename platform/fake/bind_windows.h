// Points kernel32's import pointer, and the thunk that jumps through it,
// for a service at one of the fake's functions.
#ifndef COREPEN_PLATFORM_FAKE_BIND_WINDOWS_H
#define COREPEN_PLATFORM_FAKE_BIND_WINDOWS_H

#include "fake_platform.h"

#include <tlhelp32.h>

// Both ways a call may come: through the import pointer, or to the thunk
// that jumps through it (what the SDK declares without dllimport).
#define BIND(name, argbytes, function)                                      \
  extern "C" void* const bind_##name __asm__("__imp__" #name "@" #argbytes) = \
      reinterpret_cast<void*>(&function);                                   \
  __asm__(".text\n.globl _" #name "@" #argbytes "\n_" #name "@" #argbytes   \
          ":\n\tjmp *__imp__" #name "@" #argbytes "\n")

#endif
