/*
 * Runs the procfs parsers on text shaped as the kernel writes it, and on empty, cut-short or
 * malformed text as a vanished or unreadable file would give. Each test pins the value a parser
 * falls back to: -1 in Activity's counts and the loadavg results, nullopt for the optional ones, 0
 * in TaskStatus, and a shorter list for children.
 */
#include "procfs.h"

#include <gtest/gtest.h>

namespace {

// A count is kept only if its name starts the line and only digits follow to the line's end, so
// "xprocesses 5" is passed over for the later "processes 6", and a trailing space, a minus sign, a
// letter or a value beyond long long leaves -1; processors counts cpuN lines, never the aggregate
// "cpu " one.
TEST(ParseActivity, ReadsItsCountsAndNothingElse) {
  struct Case {
    const char* stat;
    long long made, running, blocked, processors;
  } cases[] = {
      {"cpu  1 2 3\ncpu0 1 2 3\ncpu1 4 5 6\nintr 5 6\nctxt 7\nbtime 8\nprocesses 9020210\n"
       "procs_running 2\nprocs_blocked 0\nsoftirq 1 2\n", 9020210, 2, 0, 2},
      {"processes 0", 0, -1, -1, -1},
      {"xprocesses 5\nprocesses 6\nprocs_running 1\ncpu7 1", 6, 1, -1, 1},
      {"cpu 1\nctxt 2\n", -1, -1, -1, -1},
      {"", -1, -1, -1, -1},
      {"processes \nprocs_running -1\nprocs_blocked 3 \n", -1, -1, -1, -1},
      {"processes 12x\n", -1, -1, -1, -1},
      {"processes 99999999999999999999\n", -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    engine::Activity activity = procfs::ParseActivity(c.stat);
    EXPECT_EQ(c.processors, activity.processors) << '"' << c.stat << '"';
    EXPECT_EQ(c.made, activity.made) << '"' << c.stat << '"';
    EXPECT_EQ(c.running, activity.running) << '"' << c.stat << '"';
    EXPECT_EQ(c.blocked, activity.blocked) << '"' << c.stat << '"';
  }
}

// Lines read from /proc on Linux 6.18: a thread running, one asleep in a
// system call, one waiting uninterruptibly in vfork, a zombie, a kernel
// thread, a command named to look like the fields after it, and the first
// of five threads.
TEST(ParseTaskStat, FindsTheStateParentUserTimeAndThreadsAfterTheCommand) {
  // threads defaults to 1 for the single-threaded cases; the last case sets 5, read from its
  // twentieth field.
  struct Case {
    const char* stat;
    char state;
    pid_t parent;
    unsigned long long user_time;
    long threads = 1;
  } cases[] = {
      {"27882 (ph) R 27400 27400 1512 0 -1 4194304 143 0 0 0 0 0 0 0 20 0 1 0 118789 5791744 767 "
       "18446744073709551615 94123907174400 94123907176869 140731922900032 0 0 0 0 0 0 0 0 0 17 1 "
       "0 0 0 0 0 94123907186096 94123907186888 94123925712896 140731922905763 140731922905768 "
       "140731922905768 140731922907123 0\n", 'R', 27400, 0},
      {"27884 (ph) S 27882 27400 1512 0 -1 4194368 20 0 0 0 0 0 0 0 20 0 1 0 118789 5791744 138 "
       "18446744073709551615 94123907174400 94123907176869 140731922900032 0 0 0 0 0 0 1 0 0 17 1 0 "
       "0 0 0 0 94123907186096 94123907186888 94123925712896 140731922905763 140731922905768 "
       "140731922905768 140731922907123 0\n", 'S', 27882, 0},
      {"31052 (dstate) D 31043 31043 1512 0 -1 4194304 129 0 0 0 3 17 0 0 20 0 1 0 152095 5791744 "
       "607 18446744073709551615 94352345337856 94352345340009 140724092597168 0 0 0 0 0 0 1 0 0 17 "
       "0 0 0 0 0 0 94352345349552 94352345350352 94353100816384 140724092598935 140724092598944 "
       "140724092598944 140724092600303 0\n", 'D', 31043, 3},
      {"27884 (ph) Z 27882 27400 1512 0 -1 4228172 20 0 0 0 0 0 0 0 20 0 1 0 118789 0 0 "
       "18446744073709551615 0 0 0 0 0 0 0 0 0 1 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 9\n", 'Z', 27882, 0},
      {"10 (kworker/0:0H-events_highpri) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 0 -20 1 0 6 0 0 "
       "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 1 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
       'I', 2, 0},
      {"30885 (a) R (b c) S 30877 30877 1512 0 -1 4194304 143 0 0 0 41 2 0 0 20 0 1 0 151387 "
       "5791744 782 18446744073709551615 94815777435648 94815777436317 140737207184672 0 0 0 0 0 "
       "0 0 0 0 17 1 0 0 0 0 0 94815777447344 94815777448032 94816814866432 140737207192218 "
       "140737207192226 140737207192226 140737207193584 0\n", 'S', 30877, 41},
      {"5 (thread_helper) S 1 5 5 0 -1 4194368 41 0 0 0 0 0 0 0 20 0 5 0 3617228 6119424 293 "
       "18446744073709551615 94651778805760 94651778839581 140722765689152 0 0 0 0 0 0 1 0 0 17 0 0 0 "
       "0 0 0 94651778853520 94651778855576 94652220407808 140722765695574 140722765695619 "
       "140722765695619 140722765696979 0\n", 'S', 1, 0, 5},
  };
  // In the vfork case the parser skips ten fields past the parent 31043 to reach user time 3, then
  // six more over 17, 0, 0, 20 and 0 to the thread count 1; in the odd-command case it anchors on
  // the last ')', so "a) R (b c" yields state S, not R.
  for (const Case& c : cases) {
    std::optional<procfs::TaskStat> task = procfs::ParseTaskStat(c.stat);
    ASSERT_TRUE(task) << c.stat;
    EXPECT_EQ(c.state, task->state) << c.stat;
    EXPECT_EQ(c.parent, task->parent) << c.stat;
    EXPECT_EQ(c.user_time, task->user_time) << c.stat;
    EXPECT_EQ(c.threads, task->threads) << c.stat;
  }
  // Each broken line fails a different check: no ')' at all, nothing after it, too few fields to
  // reach the user time, or no space right after the ')'.
  for (const char* broken : {"", "12 (x", "12 (x) ", "12 (x) R 1 2 3", "12 (x)R 1 2 3 4 5 6 7 8 9 10 11 12"})
    EXPECT_FALSE(procfs::ParseTaskStat(broken)) << '"' << broken << '"';
}

// Only a leading -1 means the task is stopped outside a call; "running" and empty text parse to no
// number, which differs from -1, so both count as possibly in the kernel.
TEST(MayBeInKernel, OnlyATaskStoppedOutsideAnyCallIsNot) {
  EXPECT_FALSE(procfs::MayBeInKernel("-1 0x7ffeb445e2e0 0x7f60fecedc43\n"));
  EXPECT_TRUE(procfs::MayBeInKernel("running\n"));
  EXPECT_TRUE(procfs::MayBeInKernel("58 0x55d01e0713df 0x0 0x0 0x7fc1a8e32850 0x0 0x0 "
                                    "0x7ffce18ced80 0x7fc1a8ef2af8\n"));
  EXPECT_TRUE(procfs::MayBeInKernel("")) << "unreadable: it may be";
}

TEST(ParseSyscall, ReadsTheCallsNumberUnlessTheTaskRuns) {
  EXPECT_EQ(-1, procfs::ParseSyscall("-1 0x7ffeb445e2e0 0x7f60fecedc43\n"));
  EXPECT_EQ(56, procfs::ParseSyscall("56 0x1200011 0x0 0x0 0x7f3c1b5f9a10 0x0 0x0 "
                                     "0x7ffd0f6a77b8 0x7f3c1b4d7c9f\n"));
  EXPECT_EQ(std::nullopt, procfs::ParseSyscall("running\n"));
  EXPECT_EQ(std::nullopt, procfs::ParseSyscall(""));
  // The number must be followed by a space, so a bare "230" is refused like "running".
  EXPECT_EQ(std::nullopt, procfs::ParseSyscall("230"));
}

TEST(ParseChildren, ReadsThePidsUpToAnythingElse) {
  // Spaces and newlines between pids are skipped; the first other character ends the list, keeping
  // the pids before it.
  EXPECT_EQ((std::vector<pid_t>{31, 4096, 7}), procfs::ParseChildren("31 4096 7 "));
  EXPECT_EQ(std::vector<pid_t>{}, procfs::ParseChildren(""));
  EXPECT_EQ(std::vector<pid_t>{5}, procfs::ParseChildren("5 x 6"));
}

TEST(ParseStatus, ReadsTheTgidAndPPidLines) {
  // A thread's own status file names its process, not itself, and its
  // process's parent.
  procfs::TaskStatus thread = procfs::ParseStatus(
      "Name:\tthread_helper\nUmask:\t0022\nState:\tS (sleeping)\n"
      "Tgid:\t812\nNgid:\t0\nPid:\t815\nPPid:\t1\n");
  EXPECT_EQ(812, thread.process);
  EXPECT_EQ(1, thread.parent);
  EXPECT_EQ(0, procfs::ParseStatus("").process) << "gone";
  // Fields are looked for with their leading newline, so "Tgid:" inside the Name line is passed
  // over and, with no real Tgid line, process is 0.
  EXPECT_EQ(0, procfs::ParseStatus("Name:\tTgid: 5\nPid:\t7\n").process) << "a name is not the field";
  // A value must end at a newline, so "81x" gives 0 rather than 81.
  EXPECT_EQ(0, procfs::ParseStatus("Name:\tx\nTgid:\t81x\n").process);
}

TEST(ParseRunTime, TakesTheFirstField) {
  EXPECT_EQ(8290354ULL, procfs::ParseRunTime("8290354 1180441 33\n"));
  EXPECT_EQ(std::nullopt, procfs::ParseRunTime("")) << "gone";
  // The run time must be followed by a space, so "82x" gives nothing.
  EXPECT_EQ(std::nullopt, procfs::ParseRunTime("82x 1 2\n"));
}

TEST(ParseLoadAverage, TakesTheFirstField) {
  EXPECT_DOUBLE_EQ(10.06, procfs::ParseLoadAverage("10.06 4.60 0.67 3/2118 28035\n"));
  EXPECT_DOUBLE_EQ(0.5, procfs::ParseLoadAverage("0.50 0.10 0.01 1/90 7\n"));
  // Hundredths must be exactly two digits, as the kernel prints them, so "0.5" is refused; "10.06"
  // is 10 + 6 / 100.0.
  EXPECT_EQ(-1, procfs::ParseLoadAverage("0.5 1.00"));
  EXPECT_EQ(-1, procfs::ParseLoadAverage(""));
}

TEST(ParseLastPid, TakesTheLastField) {
  EXPECT_EQ(28035, procfs::ParseLastPid("0.67 4.60 10.06 3/2118 28035\n"));
  // Without the pid the last field is "3/2118", whose number stops at the slash, so the result is
  // -1.
  EXPECT_EQ(-1, procfs::ParseLastPid("0.67 4.60 10.06 3/2118"));
  EXPECT_EQ(-1, procfs::ParseLastPid(""));
}

}  // namespace
