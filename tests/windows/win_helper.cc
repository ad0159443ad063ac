// Windows processes for the end-to-end tests to confine, and a view of
// where they may run.
//
//   win_helper spawn N TAG   start a process of N sleeping threads, with TAG on
//                            its command line, and print its process id once
//                            they all exist
//   win_helper mask PID      print the process's affinity mask in hex
//   win_helper spawner TAG   start a process that starts a child every 10 to
//                            50 ms; each child lives 2 s
//   win_helper chain TAG     start a chain of processes: each waits 20 ms,
//                            starts the next and ends
//   win_helper threads TAG   start a process that makes a thread every
//                            millisecond; each lives 20 ms
//   win_helper resetter TAG  start a process that puts itself back on every
//                            processor every millisecond
//   win_helper check MASK    list the processes, this one aside, whose mask
//                            is not MASK (hex); status 1 if any
#include <windows.h>
#include <tlhelp32.h>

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
    if (!CreateThread(nullptr, 64 * 1024, Sleeper, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr))
      return 1;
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

// Starts this program again with `arguments`, and lets it go.
bool StartSelf(const char* arguments) {
  char self[MAX_PATH], command[2 * MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::snprintf(command, sizeof command, "\"%s\" %s", self, arguments);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

int Spawner(const char* tag) {
  char child[256];
  std::snprintf(child, sizeof child, "child %s", tag);
  for (unsigned seed = GetCurrentProcessId();;) {
    StartSelf(child);
    seed = seed * 1103515245 + 12345;
    Sleep(10 + seed / 65536 % 41);
  }
}

DWORD WINAPI Brief(LPVOID) {
  Sleep(20);
  return 0;
}

int MakeThreads() {
  for (;;) {
    if (HANDLE thread = CreateThread(nullptr, 64 * 1024, Brief, nullptr, 0, nullptr))
      CloseHandle(thread);
    Sleep(1);
  }
}

int Reset() {
  DWORD_PTR process_mask, system_mask;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  for (;;) {
    SetProcessAffinityMask(GetCurrentProcess(), system_mask);
    Sleep(1);
  }
}

int Link(const char* tag) {
  char next[256];
  std::snprintf(next, sizeof next, "link %s", tag);
  Sleep(20);
  return StartSelf(next) ? 0 : 1;
}

int Check(DWORD_PTR mask) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 2;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  int off = 0;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId() || entry.th32ProcessID == 0) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID);
    DWORD_PTR process_mask, system_mask;
    if (process && GetProcessAffinityMask(process, &process_mask, &system_mask) &&
        process_mask != mask) {
      std::printf("process %lu (%s) is on %lx\n", static_cast<unsigned long>(entry.th32ProcessID),
                  entry.szExeFile, static_cast<unsigned long>(process_mask));
      off++;
    }
    if (process) CloseHandle(process);
  }
  CloseHandle(snapshot);
  return off ? 1 : 0;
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
  if (argc == 3 && std::strcmp(argv[1], "spawner") == 0) {
    char spawner[256];
    std::snprintf(spawner, sizeof spawner, "spawning %s", argv[2]);
    return StartSelf(spawner) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "spawning") == 0) return Spawner(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "child") == 0) {
    Sleep(2000);
    return 0;
  }
  if (argc == 3 && (std::strcmp(argv[1], "chain") == 0 || std::strcmp(argv[1], "link") == 0))
    return Link(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return Check(std::strtoul(argv[2], nullptr, 16));
  if (argc == 3 && std::strcmp(argv[1], "threads") == 0) {
    char making[256];
    std::snprintf(making, sizeof making, "making %s", argv[2]);
    return StartSelf(making) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "making") == 0) return MakeThreads();
  if (argc == 3 && std::strcmp(argv[1], "resetter") == 0) {
    char resetting[256];
    std::snprintf(resetting, sizeof resetting, "resetting %s", argv[2]);
    return StartSelf(resetting) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "resetting") == 0) return Reset();
  std::fprintf(stderr, "usage: see the comment at the top of win_helper.cc\n");
  return 2;
}
