// The real kernel, as the pass asks for it. These run as the first process
// of a PID namespace of their own, so every process they see is theirs.
#include "proc_kernel.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "linux_testing.h"

namespace engine {
namespace {

TEST(ProcKernel, CountsATaskMadeMeanwhile) {
  ProcKernel kernel;
  ASSERT_TRUE(kernel.mounted());
  long long before = kernel.Machine().made;
  ASSERT_GE(before, 0);
  pid_t pid = Spawn("1");
  EXPECT_GT(kernel.Machine().made, before);
  EXPECT_GE(kernel.LastPid(), pid);
  std::vector<pid_t> children = kernel.Children(getpid(), getpid());
  EXPECT_NE(children.end(), std::ranges::find(children, pid));
  KillAndReap(pid);
}

// Its sleeps end when asked, not up to the default 50 us late.
TEST(ProcKernel, SleepsWithoutTimerSlack) {
  ProcKernel kernel;
  EXPECT_EQ(1, prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
}

TEST(ProcKernel, TellsAThreadAsleepFromOneGone) {
  ProcKernel kernel;
  pid_t pid = Spawn("1");
  // Just started, it may not be asleep yet.
  ThreadState sleeping = kernel.Thread(pid, pid);
  for (int tries = 0; sleeping.may_fork && tries < 2000; tries++) {
    usleep(1000);
    sleeping = kernel.Thread(pid, pid);
  }
  EXPECT_FALSE(sleeping.gone);
  EXPECT_FALSE(sleeping.may_fork);
  KillAndReap(pid);
  EXPECT_TRUE(kernel.Thread(pid, pid).gone);
}

// A thread that spins is running, and may be in the kernel whatever its
// user time says: the kernel counts that time by ticks, which a loaded
// machine can give to interrupts or to another guest instead
// (irqtime_account_process_tick, kernel/sched/cputime.c).
TEST(ProcKernel, CallsASpinningThreadOneThatMayBeForking) {
  ProcKernel kernel;
  std::atomic<bool> stop = false;
  std::atomic<pid_t> spinner = 0;
  std::thread spin([&] {
    spinner = gettid();
    while (!stop) {
    }
  });
  while (!spinner) std::this_thread::yield();
  ThreadState running = kernel.Thread(getpid(), spinner);
  for (int tries = 0; !running.may_fork && tries < 1000; tries++) {
    usleep(1000);
    running = kernel.Thread(getpid(), spinner);
  }
  std::optional<unsigned long long> ran = kernel.RunTime(getpid(), spinner);
  stop = true;
  spin.join();
  ASSERT_TRUE(ran) << "schedstat";
  EXPECT_GT(*ran, 0u);
  EXPECT_FALSE(running.gone);
  EXPECT_TRUE(running.may_fork);
  EXPECT_FALSE(running.waiting);
}

// A parent waits uninterruptibly in vfork until its child execs or ends:
// in the kernel, waiting, and in the call that made the child.
TEST(ProcKernel, TellsTheCallAThreadWaitsIn) {
  ProcKernel kernel;
  std::atomic<pid_t> parent = 0;
  std::thread forking([&] {
    parent = gettid();
    pid_t child = vfork();
    if (child == 0) {
      usleep(300000);
      _exit(0);
    }
    waitpid(child, nullptr, 0);
  });
  while (!parent) std::this_thread::yield();
  ThreadState waiting = kernel.Thread(getpid(), parent);
  for (int tries = 0; !waiting.waiting && tries < 200; tries++) {
    usleep(1000);
    waiting = kernel.Thread(getpid(), parent);
  }
  forking.join();
  EXPECT_TRUE(waiting.waiting);
  EXPECT_TRUE(waiting.may_fork);
  ASSERT_TRUE(waiting.syscall);
  EXPECT_TRUE(*waiting.syscall == SYS_vfork || *waiting.syscall == SYS_clone ||
              *waiting.syscall == SYS_clone3)
      << *waiting.syscall;
}

// A list read in parts, with other reads of the same directory between
// them, is the whole list, once.
TEST(ProcKernel, ReadsAManyThreadedProcessInPartsWhateverElseReadsItsList) {
  ProcKernel kernel;
  pid_t pid = Spawn("3000");
  Opened why;
  std::unique_ptr<ThreadList> list = kernel.OpenThreads(pid, why);
  ASSERT_TRUE(list);
  std::vector<pid_t> ids, again;
  int reads = 0;
  for (bool complete = false; !complete; reads++) {
    ASSERT_EQ(Listed::kOk, list->ReadMore(ids, complete));
    EXPECT_EQ(Listed::kOk, list->ListFrom(10, again));
  }
  EXPECT_GT(reads, 1);
  ASSERT_EQ(Listed::kOk, list->ListFrom(0, again));
  EXPECT_EQ(again, ids);
  EXPECT_EQ(list->Count(), static_cast<long>(ids.size()));
  KillAndReap(pid);
  EXPECT_EQ(Listed::kGone, list->ListFrom(0, again));
  EXPECT_EQ(nullptr, kernel.OpenThreads(pid, why));
  EXPECT_EQ(Opened::kGone, why);
}

TEST(ProcKernel, SetsAndReadsAThreadsMask) {
  ProcKernel kernel;
  pid_t pid = Spawn("1");
  EXPECT_EQ(SetResult::kOk, kernel.SetMask(pid, 0x1));
  EXPECT_EQ(Mask{0x1}, kernel.GetMask(pid));
  EXPECT_EQ(SetResult::kRefused, kernel.SetMask(pid, 0));
  KillAndReap(pid);
  EXPECT_EQ(std::nullopt, kernel.GetMask(pid));
  EXPECT_EQ(SetResult::kGone, kernel.SetMask(pid, 0x1));
}

}  // namespace
}  // namespace engine
