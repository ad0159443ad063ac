// On Windows, the thread snapshot the tool walks is the kernel's, taken
// once; a process born during the walk, from a parent the walk had not
// reached yet, copies the parent's old mask (as a new process does its
// parent's affinity) and is not in it. So this layer, over kernel32, lets
// the snapshot end only once no process born meanwhile is off the mask.
//
// The policy. Each process is set once a walk: a repeated set of it, as
// for each of its threads, gives the first one's outcome without asking
// kernel32 again (a second set of the same mask changes nothing, as new
// threads get their process's affinity). When kernel32's entries run out,
// a look takes a snapshot of the processes and reads the mask of each
// that no set of the walk holds: those born since (under Wine, one set
// just after it was made can lose its mask as it starts), and those the
// walk did not reach; it hands out one entry more for each one whose mask
// is not
// the mask the sets gave, which the tool sets. A child copies its parent's
// mask as it is made, and shows in a snapshot only some time later, longer
// the busier the machine; a child off the mask was made before its
// parent's set, so none can show later than the last set that held (or
// the last process seen off the mask, which may have made one already)
// plus the longest any child took to show. So while processes are seen
// born, the looks go on, kPause apart, until that long after: how
// long each newborn took to show is its creation time (GetProcessTimes)
// against the look that first saw it. With none seen born, one look is
// all. Looking ends kLongest after the walk whatever happens, and after
// kMaxLooks looks that handed out a process. A process that refuses to be
// read or set is passed over, as in the pass.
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
constexpr DWORD kPause = 2;  // milliseconds
// Times in the 100 ns units of FILETIME.
constexpr ULONGLONG kMillisecond = 10000;
constexpr ULONGLONG kLongest = 1000 * kMillisecond;
// The least a child seen born is given to show: a few tens of
// milliseconds on a quiet machine under Wine.
constexpr ULONGLONG kShowAtLeast = 30 * kMillisecond;

// Processes, up to a number: more off the mask than that are found by the
// next look.
struct Pids {
  static constexpr int kMost = 8192;
  DWORD pid[kMost];
  int count = 0;
  int Find(DWORD wanted) const {
    DWORD* found = std::find(const_cast<DWORD*>(pid), const_cast<DWORD*>(pid) + count, wanted);
    return found == pid + count ? -1 : static_cast<int>(found - pid);
  }
  bool Has(DWORD wanted) const { return Find(wanted) >= 0; }
  int Add(DWORD added) {
    if (count >= kMost) return -1;
    pid[count] = added;
    return count++;
  }
};

// A process as a snapshot of processes names it, to tell a pid given to
// another process since.
struct Identity {
  DWORD parent;
  char exe[MAX_PATH];
};

// The walk of one snapshot in progress.
struct Walk {
  HANDLE snapshot = nullptr;
  bool looking = false;   // kernel32's entries have run out
  DWORD entry_owner = 0;  // the process of the entry handed out last
  DWORD_PTR mask = 0;     // what the sets that held gave
  DWORD_PTR set_mask = 0; // what the walk's first set asked for
  bool any_held = false;  // a set to the mask held in the walk
  int looks = 0;          // looks that handed out a process
  int rounds = 0;         // looks of any kind
  bool handed = false;    // the last look handed out a process
  ULONGLONG walk_ended = 0;  // when kernel32's entries ran out
  // When the last set that held was made, or the last process off the
  // mask was seen: one seen off may have made a child off it already, one
  // set just now may be making one with the mask it had.
  ULONGLONG last_held = 0;
  ULONGLONG slowest = 0;     // the longest a newborn took to show; 0: none seen
  Pids due;                  // processes to hand out as entries
  Pids passed_over;          // processes a set or a read refused
  Pids seen;                 // processes the walk or a look has listed
  Pids read_on;              // processes a look read on the mask
  Pids set;                  // processes set in the walk, and
  BOOL outcome[Pids::kMost];  // how each set went
  bool in_walk[Pids::kMost];  // whether it was set before kernel32's entries ran out
  Identity identity[Pids::kMost];  // as a look first listed each set one
  bool identified[Pids::kMost];
};

Walk walk;

ULONGLONG Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

// The mask of a process, if it can be opened and read, and when it was
// made (0 if that cannot be read).
bool MaskOf(DWORD pid, DWORD_PTR& mask, ULONGLONG& made) {
  HANDLE process = OpenProcess(MAXIMUM_ALLOWED, FALSE, pid);
  if (!process) return false;
  DWORD_PTR system_mask = 0;
  bool read = GetProcessAffinityMask(process, &mask, &system_mask) != FALSE;
  FILETIME created, exited, kernel, user;
  made = GetProcessTimes(process, &created, &exited, &kernel, &user)
             ? (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime
             : 0;
  CloseHandle(process);
  return read;
}

// Whether a pid the walk set names the same process as it did at the
// first look that listed it.
bool StillTheSetOne(int at, const PROCESSENTRY32& entry) {
  Identity& known = walk.identity[at];
  if (!walk.identified[at]) {
    known.parent = entry.th32ParentProcessID;
    std::copy(entry.szExeFile, entry.szExeFile + MAX_PATH, known.exe);
    walk.identified[at] = true;
    return true;
  }
  return known.parent == entry.th32ParentProcessID &&
         std::equal(known.exe, known.exe + MAX_PATH, entry.szExeFile);
}

// A pid the walk set now names another process: a set of it is a first.
void ForgetSet(int at) {
  int last = --walk.set.count;
  walk.set.pid[at] = walk.set.pid[last];
  walk.outcome[at] = walk.outcome[last];
  walk.in_walk[at] = walk.in_walk[last];
  walk.identity[at] = walk.identity[last];
  walk.identified[at] = walk.identified[last];
}

// Whether the policy calls for another look, and if so, when it may start.
bool AnotherLook() {
  if (!walk.any_held || walk.looks >= kMaxLooks) return false;
  if (!walk.rounds) return true;
  ULONGLONG now = Now();
  if (now - walk.walk_ended >= kLongest) return false;
  if (!walk.handed) {
    if (!walk.slowest) return false;
    if (now >= walk.last_held + std::max(kShowAtLeast, 2 * walk.slowest)) return false;
  }
  Sleep(kPause);
  return true;
}

// One look, if the policy calls for one: the processes off the mask onto
// `due`. False when there is none to make.
bool Look() {
  if (!AnotherLook()) return false;
  walk.rounds++;
  HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (processes == INVALID_HANDLE_VALUE) return false;
  ULONGLONG seen_at = Now();
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(processes, &entry); more;
       entry.dwSize = sizeof entry, more = Process32Next(processes, &entry)) {
    DWORD pid = entry.th32ProcessID;
    bool born = !walk.seen.Has(pid);
    if (born) walk.seen.Add(pid);
    if (!pid || walk.passed_over.Has(pid) || walk.read_on.Has(pid)) continue;
    int set = walk.set.Find(pid);
    if (set >= 0) {
      if (walk.outcome[set] && walk.in_walk[set] && StillTheSetOne(set, entry)) continue;
      ForgetSet(set);
    }
    DWORD_PTR mask = 0;
    ULONGLONG made = 0;
    if (!MaskOf(pid, mask, made)) {
      walk.passed_over.Add(pid);
      continue;
    }
    if (born && made && made < seen_at) walk.slowest = std::max(walk.slowest, seen_at - made);
    if (mask != walk.mask)
      walk.due.Add(pid);
    else
      walk.read_on.Add(pid);
  }
  CloseHandle(processes);
  walk.handed = walk.due.count > 0;
  if (walk.handed) {
    walk.looks++;
    walk.last_held = std::max(walk.last_held, seen_at);
  }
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

// A walk begins, again from the start, at the first entry. The run takes
// a higher priority class for its length: on a loaded machine it competes
// with every process it sets for the processor time to set them.
BOOL WINAPI Thread32First(HANDLE snapshot, THREADENTRY32* entry) {
  SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  walk.snapshot = snapshot;
  walk.looking = walk.any_held = walk.handed = false;
  walk.looks = walk.rounds = 0;
  walk.slowest = walk.last_held = walk.walk_ended = 0;
  walk.due.count = walk.passed_over.count = walk.seen.count = walk.set.count = 0;
  walk.read_on.count = 0;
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
    walk.walk_ended = Now();
  }
  while (!walk.due.count)
    if (!Look()) return FALSE;
  HandOut(walk.due.pid[--walk.due.count], entry);
  return TRUE;
}

}  // extern "C"

namespace {

// The tool sets the process of the entry handed out last, once a walk for
// all its threads' entries.
BOOL WINAPI SetForTheTool(HANDLE process, DWORD_PTR mask) {
  if (!walk.snapshot) return KernelSetProcessAffinityMask(process, mask);
  if (!walk.set.count) walk.set_mask = mask;
  int known = walk.set.Find(walk.entry_owner);
  if (known >= 0 && mask == walk.set_mask) return walk.outcome[known];
  BOOL held = KernelSetProcessAffinityMask(process, mask);
  if (known < 0 && (known = walk.set.Add(walk.entry_owner)) >= 0) walk.identified[known] = false;
  if (known >= 0) {
    walk.outcome[known] = held;
    walk.in_walk[known] = !walk.looking;
  }
  if (!held) {
    walk.passed_over.Add(walk.entry_owner);
  } else if (mask == walk.mask || !walk.any_held) {
    walk.mask = mask;
    walk.any_held = true;
    walk.last_held = Now();
  }
  return held;
}

}  // namespace

// The tool's calls come through the import pointer, or to the thunk that
// jumps through it.
extern "C" void* const corepen_set_process_affinity_mask
    __asm__("__imp__SetProcessAffinityMask@8") = reinterpret_cast<void*>(&SetForTheTool);
__asm__(".text\n.globl _SetProcessAffinityMask@8\n_SetProcessAffinityMask@8:\n"
        "\tjmp *__imp__SetProcessAffinityMask@8\n");
