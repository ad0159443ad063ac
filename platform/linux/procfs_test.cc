#include "procfs.h"

#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "linux_testing.h"

namespace {

TEST(ParseActivity, ReadsItsThreeLinesAndNothingElse) {
  struct Case {
    const char* stat;
    long long forks, running, blocked;
  } cases[] = {
      {"cpu  1 2 3\nintr 5 6\nctxt 7\nbtime 8\nprocesses 9020210\nprocs_running 2\n"
       "procs_blocked 0\nsoftirq 1 2\n", 9020210, 2, 0},
      {"processes 0", 0, -1, -1},
      {"xprocesses 5\nprocesses 6\nprocs_running 1", 6, 1, -1},
      {"cpu 1\nctxt 2\n", -1, -1, -1},
      {"", -1, -1, -1},
      {"processes \nprocs_running -1\nprocs_blocked 3 \n", -1, -1, -1},
      {"processes 12x\n", -1, -1, -1},
      {"processes 99999999999999999999\n", -1, -1, -1},
  };
  for (const Case& c : cases) {
    procfs::Activity activity = procfs::ParseActivity(c.stat);
    EXPECT_EQ(c.forks, activity.forks) << '"' << c.stat << '"';
    EXPECT_EQ(c.running, activity.running) << '"' << c.stat << '"';
    EXPECT_EQ(c.blocked, activity.blocked) << '"' << c.stat << '"';
  }
}

TEST(ReadActivity, CountsAThreadMadeMeanwhile) {
  long long before = procfs::ReadActivity().forks;
  ASSERT_GE(before, 0);
  pid_t pid = Spawn("1");
  EXPECT_GT(procfs::ReadActivity().forks, before);
  KillAndReap(pid);
}

TEST(ReadThreadActivity, TellsASleepingThreadFromOneGone) {
  pid_t pid = Spawn("1");
  // Just started, it may not be asleep yet.
  procfs::ThreadActivity sleeping = procfs::ReadThreadActivity(pid, pid);
  for (int tries = 0; sleeping.may_fork && tries < 2000; tries++) {
    usleep(1000);
    sleeping = procfs::ReadThreadActivity(pid, pid);
  }
  EXPECT_FALSE(sleeping.gone);
  EXPECT_FALSE(sleeping.may_fork);
  KillAndReap(pid);
  EXPECT_TRUE(procfs::ReadThreadActivity(pid, pid).gone);
}

// A running thread may be in the kernel, whatever its user time says: the
// kernel counts that time by ticks, which a loaded machine can give to
// interrupts or to another guest instead (irqtime_account_process_tick,
// kernel/sched/cputime.c), so it may not grow at all.
TEST(ReadThreadActivity, CallsARunningThreadOneThatMayBeForking) {
  pid_t self = getpid();
  unsigned long long before = procfs::ReadThreadActivity(self, self).user_time;
  // Fifty milliseconds of this process's own processor time.
  for (std::clock_t until = std::clock() + CLOCKS_PER_SEC / 20; std::clock() < until;) {
  }
  procfs::ThreadActivity busy = procfs::ReadThreadActivity(self, self);
  EXPECT_FALSE(busy.gone);
  EXPECT_TRUE(busy.may_fork);
  EXPECT_GE(busy.user_time, before);
}

// A list read in parts, with other reads of the same directory between
// them, is the whole list, once.
TEST(TaskList, ReadsAManyThreadedProcessInPartsWhateverElseReadsItsDirectory) {
  pid_t pid = Spawn("3000");
  procfs::TaskList list(procfs::OpenTasks(pid));
  int reads = 0;
  std::vector<pid_t> again;
  while (!list.complete()) {
    ASSERT_EQ(procfs::Listed::kOk, list.ReadMore());
    reads++;
    EXPECT_TRUE(list.Alive());
    EXPECT_EQ(procfs::Listed::kOk, list.ListAgain(10, again));
  }
  EXPECT_GT(reads, 1);
  ASSERT_EQ(procfs::Listed::kOk, list.ListAgain(0, again));
  EXPECT_EQ(again, list.ids());
  EXPECT_EQ(list.ThreadCount(), static_cast<long>(list.ids().size()));
  KillAndReap(pid);
  EXPECT_FALSE(list.Alive());
  EXPECT_EQ(procfs::Listed::kGone, list.ListAgain(0, again));
}

}  // namespace
