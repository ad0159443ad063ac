// A system-wide pass: the processes it has opened, the sets made of them,
// the checks still to be made of each set, the threads moved that a fork
// in progress may follow, and the run's budget. The service that starts a
// pass calls Begin, the one that ends it Finish.
#ifndef COREPEN_PLATFORM_LINUX_PASS_H
#define COREPEN_PLATFORM_LINUX_PASS_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "budget.h"
#include "fork_wait.h"
#include "kernel.h"
#include "threads.h"

namespace engine {

class Pass {
 public:
  explicit Pass(Kernel& kernel);
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Reads the machine's count of tasks made, and starts the budget.
  void Begin();
  // Makes every check still to be made, also those no account made good,
  // and lets go of every process but those adopted.
  void Finish();

  // The walk comes to this process, and reads its entries from the
  // threads given back: the process is opened unless the pass has it
  // already. Null if it is gone or has no thread.
  Threads* Visit(pid_t pid);
  // Whether the pass has, or can open, the process for a set.
  bool Open(pid_t pid);

  // Puts every thread of the process on the mask, also those that appear
  // meanwhile; false if any could not be. The kernel refuses an empty mask,
  // so that changes nothing. A set repeated in the same pass with the same
  // mask gives the first one's outcome: its threads are all on the mask,
  // and so is every thread they make. The checks that catch threads made
  // meanwhile are made as the pass goes, and all made by Settle.
  bool Set(pid_t pid, Mask mask);

  // A process opened outside the pass, set through it and given back.
  void Adopt(Threads threads);
  std::optional<Threads> Release(pid_t pid);

  // Makes every check still to be made.
  void Settle();

  // What the readings of the tasks given pids since the last account (at
  // first, since the pass began) found: every one there and read, some
  // pid with no task (one ended, or still in the making), or some not read;
  // each worse than the one before.
  enum class Accounted { kAll, kSomeMissing, kNone };
  // Makes good the checks left to those readings: the processes of one
  // thread set while the machine was making tasks are not looked at again
  // at their checks, as a thread made off the mask during such a set has a
  // pid of its own, which the readings read. With some pid missing, a
  // process whose first thread is off the mask (as after a thread made off
  // it called execve) is looked at again; with some pid not read, every
  // one is. kMoved if a look moved a thread, kUnsure if one ended as it
  // looked.
  Outcome Account(Accounted accounted);
  // The caller reads the tasks given pids during the pass, and gives an
  // account of them: from now on, checks may be left to it.
  void ReadingsWillAccount() { accounts_ = true; }
  // A process born during the pass off its mask, found by the newcomer
  // search: it and its parent may go on making processes.
  void Born(pid_t pid);
  // The parent of this task's process, which made it, may go on making
  // processes: it is watched and looked at again with the makers.
  void WatchMakerOf(pid_t tid);
  // A process with a thread off its mask that its checks did not find, as
  // one made after them: it is looked at again with the makers.
  void Stray(pid_t pid) { makers_.insert(pid); }
  // Looks again at the processes seen making threads or processes during
  // the pass, for threads made since their last check: kMoved if it moved
  // any, kUnsure if a thread ended as it looked.
  Outcome LookAgainAtMakers();
  // Waits, within the budget, until no thread moved since the last wait
  // can still be making a process or thread that copied its old mask; the
  // machine's activity read after. `unaccounted`: a task is in the making,
  // or has ended, that no reading tells of, so every thread moved is read.
  Activity WaitForForks(bool unaccounted);

  // Sleeps until `until`, or for as long as the budget lasts.
  void Sleep(Time until);

  // The machine's activity, read after the last thread was moved or the
  // last Mark.
  Activity Recent();
  void Mark();
  // Whether every set of the process made in this pass held.
  bool Succeeded(pid_t pid);
  // The process the walk is at, or 0.
  pid_t walk_at() const { return walk_at_; }

  // Where a process's first thread is against the mask of the pass's
  // sets: on it (also before any set), off it, or gone.
  enum class Place { kOn, kOff, kGone };
  Place PlaceOf(pid_t pid);

  // The machine's count of tasks made when the pass began, or -1.
  long long made_at_start() const { return made_at_start_; }
  const Budget& budget() const { return budget_; }
  Kernel& kernel() { return kernel_; }

 private:
  struct Entry {
    explicit Entry(Threads t) : threads(std::move(t)) {}
    Threads threads;
    std::optional<Mask> set_to;  // the mask of its set in this pass
    bool succeeded = false;
    bool adopted = false;
    // Its place in the schedule of checks.
    bool queued = false;
    int checks = 0;
    std::uint64_t set_event = 0;
    Time due{};
  };

  std::unique_ptr<ThreadList> OpenThreads(pid_t pid);
  Entry* Find(pid_t pid);
  void Enqueue(pid_t pid, Entry& entry, Time due);
  // Looks at the process again, opened anew if the pass let it go.
  Outcome LookAgain(pid_t pid);
  void CheckOldest();
  Outcome Check(Entry& entry);
  void NoteMoved(pid_t pid);
  void Drop(pid_t pid);
  // The machine's activity as read after `event` and no earlier than
  // `at_least`: read again unless the last reading was.
  const Activity& Reading(std::uint64_t event, Time at_least = Time::min());

  Kernel& kernel_;
  Budget budget_;
  std::unordered_map<pid_t, Entry> entries_;
  std::deque<pid_t> queue_;  // checks to make, oldest first
  pid_t walk_at_ = 0;
  std::optional<Target> target_;
  ForkWatch forks_;
  // Processes seen making threads or processes during the pass, and those
  // born during it off its mask.
  std::unordered_set<pid_t> makers_;
  // Processes whose checks were settled without a look as nothing had been
  // made, and those left to an account.
  std::vector<pid_t> unlooked_;
  std::vector<pid_t> unaccounted_;
  bool accounts_ = false;
  std::vector<pid_t> moved_;  // scratch: threads the last set or look moved
  // Sets and moves so far, counted to tell what a reading came after.
  std::uint64_t events_ = 0;
  std::uint64_t latest_ = 0;  // the last move, or Mark
  long long made_at_start_ = -1;
  // The machine's activity, as read last, when, and after which event.
  Activity reading_;
  Time reading_at_ = Time::min();
  std::uint64_t reading_event_ = 0;
};

}  // namespace engine

#endif
