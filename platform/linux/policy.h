// Every delay and bound of a run on Linux, each named once, with why it is
// what it is. What each step of the run is for: doc/promises.md.
#ifndef COREPEN_PLATFORM_LINUX_POLICY_H
#define COREPEN_PLATFORM_LINUX_POLICY_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace engine::policy {

using namespace std::chrono_literals;

// However loaded the machine, a run waits this long at most, in all: for
// checks to come due, for new tasks to show, for forks in progress to end.
inline constexpr std::chrono::microseconds kWaitBound = 1s;

// Checks. A task being made copies its creator's mask before it shows in
// /proc (copy_process, kernel/fork.c), which takes microseconds on a
// processor of its own: a set is checked this much later.
inline constexpr std::chrono::microseconds kCheckDelay = 250us;
// Checks not due yet may instead read the state of each thread of their
// processes, a few microseconds each, then the machine's activity once:
// none in the kernel, and still nothing made, means none was making a task
// as it was set. So many reads at most, for the checks settled together:
// about what the wait they spare costs.
inline constexpr std::size_t kMostStateReads = 64;
// A run takes the highest normal priority its caller may have at once if
// the machine's load average over the last minute reaches its processors
// or its first reading shows more tasks ready to run than processors (a
// run of normal priority among busy loops loses milliseconds whenever one
// takes its processor back), or once it has gone on this long and a
// reading shows that. A quiet run is over sooner, and does better without
// it (about 0.2 ms less a run); one that has just begun may count its
// caller, back from starting it, among the tasks ready, but no more.
inline constexpr std::chrono::microseconds kPriorityAfter = 2ms;
// A process still leaving the mask at its last check is not confined: one
// that keeps putting itself back must not keep a run going.
inline constexpr int kMostChecks = 64;
// A look that moved a thread looks again at once, to catch a chain of
// threads, each making the next and ending, before it makes more: while
// looks move threads, or a thread moved is still making its next (held on
// a lock, say: the cgroup lock, taken by every write to cgroup.procs, is
// held for a grace period of RCU), for this long and this many looks at
// most.
inline constexpr std::chrono::microseconds kChaseTime = 5ms;
inline constexpr int kMostChaseLooks = 256;
// While a thread it moved is still in the midst of a fork, it looks again
// this soon: the fork needs a processor, maybe the run's own.
inline constexpr std::chrono::microseconds kChasePoll = 10us;
// Each set waiting for its check keeps its task directory open; past this
// many the oldest are made early, within the descriptors a run asks for.
inline constexpr std::size_t kMostChecksWaiting = 256;

// Looks at a process of many threads list only the end of what the last
// look saw, from this many threads before it: enough to find one it knew
// even if some of those have gone.
inline constexpr std::size_t kLookOverlap = 16;

// Listings of /proc for processes born during the pass. A fork bomb must
// not keep a run going: after this many, what it makes is left to a
// second run.
inline constexpr int kMostListings = 64;
// Quick listings, from the newest pid, in a row while each finds some: a
// chain of processes, each forking the next and ending, is caught before
// it forks again. Then a confirming listing.
inline constexpr int kQuickListingsInARow = 8;

// Readings of the tasks given pids during the pass.
// Pids given out just before the pass began may be of tasks still in the
// making as the walk listed /proc: this many are read too.
inline constexpr pid_t kPidsBeforeStart = 32;
// The processes that made the newest this many of those are watched as
// makers: one may have been moved in the midst of making the next.
inline constexpr std::size_t kMakersBeforeStart = 8;
// A machine that gives out more pids than this between two readings is
// making a storm of threads: a reading reads none, and the wait for forks
// reads every thread moved instead.
inline constexpr pid_t kMostPidsPerReading = 1024;
// A task in the making shows within microseconds unless something holds
// it: a pid with no task is read again for this long, first this soon and
// then at doubling intervals, before every moved thread is read instead.
inline constexpr std::chrono::microseconds kShowWait = 150us;
inline constexpr std::chrono::microseconds kFirstShowPoll = 20us;

// The wait for forks in progress. It watches this long, this often, for a
// moment when nothing but the run is running: a fork that has a processor
// ends well within it.
inline constexpr std::chrono::microseconds kQuietWatch = 500us;
inline constexpr std::chrono::microseconds kQuietPoll = 20us;
// Without one, it watches threads one by one for this long at most, first
// this soon and then at doubling intervals up to the last: a thread
// starved of processor time was seen to need more than 100 ms.
inline constexpr std::chrono::microseconds kThreadWatch = 1s;
inline constexpr std::chrono::microseconds kFirstThreadPoll = 200us;
inline constexpr std::chrono::microseconds kLastThreadPoll = 5ms;
// Whether a watched thread of a process of one has made its child is told
// by the makers of the pids given out since, up to this many between two
// reads of it; past that, by its list of children.
inline constexpr pid_t kMostPidsPerMakerReading = 16;

// Descriptors: the three standard streams, /proc, a process's task
// directory and a file read make the fewest a run can work with; with
// more, the checks waiting keep theirs open.
inline constexpr long kFewestDescriptors = 6;
inline constexpr long kWantedDescriptors = 300;
static_assert(kWantedDescriptors > kMostChecksWaiting + kFewestDescriptors);

}  // namespace engine::policy

#endif
