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
//   been looked at again (Pass::LookAgainAtMakers), it lists the whole of
//   /proc. A process is given its pid before it shows, so one that shows
//   late can have a lower pid than others listed already. None is needed
//   while the machine has made no process or thread since the last
//   confirming look. Once the pid given out last is below the newest one
//   seen at the start, or below what it was at the last confirming look,
//   the numbers have wrapped around, and a pid seen may now be another
//   process's: the look reads every process's mask again.
// - It stops after a confirming look that finds none, or after kMaxLooks
//   looks: a fork bomb must not keep a run going for ever.
#ifndef COREPEN_PLATFORM_LINUX_NEWCOMERS_H
#define COREPEN_PLATFORM_LINUX_NEWCOMERS_H

#include <sys/types.h>

#include <unordered_set>
#include <vector>

#include "pass.h"

namespace engine {

class Newcomers {
 public:
  // `listed`: the processes the walk began with, listed after the pass
  // began.
  Newcomers(const std::vector<pid_t>& listed, long long made_before_listing);

  // The next processes to set: those born during the pass off its mask,
  // found by the looks above; none once there are no more to find.
  std::vector<pid_t> Find(Pass& pass);

 private:
  std::unordered_set<pid_t> seen_;
  pid_t newest_ = 0;     // the highest pid listed so far
  pid_t look_from_ = 0;  // where the next quick look starts
  int looks_ = 0;
  bool quick_ = true;       // the next look is made without settling first
  bool confirmed_ = false;  // a confirming look has found none since the last one found some
  int chases_ = 0;          // quick looks in a row that found some
  long long made_;          // the machine's count of tasks made before the last confirming look
  pid_t cursor_;            // the pid given out last, as read then (at first, newest_)
};

}  // namespace engine

#endif
