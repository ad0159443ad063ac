// The thread snapshot's enumeration and the set of a process, under
// kernel32's names: the tool alone over the fake.
#include "bind_windows.h"

BIND(Thread32First, 8, fake::Thread32First);
BIND(Thread32Next, 8, fake::Thread32Next);
BIND(SetProcessAffinityMask, 8, fake::SetProcessAffinityMask);
