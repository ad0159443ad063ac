// Readings of the tasks given pids during a pass. A task gets a pid higher
// than any given out before it (until the numbers wrap around), and gets it
// before it shows; so the masks of the tasks given pids since the last
// reading tell of any made off the mask since, whoever made them. A pid
// with no task is of a task that has ended or is still in the making.
#ifndef COREPEN_PLATFORM_LINUX_NEW_TASKS_H
#define COREPEN_PLATFORM_LINUX_NEW_TASKS_H

#include <sys/types.h>

#include <limits>
#include <vector>

#include "pass.h"

namespace engine {

class NewTasks {
 public:
  // `last_before_listing`: the pid given out last before the walk listed
  // /proc, or -1. The last pids given out before it are read too, for
  // tasks that were in the making as the walk listed their processes; not
  // those no longer given out by now, whose tasks ended before the walk
  // came to any process.
  NewTasks(Kernel& kernel, pid_t last_before_listing);

  // What a reading found off the mask, and the pids given out just before
  // the pass whose tasks showed, newest first, up to a few.
  struct Found {
    std::vector<pid_t> born;    // processes, born off the mask
    std::vector<pid_t> strays;  // processes with a thread made off it
    std::vector<pid_t> shown_before_start;
    bool any_off() const { return !born.empty() || !strays.empty(); }
  };
  // Reads the masks of the tasks given pids since the last reading, and of
  // those that had none then (each at two readings more at most).
  // `coverage` is this reading's: some pid still with no task, or some
  // not read at all, as past a storm of pids.
  struct Reading {
    Coverage coverage;
    Found found;
  };
  Reading Read(const Pass& pass);
  // Reads again the pids that had no task at the last reading.
  Found ReadUnshown(const Pass& pass);
  bool unshown() const { return !unshown_.empty(); }
  // Whether, as the last reading found, no pid was given out since the walk
  // listed /proc, and every one given out just before has its task.
  bool still() const {
    return read_through_ == last_before_listing_ && !skipped_ && unshown_.empty() &&
           before_start_.empty();
  }

  // What the readings since the last time did not cover, and a fresh start
  // for the next: a pid read twice with no task, or one not read; at the
  // first time, also a pid given out just before the pass with no task
  // yet, which may be of a thread made off the mask as the walk set its
  // process, gone or turned into its process's first thread by execve
  // since.
  Coverage TakeCoverage();

  // Where a confirming listing of /proc starts: the lowest pid, from the
  // first of those given out just before the pass, that the readings have
  // not read while its task was there. One read then was looked at.
  pid_t FirstUnread() const;

 private:
  // Whether the task is there; one off the mask goes into `found`.
  bool ReadTask(const Pass& pass, pid_t tid, Found& found);

  pid_t last_before_listing_;
  pid_t first_before_start_;  // the first of the pids given out just before the pass
  pid_t read_through_;        // the pid read last; -1 if none can be read
  // Pids with no task at the last reading, and whether they had none at the
  // one before either: then the next reading is their last.
  struct Unshown {
    pid_t tid;
    bool again;
  };
  std::vector<Unshown> unshown_;
  std::vector<pid_t> before_start_;  // given out just before the pass, still with no task
  Coverage coverage_ = Coverage::kEveryTask;
  bool taken_once_ = false;
  bool skipped_ = false;  // a reading left pids unread, or none could be made
  pid_t given_up_from_ = std::numeric_limits<pid_t>::max();  // the lowest pid read twice with no task
};

}  // namespace engine

#endif
