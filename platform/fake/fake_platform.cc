/*
 * Stands in for kernel32: each service answers from the Machine that Install copied in and appends
 * the call, as text, to the list Calls returns. Handles are addresses inside handle_space. The
 * thread snapshot is slot 0 and the process snapshot slot 1. OpenProcess gives out slots from 2
 * upward, never reused, and maps each to its pid in process_of. open_handles names every handle
 * not yet closed, and those names are what the recorded calls show. Install resets the cursors,
 * maps and clock a test depends on.
 */
#include "fake_platform.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>

namespace fake {
namespace {

Machine machine;
std::vector<std::string> calls;
// Index of the next entry in machine.threads that the thread enumeration hands out.
size_t cursor;
// A snapshot of processes is the slot after the thread snapshot's.
std::vector<DWORD> process_snapshot;
size_t process_cursor;
constexpr DWORD kSnapProcess = 2;
// Handles are addresses in this array: the snapshot is slot 0, a snapshot
// of processes slot 1, a process handle the slot after the last one given
// out.
char handle_space[1 << 16];
// Next slot for a process handle; once it reaches the size of handle_space, OpenProcess refuses.
size_t next_process_slot;
std::map<HANDLE, DWORD> process_of;
std::map<HANDLE, std::string> open_handles;
// The fake clock, in FILETIME's 100 ns units.
std::uint64_t now;

// The pseudo handle GetCurrentProcess returns; it is never in open_handles, and Name shows it as
// "self".
HANDLE const kSelf = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lines longer than 159 characters are cut short by vsnprintf rather than overflowing.
void Record(const char* format, ...) {
  char line[160];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  calls.push_back(line);
}

// A closed handle has been erased from open_handles, so a call through it is recorded as "unknown
// handle".
std::string Name(HANDLE handle) {
  if (handle == kSelf) return "self";
  auto found = open_handles.find(handle);
  return found == open_handles.end() ? "unknown handle" : found->second;
}

// Answers only for the thread snapshot's handle and only while entries remain, so any other handle
// or the end of the list gives FALSE.
BOOL WriteEntry(HANDLE snapshot, THREADENTRY32* entry) {
  if (snapshot != handle_space || cursor >= machine.threads.size())
    return FALSE;
  const ThreadEntry& thread = machine.threads[cursor++];
  // Even an entry too short to hold it carries an owner here, so that only
  // the reported size can keep the tool from using it.
  entry->th32OwnerProcessID = thread.owner;
  entry->dwSize = thread.size;
  return TRUE;
}

}  // namespace

void Install(const Machine& description) {
  machine = description;
  calls.clear();
  cursor = 0;
  next_process_slot = 2;
  open_handles.clear();
  process_of.clear();
  process_snapshot.clear();
  // A fixed, nonzero start, so that times Sleep adds are measured from a known value.
  now = 1000000000000ULL;
}

std::uint64_t Now() { return now; }

// False for a handle OpenProcess never mapped, or for a pid the machine gives no time of making.
bool MadeAt(HANDLE process, std::uint64_t& made) {
  auto found = process_of.find(process);
  if (found == process_of.end() || !machine.made.count(found->second)) return false;
  made = machine.made.at(found->second);
  return true;
}

void Keep(const std::string& call) { calls.push_back(call); }

Machine& Current() { return machine; }

// Only the process snapshot's handle answers; first rewinds, and a pid with no parent or program
// given gets 0 and "helper.exe".
bool NextProcess(HANDLE snapshot, bool first, ProcessEntry& entry) {
  if (snapshot != handle_space + 1) return false;
  if (first) process_cursor = 0;
  if (process_cursor >= process_snapshot.size()) return false;
  entry.pid = process_snapshot[process_cursor++];
  entry.parent = machine.parent.count(entry.pid) ? machine.parent.at(entry.pid) : 0;
  entry.program = machine.program.count(entry.pid) ? machine.program.at(entry.pid) : "helper.exe";
  return true;
}

const std::vector<std::string>& Calls() { return calls; }

int OpenHandles() { return static_cast<int>(open_handles.size()); }

// A range test on the address, so it holds for closed handles as well as open ones.
bool IsFakeHandle(HANDLE handle) {
  const char* address = static_cast<const char*>(handle);
  return address >= handle_space && address < handle_space + sizeof handle_space;
}

BOOL WINAPI GetVersionExA(OSVERSIONINFOA* info) {
  Record("GetVersionExA(%u)", static_cast<unsigned>(info->dwOSVersionInfoSize));
  if (!machine.version_succeeds) return FALSE;
  info->dwPlatformId = machine.platform_id;
  return TRUE;
}

HANDLE WINAPI GetCurrentProcess() {
  Record("GetCurrentProcess()");
  return kSelf;
}

BOOL WINAPI GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask,
                                   DWORD_PTR* system_mask) {
  // Reads both masks before writing them, so the caller's values must be initialised; the record
  // shows what was passed in.
  Record("GetProcessAffinityMask(%s, %#llx, %#llx)", Name(process).c_str(),
         static_cast<unsigned long long>(*process_mask),
         static_cast<unsigned long long>(*system_mask));
  if (!machine.affinity_query_succeeds) return FALSE;
  auto found = process_of.find(process);
  // A handle not from OpenProcess, or a pid the machine does not list, reports the system mask as
  // its own.
  auto known = found == process_of.end() ? machine.processes.end()
                                         : machine.processes.find(found->second);
  *process_mask = known == machine.processes.end() ? machine.system_mask : known->second;
  *system_mask = machine.system_mask;
  return TRUE;
}

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
  Record("CreateToolhelp32Snapshot(%u, %u)", static_cast<unsigned>(flags),
         static_cast<unsigned>(process_id));
  // The pids come from the map in ascending order; snapshot_refused applies only to the thread
  // snapshot.
  if (flags == kSnapProcess) {
    if (machine.on_process_snapshot) machine.on_process_snapshot();
    process_snapshot.clear();
    for (const auto& [pid, mask] : machine.processes) process_snapshot.push_back(pid);
    open_handles[handle_space + 1] = "processes";
    return handle_space + 1;
  }
  // The hook runs even when the snapshot is then refused.
  if (machine.on_snapshot) machine.on_snapshot();
  if (machine.snapshot_refused) return INVALID_HANDLE_VALUE;
  open_handles[handle_space] = "snapshot";
  return handle_space;
}

BOOL WINAPI Thread32First(HANDLE snapshot, THREADENTRY32* entry) {
  Record("Thread32First(%s, %u)", Name(snapshot).c_str(),
         static_cast<unsigned>(entry->dwSize));
  // Rewinds, so each First starts the enumeration over.
  cursor = 0;
  return WriteEntry(snapshot, entry);
}

BOOL WINAPI Thread32Next(HANDLE snapshot, THREADENTRY32* entry) {
  Record("Thread32Next(%s, %u)", Name(snapshot).c_str(),
         static_cast<unsigned>(entry->dwSize));
  return WriteEntry(snapshot, entry);
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD process_id) {
  Record("OpenProcess(%#x, %d, %u)", static_cast<unsigned>(access), inherit,
         static_cast<unsigned>(process_id));
  if (machine.unopenable.count(process_id) ||
      next_process_slot >= sizeof handle_space)
    return nullptr;
  HANDLE handle = handle_space + next_process_slot++;
  open_handles[handle] = "process " + std::to_string(process_id);
  process_of[handle] = process_id;
  return handle;
}

BOOL WINAPI SetProcessAffinityMask(HANDLE process, DWORD_PTR mask) {
  Record("SetProcessAffinityMask(%s, %#llx)", Name(process).c_str(),
         static_cast<unsigned long long>(mask));
  // Every system refuses an empty mask.
  if (!open_handles.count(process) || !mask) return FALSE;
  // An open handle that was not made by OpenProcess, such as a snapshot, counts as pid 0.
  DWORD pid = process_of.count(process) ? process_of[process] : 0;
  if (machine.refuse_set.count(pid)) return FALSE;
  // A pid the machine does not list still succeeds, with no mask stored.
  if (machine.processes.count(pid)) machine.processes[pid] = mask;
  return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
  Record("Sleep(%u)", static_cast<unsigned>(milliseconds));
  // One millisecond is 10000 units: Sleep(5) moves now on by 50000.
  now += std::uint64_t{milliseconds} * 10000;
}

BOOL WINAPI CloseHandle(HANDLE object) {
  Record("CloseHandle(%s)", Name(object).c_str());
  // A second close of the same handle returns FALSE.
  return open_handles.erase(object) ? TRUE : FALSE;
}

}  // namespace fake
