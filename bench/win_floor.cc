// The floor a run can get down to on Windows: one snapshot of the
// processes, one set of each process, nothing else.
//   win_floor CPU...   put every process it can open on these processors
#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>

int main(int argc, char** argv) {
  DWORD_PTR mask = 0;
  for (int i = 1; i < argc; i++) mask |= DWORD_PTR{1} << std::atoi(argv[i]);
  HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (processes == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(processes, &entry); more;
       entry.dwSize = sizeof entry, more = Process32Next(processes, &entry)) {
    if (HANDLE process = OpenProcess(MAXIMUM_ALLOWED, FALSE, entry.th32ProcessID)) {
      SetProcessAffinityMask(process, mask);
      CloseHandle(process);
    }
  }
  CloseHandle(processes);
  return 0;
}
