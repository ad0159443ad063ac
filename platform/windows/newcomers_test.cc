// The tool over the Windows layer over the scripted machine: processes born
// during the pass, off its mask, are handed out as entries of its own.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corepen.h"
#include "fake_platform.h"

namespace {

const char kProcessSnapshot[] = "CreateToolhelp32Snapshot(2, 0)";

int Count(const std::string& call) {
  return static_cast<int>(std::count(fake::Calls().begin(), fake::Calls().end(), call));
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

TEST(WindowsLayer, LooksOnceWhenNoneWasBornOffTheMask) {
  Apply(ThreeProcesses(), 0x3);
  EXPECT_EQ(1, Count(kProcessSnapshot));
  EXPECT_EQ(0, Count("Sleep(30)"));
  for (const auto& [pid, mask] : fake::Current().processes) EXPECT_EQ(0x3u, mask) << pid;
  EXPECT_EQ(3, Count("Thread32Next(snapshot, 28)"));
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
  EXPECT_EQ(0, Count("OpenProcess(0x2000000, 0, 50)") - 2) << "read twice, never set";
  EXPECT_EQ(2, Count(kProcessSnapshot)) << "one that handed 40 out, one that found none";
  EXPECT_EQ(1, Count("Sleep(30)")) << "a pause before the second";
}

// A parent set while it was making a child: the child copied the old mask
// and shows only after the look that followed the walk. That look saw a
// process born, so another follows a pause later.
TEST(WindowsLayer, LooksAgainAfterAPauseOnceAProcessWasBorn) {
  fake::Machine machine = ThreeProcesses();
  int snapshots = 0;
  machine.on_process_snapshot = [&snapshots] {
    fake::Machine& now = fake::Current();
    if (++snapshots == 1) now.processes[70] = 0x3;  // born from a parent set before
    if (snapshots == 2) now.processes[80] = 0xF;    // the one in the making
  };
  Apply(machine, 0x3);
  EXPECT_EQ(1, Count("SetProcessAffinityMask(process 80, 0x3)"));
  EXPECT_EQ(3, Count(kProcessSnapshot));
  EXPECT_EQ(2, Count("Sleep(30)"));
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
  EXPECT_EQ(2, Count(kProcessSnapshot)) << "the second hands out nothing and sees none born";
}

// A process that keeps putting itself back is found off the mask at every
// look; the looks that set something are bounded.
TEST(WindowsLayer, LooksAtMost64TimesAtAProcessThatKeepsLeavingTheMask) {
  fake::Machine machine = ThreeProcesses();
  machine.on_process_snapshot = [] { fake::Current().processes[30] = 0xF; };
  Apply(machine, 0x3);
  EXPECT_EQ(64, Count(kProcessSnapshot));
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
