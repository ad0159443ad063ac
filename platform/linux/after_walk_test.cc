#include "after_walk.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "policy.h"
#include "scripted_kernel.h"
#include "walk.h"

namespace engine {
namespace {

using std::chrono::microseconds;
using Doing = ScriptedKernel::Doing;
using Op = ScriptedKernel::Op;

const Mask kAll = 0x3, kFirst = 0x1;

struct Fixture {
  ScriptedKernel kernel{kAll};
  Pass pass{kernel};
  std::vector<pid_t> listed;
  pid_t last_before = 0;  // the pid given out last before the walk listed

  Fixture() {
    kernel.self = kernel.Spawn(1);
    for (int i = 0; i < 3; i++) kernel.Spawn(1);
  }
  // Sets what the run finds after the walk, as the walk does, until it
  // finds no more.
  void SetAll(AfterWalk& after) {
    for (std::vector<pid_t> some; !(some = after.NextProcesses()).empty();)
      for (pid_t pid : some) {
        pass.Visit(pid);
        pass.Set(pid, kFirst);
      }
  }
  // Begins the pass, lists /proc as a walk does, and sets what it listed.
  AfterWalk Begin() {
    pass.Begin();
    last_before = kernel.LastPid();
    kernel.ListProcesses(0, listed);
    AfterWalk after(pass, listed, last_before);
    for (pid_t pid : listed) {
      pass.Visit(pid);
      pass.Set(pid, kFirst);
    }
    kernel.Forget();
    return after;
  }
  // The listings of /proc, quick or confirming, and the pid each listed from.
  struct Listing {
    bool confirming;
    pid_t first;
  };
  std::vector<Listing> Listings() {
    std::vector<Listing> listings;
    for (const Decision& decision : kernel.decisions)
      if (decision.step == Step::kQuickListing || decision.step == Step::kConfirmingListing)
        listings.push_back({decision.step == Step::kConfirmingListing,
                            static_cast<pid_t>(decision.first)});
    return listings;
  }
  std::vector<bool> Kinds() {
    std::vector<bool> confirming;
    for (Listing listing : Listings()) confirming.push_back(listing.confirming);
    return confirming;
  }
  int Looks(bool confirming) { return static_cast<int>(std::ranges::count(Kinds(), confirming)); }
};

TEST(Newcomers, AQuickLookFindsProcessesBornOffTheMask) {
  Fixture f;
  AfterWalk after = f.Begin();
  pid_t off = f.kernel.Spawn(1);
  f.kernel.Spawn(1, kFirst);  // forked by a parent already set
  EXPECT_EQ(std::vector<pid_t>{off}, after.NextProcesses());
  EXPECT_EQ(1, f.Looks(false));
  EXPECT_EQ(0, f.Looks(true));
}

TEST(Newcomers, LooksForNoneWhileTheMachineMakesNothing) {
  Fixture f;
  AfterWalk after = f.Begin();
  EXPECT_TRUE(after.NextProcesses().empty());
  EXPECT_EQ(0, f.kernel.Count(Op::kListProcesses));
}

// The confirming look lists from the lowest pid given out just before the
// pass to a task still in the making; those of tasks that had ended are
// not listed.
TEST(Newcomers, ALookConfirmsOnceSomethingWasMade) {
  Fixture f;
  for (int i = 0; i < 40; i++) f.kernel.MadeAndEnded();
  pid_t making = f.kernel.Reserve();
  f.kernel.MadeAndEnded();
  AfterWalk after = f.Begin();
  f.kernel.MakeThread(f.listed[1]);
  EXPECT_TRUE(after.NextProcesses().empty());
  EXPECT_EQ(1, f.Looks(false));
  EXPECT_EQ(1, f.Looks(true));
  EXPECT_EQ(1, f.kernel.Count(Op::kListProcesses, making));
}

// Once the readings of new tasks have read every pid given out from the
// last 32 before the pass, a confirming look lists only the pids above; a
// pid given out that never showed is listed at every such look, also once
// the readings gave up on it, as its task may show yet.
TEST(Newcomers, AConfirmingLookListsOnlyThePidsTheReadingsDidNotAccountFor) {
  for (bool never_shows : {false, true}) {
    Fixture f;
    for (int i = 0; i < 32; i++) f.kernel.Spawn(1);
    AfterWalk after = f.Begin();
    f.kernel.MakeThread(f.listed[1]);
    pid_t given = never_shows ? f.kernel.Reserve() : 0;
    // A thread made off the mask as the first confirming look lists keeps
    // the looks going, through more readings.
    f.kernel.before_listing = [&](pid_t) {
      if (f.kernel.Count(Op::kListProcesses) == 2) f.kernel.MakeThread(f.listed[2]);
    };
    f.SetAll(after);
    std::vector<pid_t> firsts;
    for (Fixture::Listing look : f.Listings())
      if (look.confirming) firsts.push_back(look.first);
    ASSERT_GE(firsts.size(), 2u) << never_shows;
    for (pid_t first : firsts) {
      EXPECT_GT(first, f.last_before - 31) << never_shows;
      if (never_shows) {
        EXPECT_EQ(given, first);
      }
    }
  }
}

// A process is given its pid before it shows: one that shows late has a
// lower pid than others listed already, where only a confirming look,
// which lists from the pids given out just before the pass, finds it.
TEST(Newcomers, AConfirmingLookFindsANewcomerThatShowedLate) {
  Fixture f;
  AfterWalk after = f.Begin();
  pid_t late = f.kernel.Reserve();
  f.kernel.Spawn(1, kFirst);
  // It shows only after the quick look has listed the one after it.
  f.kernel.before_listing = [&](pid_t) {
    if (f.kernel.Count(Op::kListProcesses) != 2) return;
    pid_t last = f.kernel.last_pid;
    f.kernel.SpawnAs(late, 1);
    f.kernel.last_pid = last;
  };
  EXPECT_EQ(std::vector<pid_t>{late}, after.NextProcesses());
  EXPECT_EQ(1, f.Looks(false));
  EXPECT_EQ(1, f.Looks(true));
}

// A process given its pid just before the pass began, still in the making
// as the walk listed /proc and as the readings of new tasks read, shows
// below the newest pid seen, where only a confirming look lists.
TEST(Newcomers, AConfirmingLookFindsANewcomerBelowTheNewestPid) {
  Fixture f;
  pid_t low = f.kernel.processes.begin()->first - 1;
  f.kernel.in_making.insert(low);
  AfterWalk after = f.Begin();
  f.kernel.Spawn(1, kFirst);  // made by a process set already
  f.kernel.before_listing = [&](pid_t first) {
    if (first > low || f.kernel.FindProcess(low)) return;
    pid_t last = f.kernel.last_pid;
    f.kernel.SpawnAs(low, 1);
    f.kernel.last_pid = last;
  };
  EXPECT_EQ(std::vector<pid_t>{low}, after.NextProcesses());
  EXPECT_EQ(1, f.Looks(true));
}

// A chain of processes, each forking the next and ending, is followed by
// quick looks in a row, then confirmed by a whole one.
TEST(Newcomers, FollowsAChainWithQuickLooksInARow) {
  Fixture f;
  AfterWalk after = f.Begin();
  pid_t link = f.kernel.Spawn(1);
  f.kernel.before_listing = [&](pid_t) {
    if (f.kernel.made > 40) return;
    f.kernel.EndProcess(link);
    link = f.kernel.Spawn(1);
  };
  int found = 0;
  for (std::vector<pid_t> some; !(some = after.NextProcesses()).empty();) {
    found += static_cast<int>(some.size());
    for (pid_t pid : some)
      if (f.pass.Visit(pid)) f.pass.Set(pid, kFirst);
  }
  EXPECT_GT(found, 8);
  // So many quick listings in a row, then a confirming one, and so on.
  std::vector<bool> confirming = f.Kinds();
  std::vector<bool> round(policy::kQuickListingsInARow, false);
  round.push_back(true);
  ASSERT_GT(confirming.size(), round.size());
  EXPECT_EQ(round, std::vector<bool>(confirming.begin(), confirming.begin() + static_cast<long>(round.size())));
}

TEST(Newcomers, LooksOnFromANewcomerThatVanished) {
  Fixture f;
  AfterWalk after = f.Begin();
  pid_t other = f.kernel.Spawn(1);
  pid_t vanishing = f.kernel.Spawn(1);
  pid_t forked = 0;
  // It forks and ends between the listing and the read of its mask.
  f.kernel.before_get_mask = [&](pid_t tid) {
    if (tid != vanishing || forked) return;
    forked = f.kernel.Spawn(1);
    f.kernel.EndProcess(vanishing);
  };
  EXPECT_EQ(std::vector<pid_t>{other}, after.NextProcesses());
  EXPECT_EQ(std::vector<pid_t>{forked}, after.NextProcesses());
  EXPECT_EQ(1, f.kernel.Count(Op::kListProcesses, vanishing));
}

TEST(Newcomers, StopsAfterSoManyListingsWhateverAForkBombMakes) {
  Fixture f;
  AfterWalk after = f.Begin();
  f.kernel.Spawn(1);
  f.kernel.before_listing = [&](pid_t) { f.kernel.Spawn(1); };
  int finds = 0;
  while (!after.NextProcesses().empty()) finds++;
  EXPECT_EQ(policy::kMostListings, f.kernel.Count(Op::kListProcesses));
  EXPECT_EQ(policy::kMostListings, finds);
}

// The walk's side: what it listed at the start, then the newcomers.
TEST(Walk, ListsEveryThreadThenTheNewcomers) {
  Fixture f;
  pid_t many = f.kernel.Spawn(3);
  f.pass.Begin();
  std::unique_ptr<Walk> walk = Walk::Take(f.pass);
  ASSERT_TRUE(walk);
  std::vector<ThreadId> entries;
  pid_t newcomer = 0;
  for (std::optional<ThreadId> entry = walk->First(); entry; entry = walk->Next()) {
    entries.push_back(*entry);
    f.pass.Set(entry->process, kFirst);
    // One is born from the last process listed before the walk reaches it.
    if (entry->process == many && !newcomer) newcomer = f.kernel.Spawn(1);
  }
  EXPECT_EQ(8u, entries.size());
  EXPECT_EQ((ThreadId{newcomer, newcomer}), entries.back());
  for (const auto& [pid, process] : f.kernel.processes)
    EXPECT_EQ(kFirst, process.threads[0].mask) << pid;
}


// Once the pids have wrapped around, a pid seen at the start may be a new
// process's: it is read again, and set.
// Also past a storm of pids, which the readings of new tasks do not read.
TEST(Newcomers, AfterPidsWrappedAPidSeenAtTheStartIsReadAgain) {
  for (bool storm : {false, true}) {
  Fixture f;
  // Of two threads: its check is not left to the readings.
  pid_t reused = f.kernel.Spawn(2);
  if (storm) f.kernel.SpawnAs(3000, 1);
  AfterWalk after = f.Begin();
  f.kernel.EndProcess(reused);
  f.kernel.SpawnAs(reused, 1);
  // The pid given out last is below those listed: the numbers wrapped.
  f.kernel.last_pid = storm ? 2000 : 50;
  // And one given a low pid meanwhile shows only as a confirming look
  // lists: it lists the whole of /proc.
  const pid_t low = 2;
  f.kernel.before_listing = [&](pid_t first) {
    if (first != 0 || f.kernel.FindProcess(low)) return;
    pid_t last = f.kernel.last_pid;
    f.kernel.SpawnAs(low, 1);
    f.kernel.last_pid = last;
  };
  f.SetAll(after);
  EXPECT_EQ(kFirst, f.kernel.MaskOf(reused)) << storm;
  EXPECT_EQ(kFirst, f.kernel.MaskOf(low)) << storm;
  }
}

// Once the pids have wrapped around, those below the ones given out just
// before the pass are given out again, and so are pids seen at the start:
// a confirming look after the one that found the wrap still lists the
// whole of /proc and reads every mask, for past a storm of pids the
// readings of new tasks read none of them.
TEST(Newcomers, OncePidsWrappedEveryConfirmingLookListsAndReadsTheWholeOfProc) {
  Fixture f;
  f.kernel.SpawnAs(5000, 1);
  pid_t ended = f.kernel.Spawn(1);
  AfterWalk after = f.Begin();
  f.kernel.EndProcess(ended);
  f.kernel.SpawnAs(5, 1, kFirst);
  f.kernel.last_pid = 10;
  // The look that finds the wrap finds a newcomer at a low pid; as it is
  // set, more are born, one under a pid seen at the start.
  pid_t first_low = 0, low = 0, reused = 0;
  f.kernel.before_listing = [&](pid_t first) {
    if (first != 0 || first_low) return;
    first_low = f.kernel.SpawnAs(20, 1);
    f.kernel.last_pid = 10;
  };
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid != first_low || low) return;
    low = f.kernel.SpawnAs(3000, 1);
    reused = f.kernel.SpawnAs(ended, 1);
    f.kernel.last_pid = 4500;
  };
  f.SetAll(after);
  ASSERT_NE(0, low) << f.kernel.Log();
  EXPECT_EQ(kFirst, f.kernel.MaskOf(low)) << f.kernel.Log();
  EXPECT_EQ(kFirst, f.kernel.MaskOf(reused));
}

// A quick look after a confirming one, from a newcomer that vanished, may
// end the run: if the pids wrapped around meanwhile, the newcomer's child
// may have a pid below it.
TEST(Newcomers, AQuickLookAfterPidsWrappedListsTheWholeOfProc) {
  Fixture f;
  AfterWalk after = f.Begin();
  pid_t on = f.kernel.Spawn(1, kFirst);
  pid_t vanishing = 0, low = 0;
  int listings = 0;
  f.kernel.before_listing = [&](pid_t) {
    if (++listings == 2) vanishing = f.kernel.Spawn(1);
  };
  f.kernel.before_get_mask = [&](pid_t tid) {
    if (tid != vanishing || low) return;
    f.kernel.EndProcess(vanishing);
    low = f.kernel.SpawnAs(3, 1);
  };
  f.SetAll(after);
  ASSERT_NE(0, low) << f.kernel.Log();
  EXPECT_LT(low, on);
  EXPECT_EQ(kFirst, f.kernel.MaskOf(low)) << f.kernel.Log();
}

// A look at the makers that moved a thread keeps the run going, whatever
// the looks at the other makers found: the thread moved may be in the
// midst of making a process, which copied the old mask and shows later.
TEST(Newcomers, GoesOnAfterALookAtAMakerMovedAThread) {
  Fixture f;
  pid_t maker = f.kernel.Spawn(1), other = f.kernel.Spawn(1);
  pid_t late = 0, child = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == other && f.kernel.processes.at(other).threads.size() == 1)
      f.kernel.MakeThread(other, kFirst);
    if (tid != maker || late) return;
    f.kernel.MakeThread(maker);
    f.kernel.FindThread(maker)->doing = Doing::kLock;
    late = -1;
    f.kernel.At(std::chrono::milliseconds(5), [&] {
      late = f.kernel.MakeThread(maker);
      f.kernel.FindThread(maker)->doing = Doing::kAsleep;
      // The new thread goes on to make a process, which shows later.
      f.kernel.FindThread(late)->doing = Doing::kKernel;
      f.kernel.At(std::chrono::milliseconds(8), [&] {
        child = f.kernel.Fork(maker);
        f.kernel.FindThread(late)->doing = Doing::kAsleep;
      });
    });
  };
  AfterWalk after = f.Begin();
  f.SetAll(after);
  ASSERT_GT(child, 0);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(late));
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(child));
}

// A thread in the midst of making a thread as it was moved, held on a lock
// until after its process's checks: the new thread shows off the mask
// later, and only a look at a process seen making threads finds it.
TEST(Newcomers, LooksAgainAtProcessesMakingThreadsOnceTheirThreadsAreDone) {
  Fixture f;
  pid_t maker = f.kernel.Spawn(1);
  pid_t late = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid != maker || late) return;
    // One thread it made just before, and one held on a lock.
    f.kernel.MakeThread(maker);
    f.kernel.FindThread(maker)->doing = Doing::kLock;
    late = -1;
    f.kernel.At(std::chrono::milliseconds(5), [&] {
      late = f.kernel.MakeThread(maker);
      f.kernel.FindThread(maker)->doing = Doing::kAsleep;
    });
  };
  AfterWalk after = f.Begin();
  EXPECT_TRUE(after.NextProcesses().empty());
  ASSERT_GT(late, 0);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(late));
}


// A thread held on a lock in the midst of making a thread, while the rest
// of the machine is busy: its process's check finds nothing new, and the
// new thread shows off the mask only after it.
TEST(Newcomers, LooksAgainAtAProcessWhoseThreadWasHeldWhileItWasChecked) {
  Fixture f;
  pid_t held = f.kernel.Spawn(2);
  pid_t late = 0;
  f.kernel.HoldWhileMaking(held, f.kernel.processes.at(held).threads[1].tid,
                           std::chrono::milliseconds(5), late);
  pid_t other = f.kernel.Spawn(1);
  f.kernel.FindThread(other)->doing = Doing::kUser;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == other) f.kernel.MakeThread(other, kFirst);
  };
  AfterWalk after = f.Begin();
  EXPECT_TRUE(after.NextProcesses().empty());
  ASSERT_GT(late, 0);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(late));
}

// A process moved in the midst of a fork, before the kernel gave the new
// process a pid (alloc_pid comes late in copy_process, kernel/fork.c),
// makes it on the old mask once it gets a processor: while tasks wait for
// one, that may be long after the run, and no reading of new tasks tells of
// it. On such a machine the run waits for every moved thread's fork.
TEST(Newcomers, WaitsForAForkNotGivenAPidYetWhileTasksWaitForAProcessor) {
  for (bool crowded : {false, true}) {
    Fixture f;
    if (crowded) f.kernel.running_elsewhere = 3;
    pid_t forker = f.kernel.Spawn(1);
    ScriptedKernel::Task& thread = *f.kernel.FindThread(forker);
    thread.doing = Doing::kKernel;
    thread.syscall = 56;
    thread.forking = true;
    pid_t child = 0;
    f.kernel.At(std::chrono::milliseconds(5), [&] {
      child = f.kernel.Fork(forker);
      f.kernel.FindThread(forker)->doing = Doing::kAsleep;
    });
    AfterWalk after = f.Begin();
    f.SetAll(after);
    if (crowded) {
      ASSERT_NE(0, child) << f.kernel.Log();
      EXPECT_EQ(kFirst, f.kernel.MaskOf(child)) << f.kernel.Log();
    } else {
      // A fork with a processor of its own gets its pid in microseconds.
      EXPECT_EQ(0, child);
    }
  }
}

// A process of one thread, in the kernel making a second as it was moved,
// on a machine busy all along: the new thread shows off the mask after its
// process's check, and after the wait for forks, which found no quiet
// moment and watched no maker. Reading the tasks made since the pass began
// finds it; and one given out as a confirming look ran but shown only after
// it (a newcomer keeps the looks going) is read again at the next.
TEST(Newcomers, ReadsTheTasksMadeSinceThePassBegan) {
  for (bool shows_late : {false, true}) {
    Fixture f;
    f.kernel.FindThread(f.kernel.Spawn(1))->doing = Doing::kUser;
    pid_t quiet = f.kernel.Spawn(1);
    pid_t made = 0;
    f.kernel.after_set = [&](pid_t tid, Mask) {
      if (tid != quiet || made) return;
      f.kernel.FindThread(quiet)->doing = Doing::kKernel;
      made = -1;
      // Made by a process set already: the checks have reason to look.
      f.kernel.Spawn(1, kFirst);
      f.kernel.At(std::chrono::microseconds(700), [&] {
        if (shows_late) f.kernel.Spawn(1);
        pid_t given = f.kernel.Reserve();
        f.kernel.At(std::chrono::microseconds(shows_late ? 900 : 701), [&, given] {
          made = f.kernel.MakeThread(quiet, kAll, given);
          f.kernel.FindThread(quiet)->doing = Doing::kAsleep;
        });
      });
    };
    AfterWalk after = f.Begin();
    f.SetAll(after);
    ASSERT_GT(made, 0) << shows_late;
    EXPECT_EQ(kFirst, *f.kernel.MaskOf(made)) << shows_late;
  }
}

// A process of one thread, held on a lock in the midst of making a second
// as it was moved, at a moment when nothing else runs: no check or reading
// of the machine's count of tasks made tells of it, also when nothing else
// was made, but its pid, given out already, has no task yet; so every
// moved thread is read, and the held one watched until it has made the
// thread, which a look at its process then finds.
TEST(Newcomers, WatchesEveryMovedThreadWhileAPidGivenOutHasNoTask) {
  for (bool other_made : {false, true}) {
    Fixture f;
    pid_t held = f.kernel.Spawn(1);
    pid_t made = 0;
    f.kernel.after_set = [&](pid_t tid, Mask) {
      if (tid != held || made) return;
      made = -1;
      if (other_made) f.kernel.Spawn(1, kFirst);
      f.kernel.FindThread(held)->doing = Doing::kLock;
      pid_t given = f.kernel.Reserve();
      f.kernel.At(std::chrono::milliseconds(5), [&, given] {
        made = f.kernel.MakeThread(held, kAll, given);
        f.kernel.FindThread(held)->doing = Doing::kAsleep;
      });
    };
    AfterWalk after = f.Begin();
    f.SetAll(after);
    ASSERT_GT(made, 0) << other_made;
    EXPECT_EQ(kFirst, *f.kernel.MaskOf(made)) << other_made;
  }
}

// A task in the making as a reading reads its pid, which shows a few
// microseconds later: the pid is read again until it shows, and no moved
// thread but the maker's is read; also when the machine made nothing else,
// and the count of tasks made read before said nothing was.
TEST(Newcomers, ReadsAPidAgainUntilItsTaskShows) {
  for (bool busy : {true, false}) {
    Fixture f;
    pid_t maker = f.kernel.processes.rbegin()->first;
    pid_t given = 0, made = 0;
    f.kernel.after_set = [&](pid_t, Mask) {
      if (given) return;
      // Made by a process set already: the checks have reason to look.
      if (busy) f.kernel.Spawn(1, kFirst);
      given = f.kernel.Reserve();
      f.kernel.At(microseconds(busy ? 400 : 100),
                  [&] { made = f.kernel.MakeThread(maker, kAll, given); });
    };
    AfterWalk after = f.Begin();
    f.SetAll(after);
    ASSERT_EQ(given, made) << busy;
    EXPECT_EQ(kFirst, *f.kernel.MaskOf(made)) << busy;
    if (!busy) continue;
    for (pid_t pid : f.listed) {
      if (pid == maker) continue;
      EXPECT_EQ(0, f.kernel.Count(Op::kThread, pid)) << pid;
    }
  }
}

// A pid given out just before the pass with no task yet keeps the run's
// view from being still: on a busy machine the wait for forks watches for
// a quiet moment, during which the task shows, off the mask. (The busy
// task is in the kernel, so the checks wait for their time first.)
TEST(Newcomers, APidInTheMakingBeforeThePassKeepsTheViewFromBeingStill) {
  Fixture f;
  f.kernel.FindThread(f.kernel.Spawn(1))->doing = Doing::kKernel;
  pid_t maker = f.kernel.Spawn(1);
  pid_t given = f.kernel.Reserve();
  pid_t made = 0;
  f.kernel.At(policy::kCheckDelay + policy::kQuietWatch / 2,
              [&] { made = f.kernel.MakeThread(maker, kAll, given); });
  AfterWalk after = f.Begin();
  f.SetAll(after);
  ASSERT_EQ(given, made);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(made));
}

// A thread given its pid just before the pass began shows only after the
// walk set its process and after that process's check (the walk is slow
// past it): the readings of new tasks read the last pids given out before
// the pass too.
TEST(Newcomers, ReadsThePidsGivenOutJustBeforeThePassBegan) {
  Fixture f;
  pid_t quiet = f.kernel.Spawn(1);
  pid_t given = f.kernel.Reserve();
  pid_t later = f.kernel.Spawn(1);
  pid_t made = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    // Made by a process set already: the checks have reason to look.
    if (tid == quiet) f.kernel.Spawn(1, kFirst);
    if (tid != later || made) return;
    made = -1;
    f.kernel.SleepUntil(f.kernel.Now() + std::chrono::microseconds(300));
    f.kernel.At(std::chrono::microseconds(400),
                [&] { made = f.kernel.MakeThread(quiet, kAll, given); });
  };
  AfterWalk after = f.Begin();
  f.SetAll(after);
  ASSERT_NE(given, later);
  ASSERT_EQ(given, made);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(made));
}

// A spawner in the kernel making children as it was moved: the first
// shows off the mask after the walk, and the reading of new tasks finds it
// before any listing does. Its parent is then watched as a maker, and the
// child still in the making is found once it shows.
TEST(Newcomers, AProcessBornOffTheMaskMakesItsParentAMaker) {
  Fixture f;
  pid_t spawner = f.kernel.Spawn(1);
  pid_t first = 0, second = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid != spawner || first) return;
    first = -1;
    f.kernel.FindThread(spawner)->doing = Doing::kKernel;
    f.kernel.At(std::chrono::microseconds(100), [&] {
      first = f.kernel.Fork(spawner);
    });
    f.kernel.At(std::chrono::milliseconds(3), [&] {
      second = f.kernel.Fork(spawner);
      f.kernel.FindThread(spawner)->doing = Doing::kAsleep;
    });
  };
  AfterWalk after = f.Begin();
  f.SetAll(after);
  ASSERT_GT(second, 0);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(first));
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(second));
}

// A process that made a task just before the pass began, moved in the
// midst of making the next on a busy machine, and held there until after
// every reading: no pid or count tells of it, but the maker of a task
// given out just before the pass is watched (for a child process its
// parent, for a thread its own process, not its process's parent), and
// what it made found once it shows.
TEST(Newcomers, WatchesTheMakersOfTasksMadeJustBeforeThePass) {
  for (bool threads : {false, true}) {
    Fixture f;
    f.kernel.FindThread(f.kernel.Spawn(1))->doing = Doing::kUser;
    pid_t maker = f.kernel.Spawn(1);
    auto make = [&] { return threads ? f.kernel.MakeThread(maker) : f.kernel.Fork(maker); };
    make();
    pid_t late = 0;
    f.kernel.after_set = [&](pid_t tid, Mask) {
      if (tid != maker || late) return;
      late = -1;
      // Made by a process set already: the checks have reason to look.
      f.kernel.Spawn(1, kFirst);
      f.kernel.FindThread(maker)->doing = Doing::kKernel;
      f.kernel.At(std::chrono::milliseconds(20), [&] {
        late = make();
        f.kernel.FindThread(maker)->doing = Doing::kAsleep;
      });
    };
    AfterWalk after = f.Begin();
    f.SetAll(after);
    f.kernel.SleepUntil(f.kernel.Now() + std::chrono::milliseconds(20));
    ASSERT_GT(late, 0) << threads;
    EXPECT_EQ(kFirst, *f.kernel.MaskOf(late)) << threads;
  }
}

// On a machine busy outside the caller's view, a run over processes that
// are all asleep has each of their states to tell that no thread it moved
// was in the midst of a fork: it neither reads who made the tasks given
// out just before the pass nor waits. One thread in the kernel is reason
// to do both.
TEST(Newcomers, ReadsTheMakersOfTasksMadeJustBeforeThePassOnlyWhileAForkMayBeInProgress) {
  for (Doing doing : {Doing::kAsleep, Doing::kKernel}) {
    Fixture f;
    f.kernel.running_elsewhere = 2;
    pid_t maker = f.kernel.Spawn(1);
    f.kernel.Fork(maker);
    f.kernel.FindThread(maker)->doing = doing;
    AfterWalk after = f.Begin();
    f.SetAll(after);
    for (pid_t pid : f.listed) EXPECT_EQ(kFirst, *f.kernel.MaskOf(pid));
    bool in_kernel = doing == Doing::kKernel;
    EXPECT_EQ(in_kernel, f.kernel.Count(Op::kMaker) > 0) << in_kernel;
    EXPECT_EQ(in_kernel, f.kernel.Elapsed() > microseconds(0)) << in_kernel;
  }
}

// A pid read at three readings with no task is given up on: what the
// readings covered says so, and a confirming listing starts no higher.
TEST(NewTasks, APidThatNeverShowsLeavesTheReadingsShort) {
  Fixture f;
  AfterWalk after = f.Begin();
  pid_t given = f.kernel.Reserve();
  NewTasks tasks(f.kernel, given - 1);
  for (int reading = 0; reading < 3; reading++) tasks.Read(f.pass);
  EXPECT_FALSE(tasks.unshown()) << "given up on";
  EXPECT_LE(tasks.FirstUnread(), given);
  EXPECT_EQ(Coverage::kSomeUnshown, tasks.TakeCoverage());
  EXPECT_EQ(Coverage::kEveryTask, tasks.TakeCoverage()) << "a fresh start";
}

// On a machine making tasks, the check of a process of one thread is left
// to the readings of new tasks: a thread made off the mask during its set
// has a pid of its own, which they read, and its process is looked at again
// with the makers. The processes with nothing new are not looked at again,
// nor their first threads read: the pids given out just before the pass
// have no task, but were of tasks that had ended before the walk began.
TEST(Newcomers, LeavesTheChecksOfProcessesOfOneThreadToTheReadings) {
  Fixture f;
  pid_t maker = f.kernel.processes.rbegin()->first;
  for (int i = 0; i < 40; i++) f.kernel.MadeAndEnded();
  pid_t missed = 0;
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == maker && !missed) missed = f.kernel.MakeThread(maker, kAll);
  };
  AfterWalk after = f.Begin();
  f.SetAll(after);
  ASSERT_GT(missed, 0);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(missed));
  for (pid_t pid : f.listed) {
    if (pid == maker) continue;
    EXPECT_EQ(0, f.kernel.Count(Op::kCount, pid)) << pid;
    EXPECT_EQ(0, f.kernel.Count(Op::kListFrom, pid)) << pid;
    EXPECT_EQ(0, f.kernel.Count(Op::kGetMask, pid)) << pid;
  }
}

// What the readings cannot account for, looks make good, for the checks
// left to them: a pid with no task, as when a thread made off the mask
// during the set of a process of one thread calls execve and its process's
// first thread takes its mask, has the first threads of those processes
// read, also when the thread was given its pid just before the pass began
// and so is one of the pids read then; a storm of pids the readings do not
// read has those processes looked at again; a walk left before its
// readings has them looked at again as the pass finishes.
TEST(Newcomers, MakesGoodTheChecksLeftToTheReadings) {
  enum class Case { kExecve, kExecveGivenBefore, kStorm, kLeft };
  for (Case which : {Case::kExecve, Case::kExecveGivenBefore, Case::kStorm, Case::kLeft}) {
    Fixture f;
    pid_t maker = f.kernel.processes.rbegin()->first;
    // Tasks made and ended since: the readings read none of the processes.
    for (int i = 0; i < 40; i++) f.kernel.MadeAndEnded();
    // Or one in the making as the walk lists, given its pid before.
    pid_t given = which == Case::kExecveGivenBefore ? f.kernel.Reserve() : 0;
    pid_t missed = 0;
    f.kernel.after_set = [&](pid_t tid, Mask) {
      if (tid != maker || missed) return;
      missed = f.kernel.MakeThread(maker, kAll, given);
      if (which == Case::kStorm) f.kernel.last_pid += 5000;
      if (which != Case::kExecve && which != Case::kExecveGivenBefore) return;
      f.kernel.At(f.kernel.Elapsed() + std::chrono::microseconds(100), [&] {
        f.kernel.EndThread(missed);
        f.kernel.FindThread(maker)->mask = kAll;
        missed = maker;
      });
    };
    AfterWalk after = f.Begin();
    if (which == Case::kLeft) {
      f.pass.Settle();
      f.pass.Finish();
    } else {
      f.SetAll(after);
    }
    ASSERT_GT(missed, 0);
    EXPECT_EQ(kFirst, *f.kernel.MaskOf(missed)) << static_cast<int>(which);
  }
}

// A storm of threads gives out more pids than a reading reads one by one:
// it reads none of them, and the wait reads every moved thread instead.
TEST(Newcomers, ReadsNoPidOfAStormButEveryMovedThread) {
  Fixture f;
  AfterWalk after = f.Begin();
  f.kernel.MakeThread(f.listed.back(), kFirst);
  f.kernel.last_pid += 5000;
  EXPECT_TRUE(after.NextProcesses().empty());
  EXPECT_LT(f.kernel.Count(Op::kGetMask), 100);
  EXPECT_EQ(static_cast<int>(f.listed.size()) - 1, f.kernel.Count(Op::kThread));
}

}  // namespace
}  // namespace engine
