// The services, and the tool over them, on a scripted kernel.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "corepen.h"
#include "scripted_kernel.h"
#include "scripted_session.h"
#include "winapi.h"

namespace engine {
namespace {

// Both processors of the fixture's kernel, then each alone; kAll is also what every new thread
// starts on.
const Mask kAll = 0x3, kFirst = 0x1, kSecond = 0x2;

// The session is declared after the kernel, so it is destroyed first and unlends the kernel before
// the kernel goes.
struct Fixture {
  ScriptedKernel kernel{kAll};
  ScriptedSession session{kernel};

  // The test program itself is a process of two threads, which the tool must confine too.
  Fixture() { kernel.self = kernel.Spawn(2); }
  // Every thread, by process, as a snapshot's entries give them.
  std::multimap<DWORD, DWORD> Entries(HANDLE snapshot) {
    std::multimap<DWORD, DWORD> entries;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    // Each call is given the full record size again; a smaller one makes it fail, as checked
    // below.
    for (BOOL more = Thread32First(snapshot, &entry); more;
         entry.dwSize = sizeof entry, more = Thread32Next(snapshot, &entry))
      entries.emplace(entry.th32OwnerProcessID, entry.th32ThreadID);
    return entries;
  }
  bool AllOn(Mask mask) {
    for (const auto& [pid, process] : kernel.processes)
      for (const auto& thread : process.threads)
        if (thread.mask != mask) return false;
    return true;
  }
};

TEST(Services, TheToolConfinesEveryThreadItsOwnIncludedAndLeavesNothingOpen) {
  Fixture f;
  // Processes of 1, 5 and 40 threads beside the program's own two.
  for (int threads : {1, 5, 40}) f.kernel.Spawn(threads);
  char program[] = "corepen", word[] = "0";
  char* argv[] = {program, word, nullptr};
  // With argument "0" the test expects every thread, the program's own included, to end on kFirst.
  EXPECT_EQ(0, RunCorepen(2, argv));
  EXPECT_TRUE(f.AllOn(kFirst));
  EXPECT_EQ(0, f.kernel.open_lists) << "a task directory was left open";
  // Each process is set once, however many of its threads the snapshot
  // lists: the repeated sets give the first one's outcome.
  EXPECT_EQ(1 + 5 + 40 + 2, f.kernel.Count(ScriptedKernel::Op::kSetMask));
}

TEST(Services, ASnapshotListsEveryThreadOnceWithItsProcess) {
  Fixture f;
  pid_t many = f.kernel.Spawn(7);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, snapshot);
  std::multimap<DWORD, DWORD> entries = f.Entries(snapshot);
  // Entries are keyed by owning process, so the seven threads of `many` show under its pid.
  EXPECT_EQ(7u, entries.count(static_cast<DWORD>(many)));
  std::set<DWORD> threads;
  for (const auto& [owner, thread] : entries) threads.insert(thread);
  EXPECT_EQ(entries.size(), threads.size()) << "a thread listed twice";
  // Walking the same snapshot again must give the same entries.
  EXPECT_EQ(entries, f.Entries(snapshot)) << "Thread32First starts over";
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry - 1;
  EXPECT_FALSE(Thread32First(snapshot, &entry)) << "a record too small";
  EXPECT_TRUE(CloseHandle(snapshot));
  // A second close fails, and so does reading the closed handle.
  EXPECT_FALSE(CloseHandle(snapshot)) << "closed already";
  EXPECT_FALSE(Thread32Next(snapshot, &entry));
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateToolhelp32Snapshot(0x2, 0)) << "threads only";
}

// Two snapshots open at once share one pass, which ends with the last; a
// process handle outlives the snapshot it came from.
TEST(Services, SnapshotsShareAPassThatEndsWithTheLast) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(3);
  HANDLE first = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  HANDLE second = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  HANDLE process = OpenProcess(MAXIMUM_ALLOWED, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(nullptr, process);
  // The set goes through the pass the open snapshots share.
  EXPECT_TRUE(SetProcessAffinityMask(process, kSecond));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_GT(f.kernel.open_lists, 0) << "the pass goes on with the second snapshot";
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(0, f.kernel.open_lists);
  // Once the last snapshot closes, the handle opened during the pass fails, and the mask set
  // through it stays, as checked below.
  EXPECT_FALSE(SetProcessAffinityMask(process, kFirst)) << "its pass has ended";
  EXPECT_TRUE(CloseHandle(process));
  EXPECT_EQ(kSecond, *f.kernel.MaskOf(pid));
}

// Outside a pass, a handle keeps naming the process it was opened for, and
// a set makes a pass of its own for it, checks included.
TEST(Services, AProcessHandleOutsideAPassNamesItsProcessOnly) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(2);
  HANDLE process = OpenProcess(MAXIMUM_ALLOWED, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(nullptr, process);
  pid_t late = 0;
  // Makes one thread in the process right after its first thread is set, so the set must catch a
  // thread that appears mid-set.
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == pid && !late) late = f.kernel.MakeThread(pid);
  };
  EXPECT_TRUE(SetProcessAffinityMask(process, kSecond));
  EXPECT_EQ(kSecond, *f.kernel.MaskOf(late)) << "made as it was set, caught by its check";
  DWORD_PTR process_mask = 0, system_mask = 0;
  EXPECT_TRUE(GetProcessAffinityMask(process, &process_mask, &system_mask));
  EXPECT_EQ(kSecond, process_mask);
  EXPECT_EQ(kAll, system_mask);
  f.kernel.EndProcess(pid);
  // The pid is reused by a new process; the old handle must not reach it.
  f.kernel.SpawnAs(pid, 1);
  EXPECT_FALSE(SetProcessAffinityMask(process, kFirst));
  EXPECT_FALSE(GetProcessAffinityMask(process, &process_mask, &system_mask));
  EXPECT_EQ(kAll, *f.kernel.MaskOf(pid)) << "the newer process is not the one opened";
  EXPECT_TRUE(CloseHandle(process));
  // Pid 0 and a pid with no process give no handle.
  EXPECT_EQ(nullptr, OpenProcess(MAXIMUM_ALLOWED, FALSE, 0));
  EXPECT_EQ(nullptr, OpenProcess(MAXIMUM_ALLOWED, FALSE, 99999));
  EXPECT_EQ(0, f.kernel.open_lists);
}

TEST(Services, TheOwnProcessIsAPseudoHandle) {
  Fixture f;
  DWORD_PTR process_mask = 0, system_mask = 0;
  EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  EXPECT_EQ(kAll, process_mask);
  EXPECT_EQ(kAll, system_mask);
  // The pseudo-handle sets the program's own process, `kernel.self`.
  EXPECT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), kSecond));
  EXPECT_EQ(kSecond, *f.kernel.MaskOf(f.kernel.self));
  // Closing the pseudo-handle succeeds and changes nothing; null and a handle value never
  // registered fail.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(4000)));
}

TEST(Services, WithoutAKernelNothingIsOpenedOrSet) {
  // No Fixture here: clearing the lent kernel makes OpenKernel return null, so every service below
  // fails.
  ScriptedSession::kernel = nullptr;
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  DWORD_PTR process_mask = 0, system_mask = 0;
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  EXPECT_EQ(nullptr, OpenProcess(MAXIMUM_ALLOWED, FALSE, 100));
  EXPECT_FALSE(SetProcessAffinityMask(GetCurrentProcess(), kFirst));
}

}  // namespace
}  // namespace engine
