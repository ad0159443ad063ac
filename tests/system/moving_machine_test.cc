// A moving machine: threads and processes made and ended while the Linux
// binary works, on the real kernel. Each load runs in a fresh PID namespace
// of its own, and the tool runs many times each way between processor 0
// and another; after every run, no thread in the namespace may be left off
// the mask.
#include <string>

#include <gtest/gtest.h>

#include "namespace_run.h"

namespace {

struct Load {
  const char* name;
  const char* start;  // shell commands that start the load
  int runs;           // each way
  bool from_both = false;  // every thread put back on both processors before each run
};

// Behind `idle` idle processes: process chains whose links live 200 us
// and 2 ms, and a spawner of a child that lives 300 ms every 200 us.
#define BUSY(idle)                                                                     \
  "$HELPER idle " #idle " && $HELPER pchain 200 >/dev/null && "                        \
  "$HELPER pchain 2000 >/dev/null && $HELPER pspawner 200 100000 300 >/dev/null && " \
  "sleep 0.2"

const Load kLoads[] = {
    // A busy processor beside them, so that threads being made get
    // preempted.
    {"ThreadChainsAndSpawners",
     "(while :; do :; done) & $HELPER spawn 3 chain >/dev/null && "
     "$HELPER spawn 2 chain >/dev/null && $HELPER spawn 4 spawner >/dev/null && "
     "$HELPER spawn 6 >/dev/null",
     25},
    {"ProcessesBornDuringTheRun", BUSY(300), 10},
    // Everything forking at once shares the processors with the run, so a
    // parent may be set in the midst of a fork and finish it much later.
    {"EverythingForkingAtOnce",
     BUSY(3000) "; (while :; do sleep 1 & done) >/dev/null 2>&1 & true", 10},
    // It escapes, by design, and must spoil nothing for the others: its
    // mask, every processor, is the one the others leave.
    {"AProcessPuttingItselfBackOnEveryProcessor",
     "$HELPER idle 300 && $HELPER pchain 200 >/dev/null && $HELPER spawn 3 chain >/dev/null; "
     "(while :; do sleep 1 & done) >/dev/null 2>&1 & ASIDE=$($HELPER resetter 200)",
     10, true},
    // A thread other than the first calls execve, and takes the first
    // one's id, 100 us after it starts: often before its process's check.
    {"ThreadsCallingExecve", "$HELPER execer 300 100 >/dev/null && sleep 0.1", 30},
    // Writing to cgroup.procs takes the lock that every fork waits on, in
    // the kernel, neither running nor waiting for I/O.
    {"ThreadChainsWhileCgroupsAreWritten",
     "i=0; while [ $i -lt 20 ]; do $HELPER spawn 2 chain >/dev/null; i=$((i+1)); done && "
     "$HELPER cgmover 200 >/dev/null && sleep 0.1",
     10},
    // Busy loops and threads in long reads of /dev/zero, more of them made
    // all the time: a run of normal priority gets a sliver of a processor.
    {"StarvedOfProcessorTime",
     "for l in 1 2 3; do (while :; do :; done) & done; $HELPER readers 8 64 >/dev/null && "
     "$HELPER rspawner 1000 64 >/dev/null && sleep 0.2",
     5},
};

void PrintTo(const Load& load, std::ostream* out) { *out << load.name; }

class CorepenOnAMovingMachine : public testing::TestWithParam<Load> {};

TEST_P(CorepenOnAMovingMachine, LeavesNoThreadBehind) {
  const Load& load = GetParam();
  NamespaceRun run =
      RunInNamespace(std::string(load.start) + "; " + Alternately(load.runs, load.from_both));
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.printed);
}

INSTANTIATE_TEST_SUITE_P(Loads, CorepenOnAMovingMachine, testing::ValuesIn(kLoads),
                         [](const testing::TestParamInfo<Load>& load) {
                           return std::string(load.param.name);
                         });

TEST(CorepenDuringAPass, GoesOnPastProcessesThatEndOrFork) {
  NamespaceRun run = RunInNamespace(
      "$HELPER spawn 3 >/dev/null && $HELPER forker >/dev/null && "
      "$HELPER spawn 2 chain >/dev/null && "
      "j=0; while [ $j -lt 6 ]; do "
      "  pids=$(i=0; while [ $i -lt 60 ]; do $HELPER spawn 2; i=$((i+1)); done); "
      "  for k in 1 2 3 4 5 6 7 8 9; do sleep 0.00$k & done; "
      "  (kill -9 $pids) & "
      "  $COREPEN 0 && $HELPER check 1 || echo pass $j; "
      "  wait; j=$((j+1)); "
      "done >/dev/null; " + Alternately(5));
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.printed);
}

}  // namespace
