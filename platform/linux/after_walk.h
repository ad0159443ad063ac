// What a run does once the walk has gone through the processes it listed:
// it finds the processes born off the mask during the pass, for the walk
// to hand out, and makes sure no thread it moved can still be making a
// task on the old mask. Why each step is taken: doc/promises.md.
#ifndef COREPEN_PLATFORM_LINUX_AFTER_WALK_H
#define COREPEN_PLATFORM_LINUX_AFTER_WALK_H

#include <sys/types.h>

#include <vector>

#include "new_tasks.h"
#include "newcomers.h"
#include "pass.h"

namespace engine {

class AfterWalk {
 public:
  // `listed`: the processes the walk began with, listed after the pass
  // began; `last_before_listing`: the pid given out last before, or -1.
  AfterWalk(Pass& pass, const std::vector<pid_t>& listed, pid_t last_before_listing);

  // The next processes to set: those born during the pass off its mask.
  // None once there are no more to find.
  std::vector<pid_t> NextProcesses();

 private:
  // Takes in what a reading of new tasks found off the mask, and the tasks
  // it found shown that were given pids just before the pass.
  void Take(const NewTasks::Found& found);
  // Counts the processes that made those tasks among the makers.
  void TakeMakersBeforeStart();
  // Reads again the pids with no task, for a little while, until each has
  // one: whether each has.
  Coverage AwaitUnshown();
  // Whether the pid given out last, read now, is below the one read last
  // (at first, the highest the walk listed): the pids have wrapped around.
  bool WrappedSinceLastListing();
  // Whether the machine has made a task since the last confirming listing.
  bool MadeSince(const Activity& machine) const;

  Pass& pass_;
  Newcomers newcomers_;
  NewTasks new_tasks_;
  int listings_ = 0;
  bool quick_next_ = true;       // the next listing is quick, with no checks or waits first
  int quick_in_a_row_ = 0;       // quick listings in a row that found some
  bool confirmed_ = false;       // a confirming listing found none since the last that found some
  bool wrapped_ = false;         // the pids have wrapped around since the pass began
  pid_t quick_from_;             // where the next quick listing starts
  long long made_before_;        // what the machine had made before the last confirming listing
  pid_t last_pid_at_listing_;    // the pid given out last, as read last (at first, the highest listed)
  std::vector<pid_t> shown_before_start_;  // whose makers are not read yet
};

}  // namespace engine

#endif
