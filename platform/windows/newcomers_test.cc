// The tool over the Windows layer over the scripted machine: processes born
// during the pass, off its mask, are handed out as entries of its own.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corepen.h"
#include "fake_platform.h"

namespace {

const char kProcessSnapshot[] = "CreateToolhelp32Snapshot(2, 0)";
constexpr ULONGLONG kMillisecond = 10000;  // in FILETIME's units

int Count(const std::string& call) {
  return static_cast<int>(std::count(fake::Calls().begin(), fake::Calls().end(), call));
}

int CountPrefix(const std::string& prefix) {
  return static_cast<int>(std::count_if(fake::Calls().begin(), fake::Calls().end(),
                                        [&](const std::string& call) { return call.starts_with(prefix); }));
}

// Three processes on every processor, each a thread in the snapshot.
fake::Machine ThreeProcesses() {
  fake::Machine machine;
  machine.threads = {{10}, {20}, {30}};
  machine.processes = {{10, 0xF}, {20, 0xF}, {30, 0xF}};
  return machine;
}

void Apply(const fake::Machine& machine, AffinityMask mask) {
  fake::Install(machine);
  ApplyAffinityToAllProcesses(mask);
  EXPECT_EQ(0, fake::OpenHandles()) << "a handle was left open";
}

// A process shows in a snapshot some time after it was made.
void Born(DWORD pid, DWORD_PTR mask, ULONGLONG shown_after) {
  fake::Machine& now = fake::Current();
  now.processes[pid] = mask;
  now.made[pid] = fake::Now() - shown_after;
}

TEST(WindowsLayer, LooksOnceWhenNoneWasBornOffTheMask) {
  Apply(ThreeProcesses(), 0x3);
  EXPECT_EQ(1, Count(kProcessSnapshot));
  EXPECT_EQ(0, CountPrefix("Sleep("));
  for (const auto& [pid, mask] : fake::Current().processes) EXPECT_EQ(0x3u, mask) << pid;
  EXPECT_EQ(3, Count("Thread32Next(snapshot, 28)"));
  EXPECT_EQ(0, CountPrefix("OpenProcess(0x2000000, 0, 10)") - 1) << "set, and not read again";
  EXPECT_EQ(1, Count("SetPriorityClass(self, 0x80)")) << "a high priority class for the run";
}

// A process of many threads is set once in a walk, whatever its entries.
TEST(WindowsLayer, SetsEachProcessOnceAWalk) {
  fake::Machine machine = ThreeProcesses();
  machine.threads = {{10}, {10}, {10}, {20}, {10}, {30}, {30}};
  Apply(machine, 0x3);
  EXPECT_EQ(1, Count("SetProcessAffinityMask(process 10, 0x3)"));
  EXPECT_EQ(1, Count("SetProcessAffinityMask(process 30, 0x3)"));
  EXPECT_EQ(7, CountPrefix("OpenProcess(0x2000000, 0, ")) << "the tool still opens each";
  machine.refuse_set = {10};
  Apply(machine, 0x3);
  EXPECT_EQ(1, Count("SetProcessAffinityMask(process 10, 0x3)")) << "a refusal, given again";
}

TEST(WindowsLayer, HandsOutAProcessBornOffTheMaskAndLooksAgain) {
  fake::Machine machine = ThreeProcesses();
  // Born from a parent the walk had not reached yet, with its old mask; and
  // one born from a parent already set.
  machine.on_process_snapshot = [] {
    fake::Machine& now = fake::Current();
    if (!now.processes.count(40)) now.processes[40] = 0xF;
    if (!now.processes.count(50)) now.processes[50] = 0x3;
  };
  Apply(machine, 0x3);
  for (const auto& [pid, mask] : fake::Current().processes) EXPECT_EQ(0x3u, mask) << pid;
  EXPECT_EQ(1, Count("SetProcessAffinityMask(process 40, 0x3)"));
  EXPECT_EQ(1, Count("OpenProcess(0x2000000, 0, 50)")) << "read once on the mask, never set";
  EXPECT_EQ(2, Count(kProcessSnapshot)) << "one that handed 40 out, one that found none";
  EXPECT_EQ(1, Count("Sleep(2)")) << "a pause before the second";
}

// A parent set while it was making a child: the child copied the old mask
// and shows late, after looks that found none. Children seen born tell how
// late a child shows here; looks go on until that long after the last set.
TEST(WindowsLayer, LooksForAsLongAsAChildTakesToShow) {
  for (ULONGLONG late : {5 * kMillisecond, 80 * kMillisecond, 300 * kMillisecond}) {
    fake::Machine machine = ThreeProcesses();
    int snapshots = 0;
    machine.on_process_snapshot = [&] {
      // One born from a parent set before, seen `late` after it was made;
      // the one in the making shows as late, a few looks on.
      if (++snapshots == 1) Born(70, 0x3, late);
      if (fake::Now() >= fake::Current().made[70] + late + late / 2 && !fake::Current().processes.count(80))
        Born(80, 0xF, late);
    };
    Apply(machine, 0x3);
    EXPECT_EQ(1, Count("SetProcessAffinityMask(process 80, 0x3)")) << late;
  }
}

// With no child seen born, no child can be told to be on its way: one look.
TEST(WindowsLayer, WithNoChildSeenBornLooksOnce) {
  fake::Machine machine = ThreeProcesses();
  int snapshots = 0;
  machine.on_process_snapshot = [&] {
    if (++snapshots == 2) Born(80, 0xF, 0);
  };
  Apply(machine, 0x3);
  EXPECT_EQ(1, Count(kProcessSnapshot));
}

// However late children show, and however many, the looks end a second
// after the walk, and after so many that handed out a process.
TEST(WindowsLayer, LooksForASecondAtMostAndHandOutSoManyTimes) {
  struct Case {
    const char* what;
    DWORD_PTR born_on;
    int snapshots;
  } cases[] = {{"children on the mask, ever later: looks 2 ms apart for a second", 0x3, 501},
               {"a fork bomb of children off the mask", 0xF, 64}};
  for (const Case& c : cases) {
    fake::Machine machine = ThreeProcesses();
    DWORD next = 100;
    machine.on_process_snapshot = [&] { Born(next++, c.born_on, 2000 * kMillisecond); };
    Apply(machine, 0x3);
    EXPECT_EQ(c.snapshots, Count(kProcessSnapshot)) << c.what;
  }
}

TEST(WindowsLayer, PassesOverAProcessThatRefuses) {
  fake::Machine machine = ThreeProcesses();
  machine.processes[40] = 0xF;  // refuses the set
  machine.refuse_set = {40};
  machine.processes[60] = 0xF;  // refuses to be opened
  machine.unopenable = {60};
  Apply(machine, 0x3);
  EXPECT_EQ(1, Count("SetProcessAffinityMask(process 40, 0x3)"));
  EXPECT_EQ(0, Count("SetProcessAffinityMask(process 60, 0x3)"));
  EXPECT_EQ(1, Count("OpenProcess(0x2000000, 0, 60)")) << "looked at once";
  EXPECT_EQ(2, Count(kProcessSnapshot)) << "the second hands out nothing";
}

// A process the walk set is not read again: one that keeps putting itself
// back escapes, by design, and keeps no run going.
TEST(WindowsLayer, ReadsNoProcessTheWalkSetAgain) {
  fake::Machine machine = ThreeProcesses();
  machine.on_process_snapshot = [] { fake::Current().processes[30] = 0xF; };
  Apply(machine, 0x3);
  EXPECT_EQ(1, Count(kProcessSnapshot));
  EXPECT_EQ(1, Count("OpenProcess(0x2000000, 0, 30)")) << "the tool's own, for its set";
}

// But a pid given to another process since the walk set its own is read.
TEST(WindowsLayer, ReadsAPidGivenToAnotherProcessSinceItsSet) {
  fake::Machine machine = ThreeProcesses();
  int snapshots = 0;
  machine.on_process_snapshot = [&] {
    fake::Machine& now = fake::Current();
    if (++snapshots == 1) Born(70, 0x3, 5 * kMillisecond);
    if (snapshots == 2) {
      now.processes[30] = 0xF;
      now.program[30] = "other.exe";
    }
  };
  Apply(machine, 0x3);
  EXPECT_EQ(0x3u, fake::Current().processes[30]);
}

TEST(WindowsLayer, DoesNotLookWhenNoSetHeld) {
  fake::Machine machine = ThreeProcesses();
  machine.refuse_set = {10, 20, 30};
  Apply(machine, 0x3);
  EXPECT_EQ(0, Count(kProcessSnapshot));
  Apply(ThreeProcesses(), 0);
  EXPECT_EQ(0, Count(kProcessSnapshot)) << "every number rejected";
}

}  // namespace
