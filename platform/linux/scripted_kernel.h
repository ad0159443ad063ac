// A kernel for the pass's tests: processes and threads held as plain
// values, a clock that moves only when the pass sleeps, and hooks through
// which a test makes things happen while the pass works. It keeps a record
// of every call it was asked, and of every decision noted.
#ifndef COREPEN_PLATFORM_LINUX_SCRIPTED_KERNEL_H
#define COREPEN_PLATFORM_LINUX_SCRIPTED_KERNEL_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <optional>
#include <vector>

#include "kernel.h"

namespace engine {

class ScriptedKernel final : public Kernel {
 public:
  // A call, with the numbers it was asked with (pids, thread ids, masks).
  enum class Op {
    kListProcesses, kOpenThreads, kReadMore, kListFrom, kCount, kGetMask, kSetMask,
    kMachine, kLastPid, kGiven, kThread, kChildren, kRunTime, kMaker, kOwner, kSleepUntil,
    kTakePriority
  };
  struct Call {
    Op op;
    long long first = 0;
    long long second = 0;
  };

  // What a thread is doing: asleep, running outside the kernel, or in the
  // kernel running, waiting on a lock, or waiting for I/O.
  enum class Doing { kAsleep, kUser, kKernel, kLock, kIo };

  struct Task {
    Task(pid_t id, Mask on) : tid(id), mask(on) {}
    pid_t tid;
    Mask mask;
    Doing doing = Doing::kAsleep;
    unsigned long long user_time = 0;
    unsigned long long run_time = 0;  // in nanoseconds, in or outside the kernel
    std::vector<pid_t> children;
    Mask cpuset = ~Mask{0};  // what its cpuset lets it run on
    bool refuses = false;    // a set of it is refused, as for want of rights
    std::optional<long> syscall;  // the system call it is in, as the kernel tells
    bool forking = false;         // in a call that makes tasks, as the kernel tells
  };
  struct Process {
    std::vector<Task> threads;  // in the order they were made
    unsigned serial = 0;          // which process has this pid
    pid_t parent = 0;
  };

  explicit ScriptedKernel(Mask everything = 0x3);
  int processors = 2;

  // A process of `threads` threads on `mask` (every processor by default),
  // made now; its pid, which is also its first thread's id.
  pid_t Spawn(int threads = 1, std::optional<Mask> mask = std::nullopt);
  // The same under a pid chosen by the test, as a pid reused.
  pid_t SpawnAs(pid_t pid, int threads = 1, std::optional<Mask> mask = std::nullopt);
  // A process of one thread made now by `parent`, on `mask` (every
  // processor by default, as copied from a parent not set yet); its pid.
  pid_t Fork(pid_t parent, std::optional<Mask> mask = std::nullopt);
  // A pid given out now to a task still in the making.
  pid_t Reserve();
  // A pid given out now to a task that has ended since.
  pid_t MadeAndEnded();
  // A thread made now in the process, after the others, under a new id or
  // one given out before; its id.
  pid_t MakeThread(pid_t pid, std::optional<Mask> mask = std::nullopt, pid_t given = 0);
  void EndThread(pid_t tid);
  void EndProcess(pid_t pid);
  Task* FindThread(pid_t tid);
  Process* FindProcess(pid_t pid);
  std::optional<Mask> MaskOf(pid_t tid);

  // The thread `holder` of the process is held on a lock in the midst of
  // making a thread, which shows, with the mask it had, at `when`;
  // `made_as` is then its id.
  void HoldWhileMaking(pid_t pid, pid_t holder, std::chrono::microseconds when, pid_t& made_as);

  // Runs `action` once the clock reaches `when` (counted from the start).
  void At(std::chrono::microseconds when, std::function<void()> action);
  // Time since the start.
  std::chrono::microseconds Elapsed() const;

  // The calls asked for so far of this kind; with `first`, only those
  // asked with it first.
  int Count(Op op) const;
  int Count(Op op, long long first) const;
  int Count(Op op, long long first, long long second) const;
  // The decisions noted so far, of this step.
  std::vector<Decision> Noted(Step step) const;
  // Forgets the calls and decisions so far.
  void Forget();
  // Every call and decision, a line each, for a failing test to show.
  std::string Log() const;

  // Hooks, run as the pass asks; a test may change anything in them.
  std::function<void(pid_t tid)> before_set;
  std::function<void(pid_t tid, Mask mask)> after_set;
  std::function<void(pid_t first)> before_listing;
  std::function<void()> before_machine;
  std::function<void(pid_t tid)> before_get_mask;
  std::function<void(pid_t tid)> before_thread_read;
  // Runs as a task directory's listing has listed `tid`: a thread that
  // ends here cuts the listing short, as in the kernel (next_tid,
  // fs/proc/base.c).
  std::function<void(pid_t process, pid_t tid)> while_listing;

  std::vector<Call> calls;
  std::vector<Decision> decisions;
  // The most thread lists that may be open at once.
  int descriptors = 1 << 20;
  // Threads listed per read of a thread list.
  std::size_t part = 1 << 20;
  pid_t self = 1;

  // The kernel itself.
  pid_t Self() override { return self; }
  Mask Offered() override { return everything_; }
  Listed ListProcesses(pid_t first, std::vector<pid_t>& pids) override;
  std::unique_ptr<ThreadList> OpenThreads(pid_t pid, Opened& why) override;
  std::optional<Mask> GetMask(pid_t tid) override;
  SetResult SetMask(pid_t tid, Mask mask) override;
  Activity Machine() override;
  pid_t LastPid() override;
  bool Given(pid_t pid) override;
  ThreadState Thread(ThreadId thread) override;
  std::vector<pid_t> Children(ThreadId thread) override;
  std::optional<unsigned long long> RunTime(ThreadId thread) override;
  pid_t Owner(pid_t tid) override;
  pid_t Maker(pid_t task) override;
  Time Now() override { return now_; }
  void SleepUntil(Time until) override;
  void TakePriority() override { Record(Op::kTakePriority); }
  void Note(const Decision& decision) override;

  std::map<pid_t, Process> processes;
  long long made = 0;
  // Tasks running outside the caller's view, as in another PID namespace:
  // the machine counts them, /proc does not list them.
  long long running_elsewhere = 0;
  // The time each set takes, as on a machine that leaves the caller a
  // sliver of a processor.
  std::chrono::microseconds set_takes{0};
  double load_average = 0;
  pid_t last_pid = 0;  // the pid given out last
  std::set<pid_t> in_making;  // pids given out to tasks not made yet
  int open_lists = 0;
  int most_open = 0;

 private:
  class List;
  pid_t OwnerOf(pid_t tid) const;
  void Record(Op op, long long first = 0, long long second = 0) {
    calls.push_back({op, first, second});
    log_.push_back(static_cast<int>(calls.size()) - 1);
  }
  // Calls and decisions in the order they came: an index into calls, or
  // -1 - an index into decisions.
  std::vector<int> log_;

  Mask everything_;
  pid_t next_pid_ = 100;
  unsigned next_serial_ = 1;
  Time start_;
  Time now_;
  std::multimap<Time, std::function<void()>> events_;
};

}  // namespace engine

#endif
