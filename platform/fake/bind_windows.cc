// Code built against the SDK calls kernel32 through its import pointers
// (__imp__Name@argbytes, 32-bit stdcall). Defining those pointers here
// points the calls at the fake; the linker then takes nothing of kernel32's
// import library for these. The thread snapshot's enumeration and the set
// of a process are bound apart: under kernel32's names for the tool alone
// (bind_windows_tool.cc), under the names the Windows layer reaches
// kernel32's own by for the tool over that layer (bind_windows_layer.cc).
#include "bind_windows.h"

#include <cstdio>

namespace {

// The test framework and the C runtime close handles of their own through
// the same pointer: those go on to kernel32.
BOOL WINAPI CloseAnyHandle(HANDLE object) {
  if (fake::IsFakeHandle(object)) return fake::CloseHandle(object);
  static const auto kernel32_close = reinterpret_cast<BOOL(WINAPI*)(HANDLE)>(
      reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleA("kernel32.dll"), "CloseHandle")));
  return kernel32_close(object);
}

BOOL NextProcess(HANDLE snapshot, bool first, PROCESSENTRY32* entry) {
  fake::ProcessEntry next;
  if (!fake::NextProcess(snapshot, first, next)) return FALSE;
  entry->th32ProcessID = next.pid;
  entry->th32ParentProcessID = next.parent;
  std::snprintf(entry->szExeFile, sizeof entry->szExeFile, "%s", next.program.c_str());
  return TRUE;
}

BOOL WINAPI Process32FirstFake(HANDLE snapshot, PROCESSENTRY32* entry) {
  return NextProcess(snapshot, true, entry);
}

BOOL WINAPI Process32NextFake(HANDLE snapshot, PROCESSENTRY32* entry) {
  return NextProcess(snapshot, false, entry);
}

}  // namespace

BIND(GetVersionExA, 4, fake::GetVersionExA);
BIND(GetCurrentProcess, 0, fake::GetCurrentProcess);
BIND(GetProcessAffinityMask, 12, fake::GetProcessAffinityMask);
BIND(CreateToolhelp32Snapshot, 8, fake::CreateToolhelp32Snapshot);
BIND(OpenProcess, 12, fake::OpenProcess);
BIND(CloseHandle, 4, CloseAnyHandle);
BIND(Process32First, 8, Process32FirstFake);
BIND(Process32Next, 8, Process32NextFake);
