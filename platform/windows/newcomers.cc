// On Windows, the thread snapshot the tool walks is the kernel's, taken
// once; a process born during the walk, from a parent the walk had not
// reached yet, copies the parent's old mask (as a new process does its
// parent's affinity) and is not in it. So this layer, over kernel32, lets
// the snapshot end only once no process born meanwhile is off the mask.
//
// The policy. When kernel32's entries run out, a look takes a snapshot of
// the processes and hands out one entry more for each process whose mask
// is not the mask the tool's sets gave; the tool sets those. A process is
// given its parent's mask as it is made, and shows in a snapshot only some
// milliseconds later (2 to 29 measured under Wine), so a parent set in
// between still makes a child on the old mask, which no look made before
// it shows can find. So another look follows, kPause later, after a look
// that handed out a process or saw one born since the look before; it
// stops after a look that hands out none, made after one that handed out
// none either or saw none born. A process already set makes its children
// on the mask, so a running spawner does not keep the looking going; a
// process that keeps putting itself back does, and the looks that hand out
// are at most kMaxLooks. A process that refuses to be read or set is
// passed over, as in the pass. With no set that held, there is nothing to
// compare with, and no look.
//
// The tool calls Thread32First, Thread32Next and SetProcessAffinityMask by
// those names; this file stands for them, and reaches kernel32's own under
// other names (kernel32.h). It holds what it must remember in arrays of its
// own: the exe imports nothing beyond kernel32 and msvcrt, and no C++
// runtime that could throw.
#include <algorithm>

#include "kernel32.h"

namespace {

constexpr int kMaxLooks = 64;
constexpr DWORD kPause = 30;  // milliseconds

// Processes, up to a number: more off the mask than that are found by the
// next look.
struct Pids {
  static constexpr int kMost = 8192;
  DWORD pid[kMost];
  int count = 0;
  bool Has(DWORD wanted) const { return std::find(pid, pid + count, wanted) != pid + count; }
  void Add(DWORD added) {
    if (count < kMost) pid[count++] = added;
  }
};

// The walk of one snapshot in progress.
struct Walk {
  HANDLE snapshot = nullptr;
  bool looking = false;   // kernel32's entries have run out
  DWORD entry_owner = 0;  // the process of the entry handed out last
  DWORD_PTR mask = 0;     // what the sets that held gave
  bool any_held = false;  // a set to the mask held in the walk
  int looks = 0;          // looks that handed out a process
  int rounds = 0;         // looks of any kind
  bool again = false;     // the last look calls for another
  bool handed = true;     // the last look handed out a process
  Pids due;               // processes to hand out as entries
  Pids passed_over;       // processes a set or a read refused
  Pids seen;              // processes the walk or a look has listed
};

Walk walk;

// The mask of a process, if it can be opened and read.
bool MaskOf(DWORD pid, DWORD_PTR& mask) {
  HANDLE process = OpenProcess(MAXIMUM_ALLOWED, FALSE, pid);
  if (!process) return false;
  DWORD_PTR system_mask = 0;
  bool read = GetProcessAffinityMask(process, &mask, &system_mask) != FALSE;
  CloseHandle(process);
  return read;
}

// One look, if the policy calls for one: the processes off the mask onto
// `due`. False when there is none to make.
bool Look() {
  if (!walk.any_held || walk.looks >= kMaxLooks || (walk.rounds && !walk.again)) return false;
  if (walk.rounds) Sleep(kPause);
  walk.rounds++;
  HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (processes == INVALID_HANDLE_VALUE) return false;
  bool born = false;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(processes, &entry); more;
       entry.dwSize = sizeof entry, more = Process32Next(processes, &entry)) {
    DWORD pid = entry.th32ProcessID;
    DWORD_PTR mask = 0;
    if (!walk.seen.Has(pid)) {
      born = true;
      walk.seen.Add(pid);
    }
    if (!pid || walk.passed_over.Has(pid)) continue;
    if (!MaskOf(pid, mask))
      walk.passed_over.Add(pid);
    else if (mask != walk.mask)
      walk.due.Add(pid);
  }
  CloseHandle(processes);
  bool handed = walk.due.count > 0;
  walk.again = handed || (born && walk.handed);
  walk.handed = handed;
  if (handed) walk.looks++;
  return true;
}

void HandOut(DWORD pid, THREADENTRY32* entry) {
  DWORD size = entry->dwSize;
  *entry = THREADENTRY32{};
  entry->dwSize = size;
  entry->th32OwnerProcessID = pid;
  walk.entry_owner = pid;
}

}  // namespace

extern "C" {

// A walk begins, again from the start, at the first entry.
BOOL WINAPI Thread32First(HANDLE snapshot, THREADENTRY32* entry) {
  walk.snapshot = snapshot;
  walk.looking = walk.any_held = walk.again = false;
  walk.handed = true;
  walk.looks = walk.rounds = walk.due.count = walk.passed_over.count = walk.seen.count = 0;
  BOOL first = KernelThread32First(snapshot, entry);
  walk.entry_owner = first ? entry->th32OwnerProcessID : 0;
  if (first) walk.seen.Add(walk.entry_owner);
  return first;
}

BOOL WINAPI Thread32Next(HANDLE snapshot, THREADENTRY32* entry) {
  if (walk.snapshot != snapshot) return KernelThread32Next(snapshot, entry);
  if (!walk.looking) {
    if (KernelThread32Next(snapshot, entry)) {
      walk.entry_owner = entry->th32OwnerProcessID;
      if (!walk.seen.Has(walk.entry_owner)) walk.seen.Add(walk.entry_owner);
      return TRUE;
    }
    walk.looking = true;
  }
  while (!walk.due.count)
    if (!Look()) return FALSE;
  HandOut(walk.due.pid[--walk.due.count], entry);
  return TRUE;
}

}  // extern "C"

namespace {

// The tool sets the process of the entry handed out last.
BOOL WINAPI SetForTheTool(HANDLE process, DWORD_PTR mask) {
  BOOL set = KernelSetProcessAffinityMask(process, mask);
  if (!walk.snapshot) return set;
  if (!set) {
    walk.passed_over.Add(walk.entry_owner);
  } else if (mask == walk.mask || !walk.any_held) {
    walk.mask = mask;
    walk.any_held = true;
  }
  return set;
}

}  // namespace

// The tool's calls come through the import pointer, or to the thunk that
// jumps through it.
extern "C" void* const corepen_set_process_affinity_mask
    __asm__("__imp__SetProcessAffinityMask@8") = reinterpret_cast<void*>(&SetForTheTool);
__asm__(".text\n.globl _SetProcessAffinityMask@8\n_SetProcessAffinityMask@8:\n"
        "\tjmp *__imp__SetProcessAffinityMask@8\n");
