// A Windows process for the end-to-end tests to confine.
//
//   win_helper spawn N TAG   start a process of N sleeping threads, with TAG on
//                            its command line, and print its process id once
//                            they all exist
//   win_helper mask PID      print the process's affinity mask in hex
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

DWORD WINAPI Sleeper(LPVOID) {
  Sleep(INFINITE);
  return 0;
}

int Live(int threads, HANDLE ready) {
  for (int i = 1; i < threads; i++)
    if (!CreateThread(nullptr, 64 * 1024, Sleeper, nullptr, 0, nullptr)) return 1;
  SetEvent(ready);
  CloseHandle(ready);
  Sleep(INFINITE);
  return 0;
}

int Spawn(const char* threads, const char* tag) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE ready = CreateEventA(&inheritable, TRUE, FALSE, nullptr);
  char self[MAX_PATH], command[2 * MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::snprintf(command, sizeof command, "\"%s\" live %s %s %lu", self, threads, tag,
                static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(ready)));
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!ready ||
      !CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    return 1;
  DWORD waited = WaitForSingleObject(ready, 60000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(ready);
  if (waited != WAIT_OBJECT_0) return 1;
  std::printf("%lu\n", static_cast<unsigned long>(process.dwProcessId));
  return 0;
}

int Mask(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  DWORD_PTR process_mask, system_mask;
  if (!process || !GetProcessAffinityMask(process, &process_mask, &system_mask)) return 1;
  CloseHandle(process);
  std::printf("%lx\n", static_cast<unsigned long>(process_mask));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "spawn") == 0) return Spawn(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "live") == 0)
    return Live(std::atoi(argv[2]),
                reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoul(argv[4], nullptr, 10))));
  if (argc == 3 && std::strcmp(argv[1], "mask") == 0) return Mask(std::strtoul(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: see the comment at the top of win_helper.cc\n");
  return 2;
}
