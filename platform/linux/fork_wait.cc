#include "fork_wait.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "policy.h"

namespace engine {
namespace {

struct Watched {
  ThreadId id;
  ThreadState first;
  // Its children when it was first seen still in the kernel at a watch
  // after it had run.
  std::optional<std::vector<pid_t>> children;
  std::optional<unsigned long long> run_time;  // as read last
};

// The makers of the tasks given pids since the watch began: which
// processes have made one since, far cheaper to tell this way than by a
// spawner's list of children. A pid read with no task yet is read again
// once.
class RecentMakers {
 public:
  explicit RecentMakers(pid_t last) : read_through_(last) {}

  // Whether the process has made a task, shown now, since the watch began;
  // nothing if it cannot tell (the pid given out last unknown, the numbers
  // wrapped around, or too many pids given out since the last read).
  std::optional<bool> MadeBy(Kernel& kernel, pid_t pid) {
    pid_t last = kernel.LastPid();
    if (read_through_ < 0 || last < read_through_ ||
        last - read_through_ > policy::kMostPidsPerMakerReading) {
      read_through_ = -1;
      return std::nullopt;
    }
    for (pid_t given = read_through_ + 1; given <= last; given++) unshown_.push_back({given, false});
    read_through_ = last;
    std::erase_if(unshown_, [&](Unshown& task) {
      pid_t maker = kernel.Maker(task.pid);
      if (maker > 0) makers_.push_back(maker);
      return maker > 0 || std::exchange(task.read_before, true);
    });
    return std::ranges::find(makers_, pid) != makers_.end();
  }

 private:
  struct Unshown {
    pid_t pid;
    bool read_before;
  };
  pid_t read_through_;
  std::vector<Unshown> unshown_;
  std::vector<pid_t> makers_;
};

// A thread is past any making it was in the midst of once it is seen
// asleep, gone, outside the kernel, to have spent time outside it since, in
// another system call than at first (a task is made within the call that
// makes it, or on the way out of a call, as io_uring's workers are), or to
// have made a child since: a thread makes one at a time. That is told by
// the makers of the tasks given pids since for the thread of a process of
// one; else by its list of children, long for a spawner and slow to read,
// which is read only once it is seen still in the kernel. Neither is read
// while it has not run since it was read last (schedstat): a thread
// waiting for a processor makes nothing.
bool Done(Kernel& kernel, Watched& thread, RecentMakers& made) {
  ThreadState now = kernel.Thread(thread.id);
  if (!now.may_fork || now.user_time > thread.first.user_time) return true;
  // A thread on a processor at first tells its call at a later read.
  if (!thread.first.syscall) thread.first.syscall = now.syscall;
  if (now.syscall && now.syscall != thread.first.syscall) return true;
  std::optional<unsigned long long> ran = kernel.RunTime(thread.id);
  if (ran && ran == std::exchange(thread.run_time, ran)) return false;
  if (thread.first.threads == 1)
    if (std::optional<bool> since = made.MadeBy(kernel, thread.id.process)) return *since;
  std::vector<pid_t> children = kernel.Children(thread.id);
  if (!thread.children) {
    thread.children = std::move(children);
    return false;
  }
  return std::ranges::any_of(children, [&](pid_t child) {
    return std::ranges::find(*thread.children, child) == thread.children->end();
  });
}

}  // namespace

void ForkWatch::Clear(pid_t process) {
  auto of_process = [process](ThreadId thread) { return thread.process == process; };
  std::erase_if(moved_, of_process);
  std::erase_if(unread_, of_process);
  if (moved_.empty() && unread_.empty()) latest_ = Time{};
}

// The threads of processes seen making tasks are read first: those not in
// the kernel are done, and with every one read and done, so is the wait.
// Then, as most machines have moments when nothing else runs, it watches
// for one for a little while; a thread waiting on a lock in the midst of a
// fork counts neither as running nor as waiting for I/O, so at such a
// moment those still in the kernel are read again.
// Without such a moment it watches them one by one until each is done. A
// thread that only spins outside the kernel shows that it is done late, or
// on a loaded machine never, as its time there is counted by ticks; then
// the bound ends the wait.
ForkWatch::Result ForkWatch::Wait(Kernel& kernel, Budget& budget, Activity recent,
                                  const std::unordered_set<pid_t>& makers, bool every_thread,
                                  bool watch_for_quiet) {
  Result result{recent, {}, 0};
  std::vector<ThreadId> moved = std::exchange(moved_, {});
  if (every_thread) {
    moved.insert(moved.end(), unread_.begin(), unread_.end());
    unread_.clear();
  }
  if (moved.empty()) return result;
  Time began = kernel.Now();
  Time limit = budget.Until(began);
  // Read before the threads, so that a task given its pid after one was
  // first seen counts as made since.
  bool reads = every_thread || std::ranges::any_of(moved, [&](ThreadId thread) {
                 return makers.count(thread.process) > 0;
               });
  RecentMakers made(reads ? kernel.LastPid() : -1);
  std::vector<Watched> watched;
  bool all_read = true;
  for (ThreadId thread : moved) {
    if (!every_thread && !makers.count(thread.process)) {
      unread_.push_back(thread);
      all_read = false;
      continue;
    }
    if (kernel.Now() >= limit) {
      all_read = false;
      continue;
    }
    ThreadState now = kernel.Thread(thread);
    if (!now.may_fork) continue;
    watched.push_back({thread, std::move(now), std::nullopt, std::nullopt});
    result.makers.push_back(thread.process);
  }
  auto quiet = [&](const Activity& machine) {
    return machine.Quiet() && std::ranges::none_of(watched, [&](const Watched& thread) {
             return kernel.Thread(thread.id).waiting;
           });
  };
  bool alone = quiet(result.machine) || (!watch_for_quiet && watched.empty());
  // Every thread moved was read, and none was in the kernel: none is in
  // the midst of a fork now, and what one was making has been counted by
  // a reading taken after them.
  if (!alone && all_read && watched.empty()) {
    result.machine = kernel.Machine();
    alone = true;
  }
  for (Time until = std::min<Time>(began + (watch_for_quiet ? policy::kQuietWatch : Clock::duration{}), limit);
       !alone && kernel.Now() < until;) {
    kernel.SleepUntil(std::min<Time>(kernel.Now() + policy::kQuietPoll, until));
    result.machine = kernel.Machine();
    alone = quiet(result.machine);
  }
  if (!alone) {
    Time deadline = std::min<Time>(kernel.Now() + policy::kThreadWatch, limit);
    result.watched = static_cast<long long>(watched.size());
    for (Clock::duration poll = policy::kFirstThreadPoll; !watched.empty() && kernel.Now() < deadline;
         poll = std::min<Clock::duration>(2 * poll, policy::kLastThreadPoll)) {
      kernel.SleepUntil(std::min<Time>(kernel.Now() + poll, deadline));
      std::erase_if(watched, [&](Watched& thread) {
        return kernel.Now() >= deadline || Done(kernel, thread, made);
      });
    }
    result.machine = kernel.Machine();
  }
  budget.Spend(began, kernel.Now());
  return result;
}

}  // namespace engine
