// What the Linux layer's pass asks of the kernel, as one small interface.
// The real kernel answers from /proc and sched_setaffinity (proc_kernel.h);
// tests script one, with a clock of its own (scripted_kernel.h).
#ifndef COREPEN_PLATFORM_LINUX_KERNEL_H
#define COREPEN_PLATFORM_LINUX_KERNEL_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "decision.h"

namespace engine {

// Bit n: processor n, for processors 0 to 63.
using Mask = std::uint64_t;
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// A thread, named with the process it belongs to: /proc reaches a thread's
// own files below its process's directory.
struct ThreadId {
  pid_t process;
  pid_t thread;
  bool operator==(const ThreadId&) const = default;
};

enum class Listed { kOk, kGone, kNoMemory };

// A process's threads, as its task directory lists them: in the order they
// were made, read a part at a time. It names the process it was opened for,
// and lists nothing once that process is gone, even if its pid is reused.
// A listing stops early where the thread it has just listed ends under it
// (next_tid, fs/proc/base.c).
class ThreadList {
 public:
  virtual ~ThreadList() = default;
  // Appends the next part of the list to `ids`; `complete` once the list
  // has reached its end.
  virtual Listed ReadMore(std::vector<pid_t>& ids, bool& complete) = 0;
  // The threads listed now, all but the first `skip`, into `ids`.
  virtual Listed ListFrom(std::size_t skip, std::vector<pid_t>& ids) = 0;
  // How many threads the process has now; -1 if it cannot tell.
  virtual long Count() = 0;
};

enum class Opened { kOk, kGone, kNoDescriptors };

enum class SetResult { kOk, kGone, kRefused };

// What the machine is doing; -1 where it cannot be read.
struct Activity {
  // The whole machine's tasks, in the caller's PID namespace or not.
  long long made = -1;        // processes and threads made since boot
  long long running = -1;     // running or ready to run
  long long blocked = -1;     // waiting for I/O
  long long processors = -1;  // online
  // Tasks running or ready, on average over the last minute; -1 where the
  // kernel does not tell, or the reading was not the first.
  double load_average = -1;

  // Nothing but the caller runs or waits for I/O, so no task is in the
  // midst of making another, but one held on a lock (nr_running,
  // kernel/sched/core.c, counts the tasks running or ready on every
  // processor).
  bool Quiet() const { return running == 1 && blocked == 0; }
  // More tasks running or ready than processors: one waits for a processor.
  bool Crowded() const { return processors > 0 && running > processors; }
};

// What a thread is doing, as far as it tells whether it may be in the
// midst of making a process or thread.
struct ThreadState {
  bool gone = true;
  bool may_fork = false;             // running, or waiting uninterruptibly, in the kernel
  bool waiting = false;              // waiting uninterruptibly
  unsigned long long user_time = 0;  // ticks spent outside the kernel
  long threads = 0;                  // of its process; 0 if the kernel does not tell
  // The system call it is in, -1 for none, if the kernel tells (it does not
  // of a thread on a processor).
  std::optional<long> syscall;
  // In a call that makes tasks (clone, clone3, fork, vfork), as far as
  // the kernel tells.
  bool forking = false;
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  virtual pid_t Self() = 0;
  // The processors the machine offers the caller's processes.
  virtual Mask Offered() = 0;
  // The pids in /proc from `first` up, in increasing order, into `pids`.
  virtual Listed ListProcesses(pid_t first, std::vector<pid_t>& pids) = 0;
  // The process's threads; null, with `why`, if the process is gone or the
  // caller is out of descriptors.
  virtual std::unique_ptr<ThreadList> OpenThreads(pid_t pid, Opened& why) = 0;
  // A thread's mask, or nothing once it is gone.
  virtual std::optional<Mask> GetMask(pid_t tid) = 0;
  virtual SetResult SetMask(pid_t tid, Mask mask) = 0;
  virtual Activity Machine() = 0;
  // The pid given out last in this pid namespace, or -1.
  virtual pid_t LastPid() = 0;
  // Whether the pid is given out now: to a task, or to one still in the
  // making, which has its pid before it shows (alloc_pid, kernel/pid.c).
  // True if it cannot tell.
  virtual bool Given(pid_t pid) = 0;
  virtual ThreadState Thread(ThreadId thread) = 0;
  // The processes the thread has made that live.
  virtual std::vector<pid_t> Children(ThreadId thread) = 0;
  // The nanoseconds the thread has run on a processor, if the kernel tells.
  virtual std::optional<unsigned long long> RunTime(ThreadId thread) = 0;
  // The process a thread belongs to, or 0 once it is gone.
  virtual pid_t Owner(pid_t tid) = 0;
  // The process that made a task: a process's first thread was made by its
  // parent, any other thread by its own process (the parent of a thread,
  // as /proc gives it, is its process's: proc_pid_status,
  // fs/proc/array.c); 0 once it is gone.
  virtual pid_t Maker(pid_t task) = 0;
  virtual Time Now() = 0;
  virtual void SleepUntil(Time until) = 0;
  // From now on the caller runs at the highest normal priority it may
  // have, and gets its share of a loaded machine's processor time.
  virtual void TakePriority() = 0;
  // A decision of the run, as it is made: kept by the tests' kernel,
  // written out by the build that explains a run, dropped otherwise.
  virtual void Note(const Decision& decision) = 0;
};

}  // namespace engine

#endif
