#include "fork_wait.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace engine {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// How long it watches for a moment when nothing else runs, and how often:
// a fork that has a processor ends well within that.
constexpr auto kIdleWatch = microseconds(500);
constexpr auto kIdlePoll = microseconds(20);
// How long it watches threads one by one at most, and how often: a thread
// starved of processor time was seen to need more than 100 ms.
constexpr auto kThreadWatch = std::chrono::seconds(1);
constexpr auto kFirstThreadPoll = microseconds(200);
constexpr auto kLastThreadPoll = milliseconds(5);

// Nothing is running or waiting for I/O but the caller (nr_running,
// kernel/sched/core.c, counts the tasks running or ready on every
// processor).
bool Alone(const Activity& machine) { return machine.running == 1 && machine.blocked == 0; }

struct Watched {
  pid_t pid, tid;
  ThreadState first;
  // Its children when it was first seen still in the kernel at a watch
  // after it had run.
  std::optional<std::vector<pid_t>> children;
  std::optional<unsigned long long> run_time;  // as read last
};

// A thread is past any making it was in the midst of once it is seen
// asleep, gone, outside the kernel, to have spent time outside it since, in
// another system call than at first (a task is made within the call that
// makes it, or on the way out of a call, as io_uring's workers are), or to
// have made a child since: a thread makes one at a time. Its list of
// children, long for a spawner and slow to read, is read only once it is
// seen still in the kernel, and not while it has not run since it was
// read last (schedstat): a thread waiting for a processor makes nothing.
bool Done(Kernel& kernel, Watched& thread) {
  ThreadState now = kernel.Thread(thread.pid, thread.tid);
  if (!now.may_fork || now.user_time > thread.first.user_time) return true;
  // A thread on a processor at first tells its call at a later read.
  if (!thread.first.syscall) thread.first.syscall = now.syscall;
  if (now.syscall && now.syscall != thread.first.syscall) return true;
  std::optional<unsigned long long> ran = kernel.RunTime(thread.pid, thread.tid);
  if (ran && ran == std::exchange(thread.run_time, ran)) return false;
  std::vector<pid_t> children = kernel.Children(thread.pid, thread.tid);
  if (!thread.children) {
    thread.children = std::move(children);
    return false;
  }
  return std::ranges::any_of(children, [&](pid_t child) {
    return std::ranges::find(*thread.children, child) == thread.children->end();
  });
}

}  // namespace

// The threads of processes seen making tasks are read first: those not in
// the kernel are done. Then, as most machines have moments when nothing
// else runs, it watches for one for a little while; a thread waiting on a
// lock in the midst of a fork counts neither as running nor as waiting for
// I/O, so at such a moment those still in the kernel are read again.
// Without such a moment it watches them one by one until each is done. A
// thread that only spins outside the kernel shows that it is done late, or
// on a loaded machine never, as its time there is counted by ticks; then
// the bound ends the wait.
Activity ForkWatch::Wait(Kernel& kernel, Budget& budget, Activity recent,
                         std::unordered_set<pid_t>& making, bool every_thread) {
  std::vector<std::pair<pid_t, pid_t>> moved = std::exchange(moved_, {});
  if (every_thread) {
    moved.insert(moved.end(), unread_.begin(), unread_.end());
    unread_.clear();
  }
  if (moved.empty()) return recent;
  Time began = kernel.Now();
  Time limit = budget.Until(began);
  std::vector<Watched> watched;
  for (auto [pid, tid] : moved) {
    if (!every_thread && !making.count(pid)) {
      unread_.emplace_back(pid, tid);
      continue;
    }
    if (kernel.Now() >= limit) continue;
    ThreadState now = kernel.Thread(pid, tid);
    if (!now.may_fork) continue;
    watched.push_back({pid, tid, std::move(now), std::nullopt, std::nullopt});
    making.insert(pid);
  }
  auto quiet = [&](const Activity& machine) {
    return Alone(machine) && std::ranges::none_of(watched, [&](const Watched& thread) {
             return kernel.Thread(thread.pid, thread.tid).waiting;
           });
  };
  Activity machine = recent;
  bool alone = quiet(machine);
  for (Time until = std::min<Time>(began + kIdleWatch, limit); !alone && kernel.Now() < until;) {
    kernel.SleepUntil(std::min<Time>(kernel.Now() + kIdlePoll, until));
    machine = kernel.Machine();
    alone = quiet(machine);
  }
  if (!alone) {
    Time deadline = std::min<Time>(kernel.Now() + kThreadWatch, limit);
    for (Clock::duration poll = kFirstThreadPoll; !watched.empty() && kernel.Now() < deadline;
         poll = std::min<Clock::duration>(2 * poll, kLastThreadPoll)) {
      kernel.SleepUntil(std::min<Time>(kernel.Now() + poll, deadline));
      std::erase_if(watched, [&](Watched& thread) {
        return kernel.Now() >= deadline || Done(kernel, thread);
      });
    }
    machine = kernel.Machine();
  }
  budget.Spend(began, kernel.Now());
  return machine;
}

}  // namespace engine
