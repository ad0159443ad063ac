// Threads the pass moved that may have been in the midst of making a
// process or thread. Such a task copies its creator's mask early in
// copy_process (kernel/fork.c) and shows in /proc only once it is made, so
// it keeps the old mask and shows only after looks made before then. On a
// loaded processor that can take many milliseconds.
#ifndef COREPEN_PLATFORM_LINUX_FORK_WAIT_H
#define COREPEN_PLATFORM_LINUX_FORK_WAIT_H

#include <sys/types.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "budget.h"
#include "kernel.h"

namespace engine {

class ForkWatch {
 public:
  void Add(ThreadId thread, Time at) {
    moved_.push_back(thread);
    latest_ = std::max(latest_, at);
  }
  // The process's threads moved so far were each seen since outside any
  // fork, with no task made after: none is watched.
  void Clear(pid_t process);
  // Whether a thread moved may still be in the midst of a fork, as far as
  // the threads added and not cleared tell.
  bool empty() const { return moved_.empty() && unread_.empty(); }
  // When the last thread added was moved; the epoch once every one added
  // since the pass began is cleared.
  Time latest() const { return latest_; }

  struct Result {
    Activity machine;             // as read last
    std::vector<pid_t> makers;    // processes of threads found in the kernel
    long long watched = 0;        // threads watched one by one until done
  };
  // Waits, within the budget, until none of the threads added since the
  // last wait can still be making a task that copied its old mask, and
  // forgets them. `recent` is the machine's activity read after they were
  // moved. Threads of the processes `makers` names (seen to make threads
  // or processes during the pass) are watched, also at a moment when
  // nothing else runs. With `every_thread` (a task may be in the making
  // that nothing tells of), every thread added since the pass began and
  // not read since is, and the process of one found in the kernel is among
  // the makers it gives back: a thread seen outside the kernel once it was
  // moved makes nothing on the old mask. Without `watch_for_quiet`, the
  // threads added are known to be past any fork they were in the midst of,
  // but for those found in the kernel, which it watches one by one.
  Result Wait(Kernel& kernel, Budget& budget, Activity recent,
              const std::unordered_set<pid_t>& makers, bool every_thread,
              bool watch_for_quiet = true);

 private:
  std::vector<ThreadId> moved_;
  std::vector<ThreadId> unread_;  // added, not read, not of a maker
  Time latest_{};
};

}  // namespace engine

#endif
