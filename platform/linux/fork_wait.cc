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
// The most new pids whose parents are read between two reads of a watched
// thread; past that, its list of children tells instead.
constexpr pid_t kMostNewPids = 16;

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

// The parents of the tasks given pids since the watch began: which
// processes have made one since, far cheaper to tell this way than by a
// spawner's list of children. A pid read with no task yet is read again
// once.
class NewTasks {
 public:
  explicit NewTasks(pid_t last) : read_up_to_(last) {}

  // Whether the process has made a task, shown now, since the watch began;
  // nothing if it cannot tell (the pid given out last unknown, the numbers
  // wrapped around, or too many pids given out since the last read).
  std::optional<bool> MadeBy(Kernel& kernel, pid_t pid) {
    pid_t last = kernel.LastPid();
    if (read_up_to_ < 0 || last < read_up_to_ || last - read_up_to_ > kMostNewPids) {
      read_up_to_ = -1;
      return std::nullopt;
    }
    for (pid_t given = read_up_to_ + 1; given <= last; given++) unshown_.push_back({given, false});
    read_up_to_ = last;
    std::erase_if(unshown_, [&](Unshown& task) {
      pid_t parent = kernel.Parent(task.pid);
      if (parent > 0) parents_.push_back(parent);
      return parent > 0 || std::exchange(task.read_before, true);
    });
    return std::ranges::find(parents_, pid) != parents_.end();
  }

 private:
  struct Unshown {
    pid_t pid;
    bool read_before;
  };
  pid_t read_up_to_;
  std::vector<Unshown> unshown_;
  std::vector<pid_t> parents_;
};

// A thread is past any making it was in the midst of once it is seen
// asleep, gone, outside the kernel, to have spent time outside it since, in
// another system call than at first (a task is made within the call that
// makes it, or on the way out of a call, as io_uring's workers are), or to
// have made a child since: a thread makes one at a time. That is told by
// the parents of the tasks given pids since for the thread of a process of
// one; else by its list of children, long for a spawner and slow to read,
// which is read only once it is seen still in the kernel. Neither is read
// while it has not run since it was read last (schedstat): a thread
// waiting for a processor makes nothing.
bool Done(Kernel& kernel, Watched& thread, NewTasks& made) {
  ThreadState now = kernel.Thread(thread.pid, thread.tid);
  if (!now.may_fork || now.user_time > thread.first.user_time) return true;
  // A thread on a processor at first tells its call at a later read.
  if (!thread.first.syscall) thread.first.syscall = now.syscall;
  if (now.syscall && now.syscall != thread.first.syscall) return true;
  std::optional<unsigned long long> ran = kernel.RunTime(thread.pid, thread.tid);
  if (ran && ran == std::exchange(thread.run_time, ran)) return false;
  if (thread.first.threads == 1)
    if (std::optional<bool> since = made.MadeBy(kernel, thread.pid)) return *since;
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
  // Read before the threads, so that a task given its pid after one was
  // first seen counts as made since.
  bool reads = every_thread || std::ranges::any_of(moved, [&](const auto& thread) {
                 return making.count(thread.first) > 0;
               });
  NewTasks made(reads ? kernel.LastPid() : -1);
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
        return kernel.Now() >= deadline || Done(kernel, thread, made);
      });
    }
    machine = kernel.Machine();
  }
  budget.Spend(began, kernel.Now());
  return machine;
}

}  // namespace engine
