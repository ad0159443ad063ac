// What the Linux binary reaches, and what it offers, on the real kernel:
// every thread of every process, within the caller's rights, the
// processors online and the cpuset's, with /proc, /sys or descriptors
// missing. Every case runs in a fresh PID namespace of its own.
#include <string>

#include <gtest/gtest.h>

#include "namespace_run.h"

namespace {

TEST(CorepenOnTheMachine, ConfinesEveryThreadOfEveryProcess) {
  int cpu = SecondProcessor();
  NamespaceRun run = RunInNamespace(
      "$HELPER spawn 8 >/dev/null && $HELPER spawn 16 >/dev/null && "
      "$HELPER spawn 1 >/dev/null && $COREPEN " + std::to_string(cpu));
  ExpectConfined(run, 1ull << cpu);
  EXPECT_GE(run.threads.size(), 26u);
  bool saw_first = false;
  for (const Thread& thread : run.threads) saw_first |= thread.pid == 1;
  EXPECT_TRUE(saw_first) << "the namespace's first process is confined too";
}

TEST(CorepenOnTheMachine, AcceptsProcessorsOutsideItsOwnAffinity) {
  int cpu = SecondProcessor();
  ExpectConfined(RunInNamespace("$HELPER spawn 4 >/dev/null && "
                                "$HELPER pin 0 $COREPEN " + std::to_string(cpu)),
                 1ull << cpu);
}

TEST(CorepenOnTheMachine, AsAnOrdinaryUserChangesOnlyThatUsersProcesses) {
  int cpu = SecondProcessor();
  NamespaceRun run = RunInNamespace(
      "$HELPER spawn 4 >/dev/null && $HELPER as 65534 $HELPER spawn 4 >/dev/null && "
      "$HELPER as 65534 $COREPEN " + std::to_string(cpu));
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.printed);
  int users = 0, roots = 0;
  for (const Thread& thread : run.threads) {
    bool user = thread.uid == 65534;
    (user ? users : roots)++;
    EXPECT_EQ(user ? 1ull << cpu : InitialMask(), thread.mask) << "pid " << thread.pid;
  }
  EXPECT_EQ(4, users);
  EXPECT_GE(roots, 5);
}

// Without /proc nothing can be listed, so nothing changes; without /sys
// the processors online come from /proc/stat.
TEST(CorepenOnTheMachine, GoesOnWithoutProcOrSys) {
  struct Case {
    const char* hidden;
    unsigned long long mask;
  } cases[] = {{"/proc", InitialMask()}, {"/sys", OnlineMask() & 3}};
  for (const Case& c : cases) {
    NamespaceRun run = RunInNamespace(
        std::string("$HELPER spawn 4 >/dev/null && unshare --mount /bin/sh -c "
                    "'mount -t tmpfs hidden ") + c.hidden + " && exec \"$0\" 0 1' $COREPEN");
    ExpectConfined(run, c.mask, c.hidden);
  }
}

TEST(CorepenOnTheMachine, OffersOnlyWhatItsCpusetAllows) {
  int cpu = SecondProcessor();
  struct Case {
    std::string words;
    unsigned long long mask;
  } cases[] = {{std::to_string(cpu), InitialMask()}, {"0 " + std::to_string(cpu), 1}};
  for (const Case& c : cases) {
    NamespaceRun run =
        RunInNamespace("$HELPER spawn 4 >/dev/null && $HELPER cpuset 0 $COREPEN " + c.words);
    EXPECT_EQ(0, run.status) << c.words;
    EXPECT_EQ(Warning(cpu), run.printed) << c.words;
    for (const Thread& thread : run.threads) EXPECT_EQ(c.mask, thread.mask) << c.words;
  }
}

// No process is passed over for lack of descriptors, down to the fewest a
// run works with; below that the run says so and reports no success.
TEST(CorepenOnTheMachine, PassesNoProcessOverForLackOfDescriptorsAndSaysWhenTooFew) {
  int cpu = SecondProcessor();
  for (int limit : {6, 16, 32, 5}) {
    NamespaceRun run = RunInNamespace(
        "$HELPER idle 500 && $HELPER spawn 40 >/dev/null && $HELPER spawn 3 chain >/dev/null && "
        "(ulimit -n " + std::to_string(limit) + " && exec $COREPEN " + std::to_string(cpu) + ")");
    std::string what = "limit " + std::to_string(limit);
    EXPECT_GE(run.threads.size(), 540u) << what;
    if (limit >= 6) {
      EXPECT_EQ("", run.errors) << what;
      ExpectConfined(run, 1ull << cpu, what);
      continue;
    }
    EXPECT_EQ(1, run.status) << what;
    EXPECT_EQ("", run.printed) << what;
    EXPECT_EQ("corepen: too few open files allowed (ulimit -n): it needs at least 6\n", run.errors);
    for (const Thread& thread : run.threads) EXPECT_EQ(InitialMask(), thread.mask) << what;
  }
}

}  // namespace
