// The thread snapshot's enumeration and the set of a process, under the
// names the Windows layer reaches kernel32's own by: the tool over that
// layer over the fake; and the layer's pauses, which take no time.
#include "bind_windows.h"

BIND(KernelThread32First, 8, fake::Thread32First);
BIND(KernelThread32Next, 8, fake::Thread32Next);
BIND(KernelSetProcessAffinityMask, 8, fake::SetProcessAffinityMask);
BIND(Sleep, 4, fake::Sleep);
BIND(GetSystemTimeAsFileTime, 4, fake::GetSystemTimeAsFileTime);
BIND(GetProcessTimes, 20, fake::GetProcessTimes);
BIND(SetPriorityClass, 8, fake::SetPriorityClass);
