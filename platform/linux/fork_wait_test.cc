#include "fork_wait.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "policy.h"
#include "scripted_kernel.h"

namespace engine {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Doing = ScriptedKernel::Doing;
using Op = ScriptedKernel::Op;

// When a wait that found no quiet moment ends, for a thread done at
// `done`: at the first watch of it at or after then, watches that come
// once the watch for a quiet moment is over, first soon, then at doubling
// intervals.
microseconds WatchedUntil(microseconds done) {
  microseconds at = policy::kQuietWatch, poll = policy::kFirstThreadPoll;
  for (; at < done; poll = std::min<microseconds>(2 * poll, policy::kLastThreadPoll)) at += poll;
  return at;
}

struct Fixture {
  ScriptedKernel kernel;
  Budget budget{policy::kWaitBound};
  ForkWatch watch;
  std::unordered_set<pid_t> making;  // processes seen making threads or processes
  bool every_thread = false;
  pid_t moved;

  Fixture() {
    moved = kernel.Spawn(1);
    watch.Add({moved, moved}, kernel.Now());
  }
  ScriptedKernel::Task& Moved() { return *kernel.FindThread(moved); }
  Activity Wait() {
    ForkWatch::Result result = watch.Wait(kernel, budget, kernel.Machine(), making, every_thread);
    making.insert(result.makers.begin(), result.makers.end());
    return result.machine;
  }
  // Another thread that keeps a processor busy.
  void Busy(int threads = 1) {
    for (int i = 0; i < threads; i++)
      kernel.FindThread(kernel.Spawn(1))->doing = Doing::kUser;
  }
};

TEST(ForkWatch, NeedsNoWaitAtAMomentWhenNothingElseRuns) {
  Fixture f;
  f.Wait();
  EXPECT_EQ(microseconds(0), f.kernel.Elapsed());
  EXPECT_EQ(0, f.kernel.Count(Op::kThread));
  EXPECT_EQ(1, f.kernel.Count(Op::kMachine)) << "the reading it was given answers";
}

TEST(ForkWatch, WatchesForSuchAMomentForALittleWhile) {
  Fixture f;
  pid_t other = f.kernel.Spawn(1);
  f.kernel.FindThread(other)->doing = Doing::kUser;
  f.kernel.At(policy::kQuietWatch, [&] { f.kernel.FindThread(other)->doing = Doing::kAsleep; });
  f.Wait();
  EXPECT_EQ(policy::kQuietWatch, f.kernel.Elapsed());
  EXPECT_EQ(0, f.kernel.Count(Op::kThread));
}

// Else each moved thread that may be in the midst of making a task is
// watched until it shows it is not. It is in the call that makes tasks
// (the same call read again tells nothing), or was on a processor at first
// and tells that call later. A child made since is told by its parent for
// the thread of a process of one, by the thread's list of children for
// another.
TEST(ForkWatch, WatchesAThreadInTheKernelUntilItIsDone) {
  struct Case {
    const char* how;
    std::function<void(Fixture&)> done;
    bool ran_at_first = false;
    bool two_threads = false;
  } cases[] = {
      {"asleep", [](Fixture& f) { f.Moved().doing = Doing::kAsleep; }},
      {"gone", [](Fixture& f) { f.kernel.EndProcess(f.moved); }},
      {"outside the kernel", [](Fixture& f) { f.Moved().doing = Doing::kUser; }},
      {"with time spent outside the kernel since", [](Fixture& f) { f.Moved().user_time++; }},
      {"in another system call", [](Fixture& f) { f.Moved().syscall = 230; }},
      {"in another system call than the one it told first",
       [](Fixture& f) { f.Moved().syscall = 230; }, true},
      {"with a child made since", [](Fixture& f) {
         f.Moved().run_time++;
         f.kernel.Fork(f.moved);
       }},
      {"with a child made since, in a process of two threads", [](Fixture& f) {
         f.Moved().run_time++;
         f.Moved().children.push_back(f.kernel.Spawn(1));
       }, false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.two_threads) f.kernel.MakeThread(f.moved);
    f.making.insert(f.moved);
    f.Moved().doing = Doing::kKernel;
    f.Moved().children = {99};
    f.Moved().syscall = 56;
    if (c.ran_at_first) {
      f.Moved().syscall = std::nullopt;
      f.kernel.At(milliseconds(5), [&] { f.Moved().syscall = 56; });
    }
    f.kernel.At(milliseconds(10), [&] { c.done(f); });
    f.Wait();
    EXPECT_EQ(WatchedUntil(milliseconds(10)), f.kernel.Elapsed()) << c.how;
    EXPECT_GT(f.kernel.Count(Op::kThread), 2) << c.how;
    if (!c.two_threads) {
      EXPECT_EQ(0, f.kernel.Count(Op::kChildren)) << c.how;
    }
  }
}

// A spawner's list of children is long and slow to read: it is read only
// for a thread seen still in the kernel at a watch, and then only if the
// thread has run since it was read last; so are the parents of the tasks
// given pids since, for the thread of a process of one.
TEST(ForkWatch, ReadsTheChildrenOnlyOfAThreadStillInTheKernelThatRan) {
  struct Case {
    const char* how;
    microseconds asleep;
    bool runs;
    int reads;
  } cases[] = {
      {"asleep by the first watch", microseconds(600), false, 0},
      {"asleep by the second", microseconds(1000), false, 1},
      {"in the kernel, waiting for a processor", microseconds(10000), false, 1},
      {"in the kernel, running", microseconds(10000), true, 5},
  };
  for (bool one_thread : {false, true}) {
    for (const Case& c : cases) {
      Fixture f;
      if (!one_thread) f.kernel.MakeThread(f.moved);
      f.making.insert(f.moved);
      f.Busy();
      f.Moved().doing = Doing::kKernel;
      // A task given out and ended at each watch: its parent is read.
      f.kernel.before_thread_read = [&](pid_t tid) {
        if (c.runs && tid == f.moved) f.Moved().run_time += 1000;
        f.kernel.EndProcess(f.kernel.Spawn(1));
      };
      f.kernel.At(c.asleep, [&] { f.Moved().doing = Doing::kAsleep; });
      f.Wait();
      EXPECT_EQ(one_thread ? 0 : c.reads, f.kernel.Count(Op::kChildren)) << c.how;
      if (one_thread) {
        EXPECT_EQ(c.reads > 0, f.kernel.Count(Op::kMaker) > 0) << c.how;
      }
    }
  }
}

// Every thread moved read, and none in the kernel, the wait is over
// without a watch for a quiet moment; the machine's activity it gives is
// read after them, so that a fork one of them ended just before it was
// read counts as made.
TEST(ForkWatch, EndsAtOnceWhenEveryThreadMovedWasReadOutsideTheKernel) {
  for (bool every_thread : {false, true}) {
    Fixture f;
    if (!every_thread) f.making.insert(f.moved);
    f.every_thread = every_thread;
    f.Busy();
    long long made_before = f.kernel.Machine().made;
    f.kernel.before_thread_read = [&](pid_t) {
      f.kernel.before_thread_read = nullptr;
      f.kernel.Fork(f.moved);
    };
    Activity machine = f.Wait();
    EXPECT_EQ(microseconds(0), f.kernel.Elapsed()) << every_thread;
    EXPECT_EQ(1, f.kernel.Count(Op::kThread)) << every_thread;
    EXPECT_GT(machine.made, made_before) << every_thread;
  }
}

// Without a quiet moment, it reads only the threads of processes seen
// making things.
TEST(ForkWatch, ReadsOnlyTheThreadsOfProcessesSeenMakingThings) {
  for (bool maker : {false, true}) {
    Fixture f;
    if (maker) f.making.insert(f.moved);
    f.Moved().doing = Doing::kKernel;
    f.kernel.At(milliseconds(10), [&] { f.Moved().doing = Doing::kAsleep; });
    f.Wait();
    EXPECT_EQ(maker ? WatchedUntil(milliseconds(10)) : policy::kQuietWatch, f.kernel.Elapsed())
        << maker;
    EXPECT_EQ(maker, f.kernel.Count(Op::kThread) > 0) << maker;
  }
}

// A thread waiting on a lock counts neither as running nor as waiting for
// I/O, but may be in the midst of a fork all the same: one of a process
// seen making things is watched even at a moment when nothing else runs,
// and so is every moved thread while a task may be in the making that
// nothing tells of; the process of one found in the kernel is then counted
// among those making things, to be looked at again.
TEST(ForkWatch, WatchesAThreadWaitingOnALockOfAMakerOrWhileATaskIsUnaccounted) {
  struct Case {
    bool maker, every_thread;
    microseconds waited;
  } cases[] = {{true, false, WatchedUntil(milliseconds(10))},
               {false, false, microseconds(0)},
               {false, true, WatchedUntil(milliseconds(10))}};
  for (const Case& c : cases) {
    Fixture f;
    if (c.maker) f.making.insert(f.moved);
    f.every_thread = c.every_thread;
    f.Moved().doing = Doing::kLock;
    f.kernel.At(milliseconds(10), [&] { f.Moved().doing = Doing::kAsleep; });
    f.Wait();
    EXPECT_EQ(c.waited, f.kernel.Elapsed()) << c.maker << c.every_thread;
    EXPECT_EQ(c.maker || c.every_thread, f.making.count(f.moved) > 0) << c.maker << c.every_thread;
  }
}

// A thread moved before an earlier wait, of no process seen making things,
// was not read then; a later wait that reads every thread reads it, and
// watches it while it is still held in the midst of a fork.
TEST(ForkWatch, ReadsEveryThreadMovedSinceThePassBeganThatItHasNotRead) {
  Fixture f;
  f.Moved().doing = Doing::kLock;
  f.Wait();
  EXPECT_EQ(0, f.kernel.Count(Op::kThread));
  f.kernel.At(milliseconds(10), [&] { f.Moved().doing = Doing::kAsleep; });
  f.every_thread = true;
  f.Wait();
  EXPECT_EQ(WatchedUntil(milliseconds(10)), f.kernel.Elapsed());
  EXPECT_TRUE(f.making.count(f.moved));
  f.kernel.Forget();
  f.Wait();
  EXPECT_EQ(0, f.kernel.Count(Op::kThread)) << "read once, it is not read again";
}

TEST(ForkWatch, EndsWithTheBudgetAndForgetsWhatItWatched) {
  Fixture f;
  f.making.insert(f.moved);
  f.Moved().doing = Doing::kKernel;
  f.Wait();
  EXPECT_EQ(policy::kWaitBound, f.kernel.Elapsed());
  EXPECT_TRUE(f.budget.Spent());
  f.watch.Add({f.moved, f.moved}, f.kernel.Now());
  f.kernel.Forget();
  f.Wait();
  EXPECT_EQ(policy::kWaitBound, f.kernel.Elapsed()) << "nothing is left to wait with";
  EXPECT_TRUE(f.watch.empty());
}


// A read of /proc that the kernel holds up (it was seen to take many
// seconds while it pruned the entries of a process that had gone) cannot
// be cut short, but once it has spent the budget, no further thread is
// read and the wait ends.
TEST(ForkWatch, ASlowReadSpendsTheBudgetAndEndsTheWait) {
  Fixture f;
  f.making.insert(f.moved);
  for (int i = 0; i < 3; i++) {
    pid_t other = f.kernel.Spawn(1);
    f.kernel.FindThread(other)->doing = Doing::kKernel;
    f.watch.Add({other, other}, f.kernel.Now());
    f.making.insert(other);
  }
  f.Moved().doing = Doing::kKernel;
  f.kernel.before_thread_read = [&](pid_t) {
    f.kernel.before_thread_read = nullptr;
    f.kernel.SleepUntil(f.kernel.Now() + std::chrono::seconds(2));
  };
  f.Wait();
  EXPECT_EQ(1, f.kernel.Count(Op::kThread));
  EXPECT_TRUE(f.budget.Spent());
}

}  // namespace
}  // namespace engine
