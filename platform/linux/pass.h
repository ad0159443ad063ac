// A system-wide pass: the processes it has opened, the sets made of them,
// the checks still to be made of each set, the threads moved that a fork
// in progress may follow, the processes seen making tasks, and the run's
// budget of waiting. The service that starts a pass calls Begin, the one
// that ends it Finish; what a run does once the walk is over is
// after_walk.h's.
#ifndef COREPEN_PLATFORM_LINUX_PASS_H
#define COREPEN_PLATFORM_LINUX_PASS_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "budget.h"
#include "fork_wait.h"
#include "kernel.h"
#include "threads.h"

namespace engine {

// A process the pass holds, as the walk names it: the pass tells whether
// it still holds that very process.
struct ProcessRef {
  pid_t pid;
  std::uint64_t serial;
};

// What the readings of the tasks given pids since the last time covered:
// every such task, read; some pid with no task (one ended, or still in the
// making); or some pids not read at all. Each is worse than the one before.
enum class Coverage { kEveryTask, kSomeUnshown, kSomeUnread };

class Pass {
 public:
  explicit Pass(Kernel& kernel);
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Reads the machine's count of tasks made, and starts the budget.
  void Begin();
  // Makes every check still to be made, those left to readings of new
  // tasks that never came included, and lets go of every process but
  // those adopted.
  void Finish();

  // The walk comes to this process, and reads its entries from its
  // threads: the process is opened unless the pass has it already, and the
  // first part of its list read. Nothing if it is gone or has no thread.
  std::optional<ProcessRef> Visit(pid_t pid);
  // The threads of the process the walk named, if the pass still holds it.
  Threads* Find(ProcessRef process);
  // The process the walk is at, or 0.
  pid_t walk_at() const { return walk_at_; }
  // Whether the pass has, or can open, the process for a set.
  bool Open(pid_t pid);

  // Puts every thread of the process on the mask, also those that appear
  // meanwhile; false if any could not be. The kernel refuses an empty mask,
  // so that changes nothing. A set repeated in the same pass with the same
  // mask gives the first one's outcome: its threads are all on the mask,
  // and so is every thread they make. The checks that catch threads made
  // meanwhile are made as the pass goes, and all made by Settle.
  bool Set(pid_t pid, Mask mask);
  // Whether every set of the process made in this pass held.
  bool Succeeded(pid_t pid);

  // A process opened outside the pass, set through it and given back.
  void Adopt(Threads threads);
  std::optional<Threads> Release(pid_t pid);

  // Makes every check still to be made.
  void Settle();

  // From now on, the check of a process of one thread set while the
  // machine was making tasks looks at nothing: a thread made off the mask
  // during such a set has a pid of its own, which the readings of new
  // tasks read. What they could not cover, LookAgainAfterReadings makes
  // good.
  void LeaveChecksToReadings() { checks_left_to_readings_ = true; }
  // The processes whose checks were left to readings that did not cover
  // every new task: with some pid unshown, those whose first thread is off
  // the mask (as after a thread made off it called execve); with some pid
  // unread, every one. kMoved if a look moved a thread, kUnsure if one
  // ended as it looked.
  Outcome LookAgainAfterReadings(Coverage coverage);

  // A process that may be making tasks: its threads are watched at the
  // waits for forks, and it is looked at again with the makers.
  void AddMaker(pid_t pid);
  // Looks again at the processes seen making threads or processes during
  // the pass, for threads made since their last look: kMoved if it moved
  // any, kUnsure if a thread ended as it looked.
  Outcome LookAgainAtMakers();
  // Waits, within the budget, until no thread moved since the last wait
  // can still be making a process or thread that copied its old mask; the
  // machine's activity read after. `every_thread`: a task is in the making,
  // or has ended, that no reading tells of, so every thread moved is read;
  // so it is once a reading has shown a task waiting for a processor.
  // `still`: no task has been made in the caller's view since the walk
  // listed /proc, and every one in the making then has shown.
  Activity WaitForForks(bool every_thread, bool still = false);
  // Whether a thread moved, other than the caller's, may still be in the
  // midst of a fork: not every one was seen outside the kernel since.
  bool MayBeForking() const { return !forks_.empty(); }

  // Sleeps until `until`, or for as long as the budget lasts.
  void Sleep(Time until);

  // The machine's activity, read after the last thread was moved, or
  // after the last call of ReadActivityAfterNow.
  const Activity& ActivityAfterLastMove();
  // Whatever the machine makes from now on, the next reading of its
  // activity is to come after.
  void ReadActivityAfterNow() { latest_ = ++events_; }

  // Where a process's first thread is against the mask of the pass's
  // sets: on it (also before any set), off it, or gone.
  enum class Place { kOn, kOff, kGone };
  Place PlaceOf(pid_t pid) const;

  // The machine's count of tasks made when the pass began, or -1.
  long long made_at_start() const { return made_at_start_; }
  const Budget& budget() const { return budget_; }
  Kernel& kernel() const { return kernel_; }

 private:
  struct Entry {
    explicit Entry(Threads t, std::uint64_t s) : threads(std::move(t)), serial(s) {}
    Threads threads;
    std::uint64_t serial;
    std::optional<Mask> set_to;  // the mask of its set in this pass
    bool succeeded = false;
    bool adopted = false;
    // Its place in the schedule of checks.
    bool queued = false;
    int checks = 0;
    std::uint64_t set_event = 0;
    Time due{};
    // No thread of it was in the kernel after its set, and the machine
    // had made nothing after that was read.
    bool still = false;
  };

  std::unique_ptr<ThreadList> OpenThreads(pid_t pid);
  Entry* FindEntry(pid_t pid);
  Entry& Hold(pid_t pid, std::unique_ptr<ThreadList> list);
  void Enqueue(pid_t pid, Entry& entry, Time due);
  // Looks at the process again, opened anew if the pass let it go.
  Report LookAgain(pid_t pid);
  // Follows a look with more while threads it moved may be making more
  // off the mask; gives the first one's outcome.
  Outcome Chase(pid_t pid, const Report& first);
  void FindStill();
  bool NoneInTheKernel(pid_t pid, const std::vector<pid_t>& threads);
  void CheckOldest();
  Outcome Check(Entry& entry);
  // Takes in what a set or look of the process found.
  Outcome Apply(pid_t pid, const Report& report);
  void Drop(pid_t pid);
  // The machine's activity as read after `event` and no earlier than
  // `at_least`: read again unless the last reading was.
  const Activity& Reading(std::uint64_t event, Time at_least = Time::min());
  // The highest normal priority for the rest of the run, once; `tasks`
  // ready to run, now or on average, for the note.
  void TakePriority(long long tasks);

  Kernel& kernel_;
  Budget budget_;
  std::unordered_map<pid_t, Entry> entries_;
  std::uint64_t next_serial_ = 0;
  std::deque<pid_t> queue_;  // checks to make, oldest first
  pid_t walk_at_ = 0;
  std::optional<Target> target_;
  ForkWatch forks_;
  // Processes seen making threads or processes during the pass, and those
  // born during it off its mask.
  std::unordered_set<pid_t> makers_;
  // Processes whose checks were settled with no look while the machine
  // had made nothing and nothing ran, and those left to the readings.
  std::vector<pid_t> settled_unlooked_;
  std::vector<pid_t> left_to_readings_;
  bool checks_left_to_readings_ = false;
  Time began_{};
  bool priority_taken_ = false;
  bool crowded_ = false;  // a reading showed a task waiting for a processor
  // Checks made since the last Settle, as it notes them: settled with no
  // look as nothing was made or ran, left to readings, and those that
  // looked, of which some moved a thread or were unsure.
  struct {
    long long quiet = 0, left = 0, looked = 0, followed = 0;
  } checks_;
  // Sets and moves so far, counted to tell what a reading came after.
  std::uint64_t events_ = 0;
  std::uint64_t latest_ = 0;  // the last move, or ReadActivityAfterNow
  long long made_at_start_ = -1;
  // The machine's activity, as read last, when, and after which event.
  Activity reading_;
  Time reading_at_ = Time::min();
  std::uint64_t reading_event_ = 0;
};

}  // namespace engine

#endif
