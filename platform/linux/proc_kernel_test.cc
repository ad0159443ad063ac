// The real kernel, as the pass asks for it. These run as the first process
// of a PID namespace of their own, so every process they see is theirs.
#include "proc_kernel.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
  std::vector<pid_t> children = kernel.Children({getpid(), getpid()});
  EXPECT_NE(children.end(), std::ranges::find(children, pid));
  KillAndReap(pid);
}

// Its sleeps end when asked, not up to the default 50 us late.
TEST(ProcKernel, SleepsWithoutTimerSlack) {
  ProcKernel kernel;
  kernel.SleepUntil(kernel.Now());
  EXPECT_EQ(1, prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
}

TEST(ProcKernel, TellsAThreadAsleepFromOneGone) {
  ProcKernel kernel;
  pid_t pid = Spawn("1");
  // Just started, it may not be asleep yet.
  ThreadState sleeping = kernel.Thread({pid, pid});
  for (int tries = 0; sleeping.may_fork && tries < 2000; tries++) {
    usleep(1000);
    sleeping = kernel.Thread({pid, pid});
  }
  EXPECT_FALSE(sleeping.gone);
  EXPECT_FALSE(sleeping.may_fork);
  KillAndReap(pid);
  EXPECT_TRUE(kernel.Thread({pid, pid}).gone);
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
  ThreadState running = kernel.Thread({getpid(), spinner});
  for (int tries = 0; !running.may_fork && tries < 1000; tries++) {
    usleep(1000);
    running = kernel.Thread({getpid(), spinner});
  }
  // The time of a thread still on its processor since it began is added
  // up at the next tick (update_curr, kernel/sched/fair.c).
  std::optional<unsigned long long> ran = kernel.RunTime({getpid(), spinner});
  for (int tries = 0; ran == 0ull && tries < 1000; tries++) {
    usleep(1000);
    ran = kernel.RunTime({getpid(), spinner});
  }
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
  ThreadState waiting = kernel.Thread({getpid(), parent});
  for (int tries = 0; !waiting.waiting && tries < 200; tries++) {
    usleep(1000);
    waiting = kernel.Thread({getpid(), parent});
  }
  forking.join();
  EXPECT_TRUE(waiting.waiting);
  EXPECT_TRUE(waiting.may_fork);
  ASSERT_TRUE(waiting.syscall);
  EXPECT_TRUE(*waiting.syscall == SYS_vfork || *waiting.syscall == SYS_clone ||
              *waiting.syscall == SYS_clone3)
      << *waiting.syscall;
}

// A fork held in the midst of copy_process, after its pid is given out and
// before its task is made (kernel/fork.c): the new pidfd is written to the
// parent on a page that no one has filled yet, and a userfaultfd holds the
// write until the page is given.
class HeldFork {
 public:
  HeldFork() {
    faults_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    uffdio_api api{UFFD_API, 0, {}};
    if (faults_ < 0 || ioctl(faults_, UFFDIO_API, &api) != 0) return;
    page_size_ = sysconf(_SC_PAGESIZE);
    void* page = mmap(nullptr, page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    page_ = static_cast<int*>(page);
    uffdio_register range{};
    range.range = {reinterpret_cast<unsigned long>(page_), static_cast<unsigned long>(page_size_)};
    range.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(faults_, UFFDIO_REGISTER, &range) != 0) return;
    forking_ = std::thread([this] {
      long pid = syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, page_, nullptr, 0);
      if (pid == 0) _exit(0);
      child_ = static_cast<pid_t>(pid);
    });
    pollfd fault{faults_, POLLIN, 0};
    uffd_msg message;
    held_ = poll(&fault, 1, 5000) == 1 && read(faults_, &message, sizeof message) == sizeof message;
  }
  ~HeldFork() {
    Release();
    if (page_) munmap(page_, page_size_);
    if (faults_ >= 0) close(faults_);
  }
  bool held() const { return held_; }
  // Lets the fork end; the child's pid.
  pid_t Release() {
    if (!forking_.joinable()) return child_;
    uffdio_zeropage zero{};
    zero.range = {reinterpret_cast<unsigned long>(page_), static_cast<unsigned long>(page_size_)};
    ioctl(faults_, UFFDIO_ZEROPAGE, &zero);
    forking_.join();
    if (child_ > 0) close(*page_);
    return child_;
  }

 private:
  int faults_ = -1;
  long page_size_ = 0;
  int* page_ = nullptr;
  std::thread forking_;
  bool held_ = false;
  pid_t child_ = -1;
};

// A pid is given out before its task shows, and no longer once its task
// has ended.
TEST(ProcKernel, TellsAPidGivenOutToATaskInTheMaking) {
  ProcKernel kernel;
  HeldFork fork;
  ASSERT_TRUE(fork.held()) << "userfaultfd: " << std::strerror(errno);
  pid_t making = kernel.LastPid();
  EXPECT_EQ(std::nullopt, kernel.GetMask(making));
  EXPECT_TRUE(kernel.Given(making));
  pid_t child = fork.Release();
  ASSERT_EQ(making, child);
  EXPECT_TRUE(kernel.GetMask(child));
  EXPECT_TRUE(kernel.Given(child));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(kernel.Given(child));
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
