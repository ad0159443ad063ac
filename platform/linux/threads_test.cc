/*
 * Tests of Threads against a ScriptedKernel, which holds each process's threads, their masks and
 * cpusets, lets a test change them between or during calls, and counts the operations asked of it.
 * Each test opens a process through the fixture, runs Set and then Look with a Target, and checks
 * both where the scripted threads ended up and which kernel operations were made.
 */
#include "threads.h"

#include <gtest/gtest.h>

#include "policy.h"
#include "scripted_kernel.h"

namespace engine {
namespace {

using Op = ScriptedKernel::Op;

// Threads start on kAll and the target is kFirst, so every thread off the target needs a set that
// changes its mask.
const Mask kAll = 0x3, kFirst = 0x1;

struct Fixture {
  ScriptedKernel kernel{kAll};
  Target target{kFirst};

  Threads Open(pid_t pid) {
    Opened why;
    return Threads(pid, kernel.OpenThreads(pid, why));
  }
  // Reads the scripted kernel's own threads, not what Threads listed, so a thread the engine never
  // saw still fails the check.
  bool AllOn(pid_t pid, Mask mask) {
    for (const auto& thread : kernel.processes.at(pid).threads)
      if (thread.mask != mask) return false;
    return true;
  }
};

TEST(Threads, SetPutsEveryThreadOnTheMaskAPartAtATime) {
  Fixture f;
  // With parts of 3, ten threads take four reads (3, 3, 3, 1): one by ReadMore, three by the set.
  f.kernel.part = 3;
  pid_t pid = f.kernel.Spawn(10);
  Threads threads = f.Open(pid);
  ASSERT_EQ(Listed::kOk, threads.ReadMore());
  EXPECT_EQ(3u, threads.listed().size());
  Report set = threads.Set(f.kernel, f.target);
  EXPECT_EQ(Outcome::kMoved, set.outcome);
  EXPECT_TRUE(f.AllOn(pid, kFirst));
  EXPECT_EQ(10u, set.moved.size());
  EXPECT_EQ(10u, threads.listed().size()) << "the set read the rest for the walk";
  EXPECT_TRUE(threads.complete());
  EXPECT_TRUE(threads.saw_all());
  EXPECT_EQ(4, f.kernel.Count(Op::kReadMore));
  EXPECT_EQ(1, f.kernel.Count(Op::kCount)) << "a list read in parts is counted";
}

// Four threads fit in one part, so the list is known to be whole without asking for a count.
TEST(Threads, ASmallListIsWholeWithoutCountingIt) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(4);
  Threads threads = f.Open(pid);
  threads.Set(f.kernel, f.target);
  EXPECT_TRUE(threads.saw_all());
  EXPECT_EQ(0, f.kernel.Count(Op::kCount));
}

TEST(Threads, ALookCatchesAThreadTheSetMissed) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(3);
  pid_t missed = 0;
  // The first thread was making a thread as it was moved: the new one
  // copied the old mask and shows only after the set has listed.
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == pid && !missed) missed = f.kernel.MakeThread(pid);
  };
  Threads threads = f.Open(pid);
  threads.Set(f.kernel, f.target);
  EXPECT_EQ(kAll, *f.kernel.MaskOf(missed));
  f.kernel.Forget();
  Report look = threads.Look(f.kernel, f.target);
  EXPECT_EQ(Outcome::kMoved, look.outcome);
  EXPECT_TRUE(f.AllOn(pid, kFirst));
  EXPECT_EQ(std::vector<pid_t>{missed}, look.moved);
  for (const auto& thread : f.kernel.processes.at(pid).threads) {
    if (thread.tid == pid || thread.tid == missed) continue;
    EXPECT_EQ(0, f.kernel.Count(Op::kGetMask, thread.tid))
        << "threads it knew, in order, are not read again";
  }
  EXPECT_EQ(Outcome::kSettled, threads.Look(f.kernel, f.target).outcome);
}

TEST(Threads, ALookReadsAThreadIdReusedOutOfOrder) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(1);
  pid_t second = f.kernel.MakeThread(pid);
  pid_t third = f.kernel.MakeThread(pid);
  Threads threads = f.Open(pid);
  threads.Set(f.kernel, f.target);
  // The second thread ends and its id comes back as a thread made last.
  f.kernel.EndThread(second);
  f.kernel.processes.at(pid).threads.push_back({second, kAll});
  EXPECT_EQ(Outcome::kMoved, threads.Look(f.kernel, f.target).outcome);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(second));
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(third));
}

TEST(Threads, ALookAtAManyThreadedProcessListsOnlyItsEnd) {
  Fixture f;
  // Three hundred threads in parts of 100, so a Look reading only the list's end is told apart
  // from a full read.
  f.kernel.part = 100;
  pid_t pid = f.kernel.Spawn(300);
  Threads threads = f.Open(pid);
  threads.Set(f.kernel, f.target);
  pid_t late = f.kernel.MakeThread(pid);
  f.kernel.Forget();
  EXPECT_EQ(Outcome::kMoved, threads.Look(f.kernel, f.target).outcome);
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(late));
  EXPECT_EQ(1, f.kernel.Count(Op::kListFrom, pid, 300 - policy::kLookOverlap))
      << "from a little before the end of what the set saw";
  EXPECT_EQ(1, f.kernel.Count(Op::kListFrom)) << "the whole list is not read";
  EXPECT_EQ(2, f.kernel.Count(Op::kGetMask, late)) << "before and after its set";
  // The thread just before the late one falls in the overlap, yet the set already knew it in
  // order, so its mask is not read.
  EXPECT_EQ(0, f.kernel.Count(Op::kGetMask, late - 1));
}

TEST(Threads, AThreadEndingUnderTheSetLeavesItUnsure) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(3);
  pid_t last = f.kernel.processes.at(pid).threads.back().tid;
  // The last thread ends as soon as the first is set, so the set reaches it only after it has
  // gone.
  f.kernel.after_set = [&](pid_t tid, Mask) {
    if (tid == pid) f.kernel.EndThread(last);
  };
  Threads threads = f.Open(pid);
  threads.Set(f.kernel, f.target);
  EXPECT_FALSE(threads.saw_all());
  EXPECT_FALSE(threads.refused()) << "a thread that ended is no refusal";
}

TEST(Threads, AThreadThatRefusesFailsTheSetAndTheOthersAreStillSet) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(3);
  // Only the middle thread refuses; the first and third are still set, giving two moved.
  f.kernel.processes.at(pid).threads[1].refuses = true;
  Threads threads = f.Open(pid);
  Report set = threads.Set(f.kernel, f.target);
  EXPECT_TRUE(threads.refused());
  EXPECT_EQ(kFirst, *f.kernel.MaskOf(pid));
  EXPECT_EQ(2u, set.moved.size());
}

TEST(Threads, ASecondSetListsAgainAndSetsEveryThread) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(2);
  Threads threads = f.Open(pid);
  threads.Set(f.kernel, f.target);
  // Every thread is put back on kAll, so the second set must list again and move both threads.
  for (auto& thread : f.kernel.processes.at(pid).threads) thread.mask = kAll;
  Report again = threads.Set(f.kernel, f.target);
  EXPECT_EQ(Outcome::kMoved, again.outcome);
  EXPECT_TRUE(f.AllOn(pid, kFirst));
  EXPECT_EQ(2u, again.moved.size());
}

TEST(Threads, AProcessGoneListsNothingEvenWhenItsPidIsReused) {
  Fixture f;
  pid_t pid = f.kernel.Spawn(2);
  Threads threads = f.Open(pid);
  threads.Set(f.kernel, f.target);
  EXPECT_TRUE(threads.Alive());
  f.kernel.EndProcess(pid);
  // The new process reuses the pid with three threads; the list opened for the old one must not
  // read them.
  f.kernel.SpawnAs(pid, 3);
  EXPECT_FALSE(threads.Alive());
  EXPECT_EQ(Outcome::kSettled, threads.Look(f.kernel, f.target).outcome);
  EXPECT_EQ(kAll, *f.kernel.MaskOf(pid)) << "the newer process is not the one opened";
}

// A cpuset keeps only its part of the mask: a thread there is where the
// set put it, and is not moved again and again.
TEST(Threads, TakesWhatACpusetKeptOfTheMaskAsSet) {
  Fixture f;
  f.target = Target(0x3);
  pid_t pid = f.kernel.Spawn(1, 0x7);
  // The kernel keeps 0x3 & 0x1 = 0x1 for this thread, not the whole target mask 0x3.
  f.kernel.processes.at(pid).threads[0].cpuset = 0x1;
  Threads threads = f.Open(pid);
  threads.Set(f.kernel, f.target);
  EXPECT_EQ(0x1u, *f.kernel.MaskOf(pid));
  pid_t made = f.kernel.MakeThread(pid, 0x1);
  f.kernel.processes.at(pid).threads.back().cpuset = 0x1;
  Report look = threads.Look(f.kernel, f.target);
  EXPECT_EQ(Outcome::kSettled, look.outcome);
  EXPECT_TRUE(look.moved.empty()) << made;
  // Learnt from what the kernel kept, a thread there is not set again.
  for (Mask kept : look.kept) f.target.Learn(kept);
  f.kernel.MakeThread(pid, 0x1);
  f.kernel.processes.at(pid).threads.back().cpuset = 0x1;
  f.kernel.Forget();
  EXPECT_EQ(Outcome::kSettled, threads.Look(f.kernel, f.target).outcome);
  EXPECT_EQ(0, f.kernel.Count(Op::kSetMask));
}


// A thread other than the first calls execve: it takes the first one's id,
// with its own mask, and every other thread ends (de_thread, fs/exec.c).
TEST(Threads, ALookReadsTheFirstThreadAfterAnotherTookItsIdInAnExec) {
  // One, three and forty threads, so the first thread's id is rechecked whatever the list's size.
  for (int threads : {1, 3, 40}) {
    Fixture f;
    pid_t pid = f.kernel.Spawn(threads);
    Threads set = f.Open(pid);
    set.Set(f.kernel, f.target);
    // A thread made as the set went, on the old mask, execs.
    f.kernel.MakeThread(pid);
    auto& list = f.kernel.processes.at(pid).threads;
    // The exec leaves only the first entry, now carrying the execing thread's old mask kAll.
    list.erase(list.begin() + 1, list.end());
    list[0].mask = kAll;
    EXPECT_EQ(Outcome::kMoved, set.Look(f.kernel, f.target).outcome) << threads;
    EXPECT_EQ(kFirst, *f.kernel.MaskOf(pid)) << threads;
  }
}

}  // namespace
}  // namespace engine
