#include "pass.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "policy.h"
#include "scripted_kernel.h"

namespace engine {
namespace {

using std::chrono::microseconds;
using Doing = ScriptedKernel::Doing;
using Op = ScriptedKernel::Op;
using policy::kCheckDelay;

const Mask kAll = 0x3, kFirst = 0x1;

struct Fixture {
  ScriptedKernel kernel{kAll};
  Pass pass{kernel};

  Fixture() { kernel.self = kernel.Spawn(1); }
  // Sets each process as a walk would, then settles.
  void SetAll(const std::vector<pid_t>& pids, Mask mask = kFirst) {
    for (pid_t pid : pids) {
      ASSERT_TRUE(pass.Visit(pid)) << pid;
      pass.Set(pid, mask);
    }
    pass.Settle();
  }
  // Every thread but the caller's own.
  bool AllOn(Mask mask) {
    for (const auto& [pid, process] : kernel.processes)
      for (const auto& thread : process.threads)
        if (pid != kernel.self && thread.mask != mask) return false;
    return true;
  }
};

TEST(Pass, ACheckCatchesAThreadTheSetMissed) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(3);
  f.pass.Begin();
  // The first thread was making a thread as it was moved: the new one
  // copied the old mask and shows only once the set has listed.
  pid_t missed = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == pid && !missed) missed = f.kernel.MakeThread(pid);
  };
  f.SetAll({pid});
  EXPECT_TRUE(f.AllOn(kFirst));
  // Checked when it came due, and again after that check moved a thread.
  EXPECT_EQ(2 * kCheckDelay, f.kernel.Elapsed());
  EXPECT_TRUE(f.pass.Succeeded(pid));
}

TEST(Pass, ChecksNeedNoWaitingWhenNothingIsMadeOrInTheMaking) {
  Fixture f;
  std::vector<pid_t> pids;
  for (int i = 0; i < 300; i++) pids.push_back(f.kernel.Spawn(2));
  f.pass.Begin();
  f.SetAll(pids);
  EXPECT_TRUE(f.AllOn(kFirst));
  EXPECT_EQ(microseconds(0), f.kernel.Elapsed());
  EXPECT_EQ(0, f.kernel.Count(Op::kListFrom)) << "no check looked";
  // One reading when the pass began, one as the waiting sets were let go
  // to stay within their descriptors, one at the end.
  EXPECT_EQ(3, f.kernel.Count(Op::kMachine));
}

// What may be making a task in the caller's view is a thread of it in the
// kernel; tasks busy elsewhere make nothing in it, unless the machine
// counts a task made.
TEST(Pass, ChecksWaitOnlyWhileSomethingInViewMayBeMakingATask) {
  enum class Made { kNothing, kBeforeTheChecks, kWhileStatesAreRead };
  struct Case {
    const char* what;
    Doing doing;  // of a process in view
    long long elsewhere;
    Made made;
    microseconds waited;
    int listings;  // of a look; one of a process of one thread lists none
  } cases[] = {
      {"tasks busy outside the view", Doing::kAsleep, 2, Made::kNothing, microseconds(0), 0},
      {"a thread in view runs outside the kernel", Doing::kUser, 0, Made::kNothing,
       microseconds(0), 0},
      {"a thread in view is in the kernel", Doing::kKernel, 2, Made::kNothing, kCheckDelay, 0},
      {"a thread in view waits for I/O", Doing::kIo, 0, Made::kNothing, kCheckDelay, 0},
      {"a thread was made before the checks", Doing::kUser, 0, Made::kBeforeTheChecks,
       kCheckDelay, 5},
      {"a task was made elsewhere as states were read", Doing::kAsleep, 2,
       Made::kWhileStatesAreRead, kCheckDelay, 4},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.kernel.running_elsewhere = c.elsewhere;
    pid_t busy = f.kernel.Spawn(1);
    f.kernel.processes.at(busy).threads[0].doing = c.doing;
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; i++) pids.push_back(f.kernel.Spawn(2));
    f.pass.Begin();
    if (c.made == Made::kBeforeTheChecks) f.kernel.MakeThread(busy);
    if (c.made == Made::kWhileStatesAreRead)
      f.kernel.before_thread_read = [&](pid_t) { f.kernel.made = 1000; };
    pids.push_back(busy);
    f.SetAll(pids);
    EXPECT_TRUE(f.AllOn(kFirst)) << c.what;
    EXPECT_EQ(c.waited, f.kernel.Elapsed()) << c.what;
    EXPECT_EQ(c.listings, f.kernel.Count(Op::kListFrom)) << c.what;
  }
}

// The run takes its priority at once on a machine loaded over the last
// minute or with a task waiting for a processor as it begins, its caller
// aside; else once it has gone on a while and a task waits for a
// processor, within the walk if that is what takes long.
TEST(Pass, TakesPriorityWhenATaskWaitsForAProcessor) {
  struct Case {
    const char* what;
    // Running outside the view, beside the caller, as the run begins and
    // once it has.
    long long at_first, then;
    double load_average;
    microseconds set_takes;
    int taken;
  } cases[] = {
      {"a slow run with processors to spare", 1, 1, 0.5, microseconds(500), 0},
      {"a quick run beside its caller, back from starting it", 1, 1, 0.5, microseconds(0), 0},
      {"a quick run on a machine loaded as it begins", 5, 5, 0.5, microseconds(0), 1},
      {"a quick run on a machine loaded a while", 1, 1, 2.5, microseconds(0), 1},
      {"a quick run on a machine loaded once it has begun", 0, 5, 0.5, microseconds(0), 0},
      {"a slow run on a machine loaded once it has begun", 0, 5, 0.5, microseconds(500), 1},
      {"a slow run, as many running as processors once it has begun", 0, 2, 0.5,
       microseconds(500), 1}};
  for (const Case& c : cases) {
    Fixture f;
    f.kernel.running_elsewhere = c.at_first;
    f.kernel.load_average = c.load_average;
    f.kernel.set_takes = c.set_takes;
    std::vector<pid_t> pids;
    for (int i = 0; i < 10; i++) pids.push_back(f.kernel.Spawn(1));
    f.pass.Begin();
    f.kernel.running_elsewhere = c.then;
    f.SetAll(pids);
    EXPECT_EQ(c.taken, f.kernel.Count(Op::kTakePriority)) << c.what;
    auto taken = std::ranges::find_if(
        f.kernel.calls, [](const ScriptedKernel::Call& call) { return call.op == Op::kTakePriority; });
    if (c.taken) {
      EXPECT_TRUE(std::any_of(taken, f.kernel.calls.end(),
                              [](const ScriptedKernel::Call& call) { return call.op == Op::kSetMask; }))
          << c.what << ": taken only after the walk";
    }
    EXPECT_TRUE(f.AllOn(kFirst)) << c.what;
  }
}

// The threads' states read in place of waiting are bounded: past them,
// checks wait for their time.
TEST(Pass, ChecksReadOnlySoManyStatesInPlaceOfWaiting) {
  Fixture f;
  f.kernel.running_elsewhere = 2;
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < policy::kMostStateReads; i++) pids.push_back(f.kernel.Spawn(2));
  f.pass.Begin();
  f.SetAll(pids);
  EXPECT_TRUE(f.AllOn(kFirst));
  EXPECT_EQ(static_cast<int>(policy::kMostStateReads), f.kernel.Count(Op::kThread));
  EXPECT_EQ(kCheckDelay, f.kernel.Elapsed()) << "the checks past the reads waited";
  EXPECT_EQ(0, f.kernel.Count(Op::kListFrom));
}

// Sets made one after another come due one after another: the states read
// are those of the checks due last, and the wait is only as long as the
// newest check left unread needs.
TEST(Pass, ChecksReadTheStatesOfThoseDueLast) {
  Fixture f;
  f.kernel.running_elsewhere = 2;
  const auto each = microseconds(2);
  f.kernel.set_takes = each;
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < 2 * policy::kMostStateReads; i++) pids.push_back(f.kernel.Spawn(1));
  f.pass.Begin();
  for (pid_t pid : pids) {
    ASSERT_TRUE(f.pass.Visit(pid));
    f.pass.Set(pid, kFirst);
  }
  Time walked = f.kernel.Now();
  f.pass.Settle();
  EXPECT_TRUE(f.AllOn(kFirst));
  EXPECT_EQ(static_cast<int>(policy::kMostStateReads), f.kernel.Count(Op::kThread));
  auto unread_newest = walked - each * static_cast<long>(policy::kMostStateReads);
  EXPECT_EQ(unread_newest + kCheckDelay, f.kernel.Now());
  EXPECT_EQ(0, f.kernel.Count(Op::kListFrom));
}

// A chain of threads, each making the next and ending, stays a step ahead
// of a look unless the look that moves one looks again at once.
TEST(Pass, ACheckThatMovesAThreadLooksAgainAtOnce) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(1);
  f.pass.Begin();
  pid_t last = pid;
  int links = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == last && links++ < 5) last = f.kernel.MakeThread(pid);
  };
  f.SetAll({pid});
  EXPECT_TRUE(f.AllOn(kFirst));
  EXPECT_EQ(2 * kCheckDelay, f.kernel.Elapsed()) << "two checks: one that moved, one quiet";
}

// A chain of threads whose forks are held on a lock: a check moves the
// chain's thread held in the midst of making the next, which copied the
// old mask; it looks again until the next one shows, and moves it.
TEST(Pass, ACheckFollowsAChainHeldOnALock) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(1);
  pid_t head = 0, next = 0;
  int reads = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid != pid || head) return;
    head = f.kernel.MakeThread(pid);
    ScriptedKernel::Task& held = *f.kernel.FindThread(head);
    held.doing = Doing::kLock;
    held.forking = true;
  };
  f.kernel.before_thread_read = [&](pid_t tid) {
    if (tid != head || next || ++reads < 3) return;
    next = f.kernel.MakeThread(pid);
    f.kernel.EndThread(head);
  };
  f.pass.Begin();
  f.SetAll({pid});
  ASSERT_GT(next, 0) << "the held thread was not watched until it made the next";
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(next));
}

TEST(Pass, AProcessThatKeepsLeavingTheMaskIsCheckedOnlySoOften) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(1);
  f.kernel.processes.at(pid).threads[0].doing = Doing::kKernel;
  f.pass.Begin();
  // Its first thread puts itself back on every processor 100 us after
  // it is set, and then keeps making threads, which copy its mask.
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == pid)
      f.kernel.At(microseconds(100), [&] { f.kernel.FindThread(pid)->mask = kAll; });
  };
  for (int i = 0; i < 100; i++)
    f.kernel.At(microseconds(150 + 200 * i), [&] { f.kernel.MakeThread(pid); });
  f.SetAll({pid});
  EXPECT_EQ(policy::kMostChecks * kCheckDelay, f.kernel.Elapsed());
  EXPECT_FALSE(f.pass.Succeeded(pid)) << "a process that keeps leaving the mask is not confined";
}

TEST(Pass, WaitsOnlySoLongInAll) {
  Fixture f;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; i++) pids.push_back(f.kernel.Spawn(1));
  // A thread that makes threads, and stays in the kernel.
  f.kernel.processes.at(pids[0]).threads[0].doing = Doing::kKernel;
  f.pass.Begin();
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == pids[0]) f.kernel.MakeThread(pids[0]);
  };
  f.SetAll(pids);
  f.pass.WaitForForks(false);
  EXPECT_EQ(policy::kWaitBound, f.kernel.Elapsed());
  // Spent: later checks and waits do not wait.
  f.SetAll({pids[1]}, 0x2);
  f.pass.WaitForForks(false);
  EXPECT_EQ(policy::kWaitBound, f.kernel.Elapsed());
}

// The kernel's listing of a process's threads stops where the thread it
// has just listed ends (next_tid, fs/proc/base.c): a check whose listing
// was cut short cannot be sure it saw the threads after it, and is
// followed by another.
TEST(Pass, ACheckWhoseListingWasCutShortChecksAgain) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(3);
  pid_t ending = f.kernel.processes.at(pid).threads[1].tid;
  pid_t missed = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == pid && !missed) missed = f.kernel.MakeThread(pid);
  };
  f.kernel.while_listing = [&](pid_t, pid_t tid) {
    if (tid == ending && f.kernel.Count(Op::kListFrom) == 1) f.kernel.EndThread(ending);
  };
  f.pass.Begin();
  f.SetAll({pid});
  ASSERT_GT(missed, 0);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(missed));
}

// A thread found gone as it was set may have made one just before it
// ended: the check that found it is followed by another.
TEST(Pass, ACheckThatFoundAThreadGoneAsItWasSetChecksAgain) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(1);
  pid_t made = 0, next = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == pid && !made) made = f.kernel.MakeThread(pid);
  };
  f.kernel.before_set = [&](pid_t tid) {
    if (tid != made || next) return;
    next = f.kernel.MakeThread(pid);
    f.kernel.EndThread(made);
  };
  f.pass.Begin();
  f.SetAll({pid});
  ASSERT_GT(next, 0);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(next));
}

// A set that found a listed thread gone cannot be sure it saw those after
// it, where the listing stopped: its check looks, even on a machine that
// has made nothing and where nothing runs.
TEST(Pass, ASetThatCouldNotSeeEveryThreadIsCheckedWithALook) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(4);
  pid_t ending = f.kernel.processes.at(pid).threads[1].tid;
  f.kernel.while_listing = [&](pid_t, pid_t tid) {
    if (tid == ending) f.kernel.EndThread(ending);
  };
  f.pass.Begin();
  f.SetAll({pid});
  EXPECT_TRUE(f.AllOn(kFirst));
}

// Out of descriptors with no check waiting, the pass lets go of a process
// it holds that waits for nothing, rather than pass over the next.
TEST(Pass, OutOfDescriptorsItLetsGoOfAProcessThatWaitsForNothing) {
  Fixture f;
  f.kernel.descriptors = 1;
  pid_t held = f.kernel.Spawn(1), next = f.kernel.Spawn(2);
  f.pass.Begin();
  ASSERT_TRUE(f.pass.Open(held));
  EXPECT_TRUE(f.pass.Open(next));
  EXPECT_TRUE(f.pass.Set(next, kFirst));
  f.pass.Settle();
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(next));
}

// The looks at the makers tell of a thread any of them moved, whatever the
// others found.
TEST(Pass, ALookAtTheMakersTellsOfAnyThreadItMoved) {
  Fixture f;
  pid_t first = f.kernel.Spawn(1), second = f.kernel.Spawn(1);
  f.pass.Begin();
  f.SetAll({first, second});
  f.kernel.MakeThread(first);
  f.pass.AddMaker(first);
  f.pass.AddMaker(second);
  f.pass.ReadActivityAfterNow();
  f.pass.WaitForForks(false);
  EXPECT_EQ(Outcome::kMoved, f.pass.LookAgainAtMakers());
}

// With nothing made in the run's view since the walk listed /proc, well
// after the last move, no thread moved can be in the midst of a fork that
// copied its old mask, as for a check: the wait for forks watches for no
// quiet moment, however busy the machine outside the view. It does while
// the last move is recent, or something was made in view.
TEST(Pass, AStillViewWaitsForNoQuietMomentOnABusyMachine) {
  struct Case {
    const char* what;
    bool still;
    microseconds since_move;
    microseconds waited;
  } cases[] = {{"still, well after the last move", true, kCheckDelay, microseconds(0)},
               {"still, just after the last move", true, microseconds(0), policy::kQuietWatch},
               {"something made in view", false, kCheckDelay, policy::kQuietWatch}};
  for (const Case& c : cases) {
    Fixture f;
    f.kernel.FindThread(f.kernel.Spawn(1))->doing = Doing::kUser;
    pid_t pid = f.kernel.Spawn(1);
    f.pass.Begin();
    ASSERT_TRUE(f.pass.Visit(pid));
    f.pass.Set(pid, kFirst);
    f.kernel.SleepUntil(f.kernel.Now() + c.since_move);
    Time before = f.kernel.Now();
    f.pass.WaitForForks(false, c.still);
    EXPECT_EQ(c.waited, f.kernel.Now() - before) << c.what;
  }
}

TEST(Pass, ARunOutOfDescriptorsMakesChecksEarlyAndPassesNoProcessOver) {
  Fixture f;
  f.kernel.descriptors = 3;
  std::vector<pid_t> pids;
  for (int i = 0; i < 20; i++) pids.push_back(f.kernel.Spawn(2));
  f.pass.Begin();
  f.SetAll(pids);
  EXPECT_TRUE(f.AllOn(kFirst));
  EXPECT_LE(f.kernel.most_open, 3);
}

TEST(Pass, TheWalkComingToAReusedPidSetsTheNewProcess) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(1);
  f.pass.Begin();
  ASSERT_TRUE(f.pass.Open(pid));
  f.kernel.EndProcess(pid);
  f.kernel.SpawnAs(pid, 2);
  ASSERT_TRUE(f.pass.Visit(pid));
  EXPECT_TRUE(f.pass.Set(pid, kFirst));
  f.pass.Settle();
  EXPECT_TRUE(f.AllOn(kFirst));
}

TEST(Pass, ARepeatedSetGivesTheFirstOnesOutcome) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(3);
  f.kernel.processes.at(pid).threads[2].refuses = true;
  f.pass.Begin();
  ASSERT_TRUE(f.pass.Visit(pid));
  EXPECT_FALSE(f.pass.Set(pid, kFirst));
  int sets = f.kernel.Count(Op::kSetMask);
  EXPECT_FALSE(f.pass.Set(pid, kFirst));
  EXPECT_EQ(sets, f.kernel.Count(Op::kSetMask));
  EXPECT_FALSE(f.pass.Set(pid, 0)) << "the kernel refuses an empty mask";
  EXPECT_EQ(sets, f.kernel.Count(Op::kSetMask));
}

TEST(Pass, TheCallersOwnThreadsAreNotWaitedFor) {
  Fixture f;
  f.kernel.processes.at(f.kernel.self).threads[0].doing = Doing::kKernel;
  pid_t other = f.kernel.Spawn(1);
  f.kernel.processes.at(other).threads[0].doing = Doing::kUser;
  f.pass.Begin();
  // Both make a thread as they are set, and so are seen making threads.
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (f.kernel.FindProcess(tid) && f.kernel.FindProcess(tid)->threads.size() == 1)
      f.kernel.MakeThread(tid);
  };
  f.SetAll({f.kernel.self, other});
  f.kernel.Forget();
  f.pass.WaitForForks(false);
  EXPECT_EQ(0, f.kernel.Count(Op::kThread, f.kernel.self));
  EXPECT_EQ(2, f.kernel.Count(Op::kThread, other));
}


// A process that puts its own threads back on every processor escapes the
// mask, by design; what the pass takes as set must not change with it.
TEST(Pass, AProcessThatPutsItselfBackSpoilsNothingForTheOthers) {
  Fixture f;
  pid_t resetting = f.kernel.Spawn(1);
  f.kernel.processes.at(resetting).threads[0].doing = Doing::kUser;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == resetting)
      f.kernel.At(f.kernel.Elapsed() + microseconds(100),
                  [&] { f.kernel.FindThread(resetting)->mask = kAll; });
  };
  f.kernel.At(microseconds(150), [&] { f.kernel.MakeThread(resetting); });
  f.pass.Begin();
  f.SetAll({resetting, f.kernel.Spawn(2)});
  pid_t newcomer = f.kernel.Spawn(1);
  EXPECT_EQ(Pass::Place::kOff, f.pass.PlaceOf(newcomer));
}


// A moment when nothing is made and nothing else runs settles a check at
// once; but a thread held on a lock in the midst of making one counts
// neither as running nor as waiting for I/O. Once the machine is seen to
// have made something after all, such a process is waited for and looked
// at again.
TEST(Pass, AProcessSettledAtAQuietLookingMomentIsLookedAtAgainOnceThingsAreMade) {
  Fixture f;
  pid_t held = f.kernel.Spawn(2);
  pid_t late = 0;
  f.kernel.HoldWhileMaking(held, f.kernel.processes.at(held).threads[1].tid,
                           std::chrono::milliseconds(5), late);
  pid_t other = f.kernel.Spawn(1);
  f.pass.Begin();
  f.SetAll({held});
  EXPECT_EQ(microseconds(0), f.kernel.Elapsed()) << "the check looked settled";
  f.kernel.MakeThread(other);
  f.SetAll({other});
  f.pass.WaitForForks(false);
  EXPECT_EQ(Outcome::kMoved, f.pass.LookAgainAtMakers());
  ASSERT_GT(late, 0);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(late));
}

}  // namespace
}  // namespace engine
