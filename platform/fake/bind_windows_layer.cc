// The thread snapshot's enumeration and the set of a process, under the
// names the Windows layer reaches kernel32's own by: the tool over that
// layer over the fake; and the layer's pauses, which take no time.
#include "bind_windows.h"

#include <cstdint>
#include <cstdio>

BIND(KernelThread32First, 8, fake::Thread32First);
BIND(KernelThread32Next, 8, fake::Thread32Next);
BIND(KernelSetProcessAffinityMask, 8, fake::SetProcessAffinityMask);
BIND(Sleep, 4, fake::Sleep);

namespace {

FILETIME FileTime(std::uint64_t time) {
  return {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
}

void WINAPI GetSystemTimeAsFileTimeFake(FILETIME* now) { *now = FileTime(fake::Now()); }

BOOL WINAPI GetProcessTimesFake(HANDLE process, FILETIME* created, FILETIME* exited,
                                FILETIME* kernel, FILETIME* user) {
  std::uint64_t made = 0;
  if (!fake::MadeAt(process, made)) return FALSE;
  *created = FileTime(made);
  *exited = *kernel = *user = FILETIME{};
  return TRUE;
}

BOOL WINAPI SetPriorityClassFake(HANDLE process, DWORD priority_class) {
  char call[64];
  std::snprintf(call, sizeof call, "SetPriorityClass(%s, %#x)",
                process == GetCurrentProcess() ? "self" : "other",
                static_cast<unsigned>(priority_class));
  fake::Keep(call);
  return TRUE;
}

}  // namespace

BIND(GetSystemTimeAsFileTime, 4, GetSystemTimeAsFileTimeFake);
BIND(GetProcessTimes, 20, GetProcessTimesFake);
BIND(SetPriorityClass, 8, SetPriorityClassFake);
