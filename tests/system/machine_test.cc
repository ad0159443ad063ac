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

// `words` run with a tmpfs over `hidden`.
NamespaceRun RunWithout(const char* hidden, const char* words) {
  return RunInNamespace(std::string("$HELPER spawn 4 >/dev/null && unshare --mount /bin/sh -c "
                                    "'mount -t tmpfs hidden ") + hidden + " && exec \"$0\" " +
                        words + "' $COREPEN");
}

// Without /proc nothing can be listed, so nothing changes. (The sanitizers'
// own runtime cannot start without it.)
TEST(CorepenOnTheMachine, ChangesNothingWithoutProc) {
  ExpectConfined(RunWithout("/proc", "0 1"), InitialMask());
}

// Without /sys the processors online come from /proc/stat.
TEST(CorepenOnTheMachine, FindsTheProcessorsWithoutSys) {
  ExpectConfined(RunWithout("/sys", "0 1"), OnlineMask() & 3);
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

// A run of `words` under a limit of open files, beside 540 threads.
NamespaceRun RunWithFiles(int limit, const std::string& words) {
  return RunInNamespace(
      "$HELPER idle 500 && $HELPER spawn 40 >/dev/null && $HELPER spawn 3 chain >/dev/null && "
      "(ulimit -n " + std::to_string(limit) + " && exec $COREPEN " + words + ")");
}

TEST(CorepenOnTheMachine, PassesNoProcessOverForLackOfDescriptors) {
  int cpu = SecondProcessor();
  for (int limit : {16, 32}) {
    NamespaceRun run = RunWithFiles(limit, std::to_string(cpu));
    EXPECT_GE(run.threads.size(), 540u);
    ExpectConfined(run, 1ull << cpu, "limit " + std::to_string(limit));
  }
}

// Down to the fewest descriptors a run works with; below that it says so
// and reports no success. (The sanitizers' runtime needs more of its own.)
TEST(CorepenOnTheMachine, WorksWithTheFewestDescriptorsAndSaysSoWithFewer) {
  int cpu = SecondProcessor();
  NamespaceRun fewest = RunWithFiles(6, std::to_string(cpu));
  EXPECT_EQ("", fewest.errors);
  ExpectConfined(fewest, 1ull << cpu, "limit 6");

  NamespaceRun fewer = RunWithFiles(5, std::to_string(cpu));
  EXPECT_EQ(1, fewer.status);
  EXPECT_EQ("", fewer.printed);
  EXPECT_EQ("corepen: too few open files allowed (ulimit -n): it needs at least 6\n", fewer.errors);
  for (const Thread& thread : fewer.threads) EXPECT_EQ(InitialMask(), thread.mask);
}

}  // namespace
