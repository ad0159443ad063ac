// kernel32's own services that the layer stands in for before the tool,
// reached under names of their own (kernel32.def), so that the tool's
// calls by the platform's names come to the layer.
#ifndef COREPEN_PLATFORM_WINDOWS_KERNEL32_H
#define COREPEN_PLATFORM_WINDOWS_KERNEL32_H

#include <windows.h>
#include <tlhelp32.h>

extern "C" {
BOOL WINAPI KernelThread32First(HANDLE snapshot, THREADENTRY32* entry);
BOOL WINAPI KernelThread32Next(HANDLE snapshot, THREADENTRY32* entry);
BOOL WINAPI KernelSetProcessAffinityMask(HANDLE process, DWORD_PTR mask);
}

#endif
