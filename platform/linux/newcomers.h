// Processes born during a pass that copied the old mask: forked by a parent
// before the pass reached it, or while it was being set. They are missing
// from the listing the walk began with, so when the walk runs out it looks
// at /proc again for processes it has not seen whose first thread is off
// the mask. One on the mask was forked by a parent already set, and so are
// the threads and processes it makes.
//
// The policy:
// - A quick look lists only the pids from just above the newest one seen,
//   where the kernel gives out new ones until the numbers wrap around; it
//   is cheap. After a look that found some, a quick look follows at once
//   (up to kChaseLooks in a row), which catches a chain of processes, each
//   forking the next and ending, before it forks again. A newcomer gone by
//   the time its mask is read may have forked one not yet listed: a quick
//   look from its pid follows.
// - A confirming look makes sure none is left: once every check of the
//   pass's sets is made, no thread moved can still be in the midst of a
//   fork (Pass::WaitForForks), and the processes seen making threads have
//   been looked at again (Pass::LookAgainAtMakers), it lists /proc from
//   the first of the last kBeforeStart pids given out before the pass
//   began, as the readings below read them: a process is given its pid
//   before it shows, so one in the making as the walk listed can show
//   late, with a lower pid than others listed already. Of those and the
//   pids given out since, it lists only from the lowest the readings have
//   not accounted for: one read while there was looked at. None is needed while
//   the machine has made no process or thread since the last confirming
//   look. Once the pid given out last is below the newest one seen at the
//   start, or below what it was at the last confirming look, the numbers
//   have wrapped around, and a pid seen may now be another process's: the
//   look lists the whole of /proc and reads every process's mask again.
// - Before a confirming look's wait for forks, and after it, the tasks
//   given pids since the last such reading (at first, since the pass
//   began) have their masks read: a thread off the mask that shows only
//   now, after its process's checks, was made by a thread set in the midst
//   of making it, and is looked for with the makers (Pass::Stray); a
//   process found off the mask is one born off it (Pass::Born). A pid
//   is given out before its task shows, so one with no task is of a task
//   ended or still in the making. Before the wait it is read again for up
//   to kShowWait, as a task in the making shows within microseconds; one
//   still with no task may be held on a lock by a thread that no check
//   showed making anything, and the wait then reads every thread moved.
//   Such a pid is read at the next two readings too. After the numbers
//   wrap around, the pids from the lowest up are read. The last
//   kBeforeStart pids given out before the pass began are read too, for
//   tasks that were in the making as the walk listed their processes (not
//   those no longer given out as the walk began: their tasks ended before
//   it came to any process); the processes that made the newest
//   kMakersBefore of those there are watched with the makers, as one may
//   have been moved in the midst of making the next, and held there past
//   the end of the run. Past kMostNewPids new pids (a storm of threads), a
//   reading reads none and the wait reads every thread moved.
// - The readings stand in for the checks of processes of one thread set
//   while the machine was making tasks (Pass::Account): after the wait's
//   reading, what they could not account for (a pid with no task, or not
//   read; at the first account, also one of the pids given out just
//   before the pass) has those processes looked at again.
// - It stops after a confirming look that finds none, or after kMaxLooks
//   looks: a fork bomb must not keep a run going for ever.
#ifndef COREPEN_PLATFORM_LINUX_NEWCOMERS_H
#define COREPEN_PLATFORM_LINUX_NEWCOMERS_H

#include <sys/types.h>

#include <limits>
#include <unordered_set>
#include <vector>

#include "pass.h"

namespace engine {

class Newcomers {
 public:
  // `listed`: the processes the walk began with, listed after the pass
  // began; `last_before_listing`: the pid given out last before, or -1.
  Newcomers(Pass& pass, const std::vector<pid_t>& listed, pid_t last_before_listing);

  // The next processes to set: those born during the pass off its mask,
  // found by the looks above; none once there are no more to find.
  std::vector<pid_t> Find(Pass& pass);

 private:
  // Reads the masks of the tasks given pids since the last reading, and
  // again of those that had none then: whether each was there and read.
  Pass::Accounted ReadNewTasks(Pass& pass);
  // Whether the task is there, read.
  bool There(Pass& pass, pid_t tid);
  // Reads the pids with no task again for a little while, until each has
  // one: whether each has.
  Pass::Accounted AwaitMissing(Pass& pass);
  // Where a confirming look lists from: the lowest pid from list_from_ up
  // that the readings have not accounted for.
  pid_t Unaccounted() const;
  // What the readings since the last account could not account for, and a
  // fresh start for the next.
  Pass::Accounted TakeAccount();

  std::unordered_set<pid_t> seen_;
  pid_t newest_ = 0;     // the highest pid listed so far
  pid_t look_from_ = 0;  // where the next quick look starts
  int looks_ = 0;
  bool quick_ = true;       // the next look is made without settling first
  bool confirmed_ = false;  // a confirming look has found none since the last one found some
  int chases_ = 0;          // quick looks in a row that found some
  long long made_;          // the machine's count of tasks made before the last confirming look
  pid_t cursor_;            // the pid given out last, as read then (at first, newest_)
  pid_t list_from_;         // where a confirming look lists from, until the numbers wrap
  pid_t read_up_to_;        // new tasks' masks read up to this pid; -1: none to read
  // Pids with no task at the last reading, and whether they had none at the
  // one before either: then the next reading is their last.
  struct Missing {
    pid_t tid;
    bool again;
  };
  std::vector<Missing> not_there_;
  std::vector<pid_t> just_before_;  // pids given out just before the pass, still given out, with no task yet
  // Pids given out since the last account that the readings could not
  // account for: read twice with no task, or not read.
  Pass::Accounted lost_ = Pass::Accounted::kAll;
  bool accounted_once_ = false;
  bool skipped_ = false;  // a reading left pids unread, or none could be made
  pid_t given_up_from_ = std::numeric_limits<pid_t>::max();  // the lowest pid read twice with no task
};

}  // namespace engine

#endif
