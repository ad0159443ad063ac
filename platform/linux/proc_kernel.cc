#include "proc_kernel.h"

#include "processors.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

namespace engine {
namespace {

// A task directory, read a part at a time, and listed again from a place.
class TaskList final : public ThreadList {
 public:
  explicit TaskList(procfs::Fd tasks) : tasks_(std::move(tasks)) {}

  Listed ReadMore(std::vector<pid_t>& ids, bool& complete) override {
    // Only after a listing from another place: a seek drops the kernel's
    // note of the next thread, which a plain read goes on from.
    if (moved_ && lseek(tasks_.get(), next_, SEEK_SET) != next_) return Listed::kGone;
    moved_ = false;
    return procfs::ReadPart(tasks_.get(), ids, complete, next_);
  }

  Listed ListFrom(std::size_t skip, std::vector<pid_t>& ids) override {
    moved_ = true;
    return procfs::ListIds(tasks_.get(), skip, ids);
  }

  long Count() override { return procfs::CountThreads(tasks_.get()); }

 private:
  procfs::Fd tasks_;
  off_t next_ = 0;
  bool moved_ = false;
};

// The calls that make tasks, as this machine numbers them.
constexpr std::array kForkCalls = {
    long{SYS_clone},
#ifdef SYS_clone3
    long{SYS_clone3},
#endif
#ifdef SYS_fork
    long{SYS_fork},
    long{SYS_vfork},
#endif
};

}  // namespace

ProcKernel::ProcKernel() : self_(getpid()), opened_at_(Clock::now()) {}

int ProcKernel::proc() {
  if (!proc_opened_) {
    proc_opened_ = true;
    proc_ = procfs::OpenDirectory(AT_FDCWD, "/proc");
    if (proc_ && !procfs::IsProcfs(proc_.get())) proc_ = procfs::Fd();
  }
  return proc_.get();
}

Listed ProcKernel::ListProcesses(pid_t first, std::vector<pid_t>& pids) {
  if (proc() < 0) return Listed::kGone;
  return procfs::ListProcesses(proc(), first, pids);
}

std::unique_ptr<ThreadList> ProcKernel::OpenThreads(pid_t pid, Opened& why) {
  why = Opened::kGone;
  if (proc() < 0) return nullptr;
  char path[32];
  char* end = std::to_chars(path, path + sizeof path - 6, pid).ptr;
  std::memcpy(end, "/task", 6);
  procfs::Fd tasks = procfs::OpenDirectory(proc(), path);
  if (!tasks) {
    why = errno == EMFILE || errno == ENFILE ? Opened::kNoDescriptors : Opened::kGone;
    return nullptr;
  }
  why = Opened::kOk;
  return std::make_unique<TaskList>(std::move(tasks));
}

Mask ProcKernel::Offered() { return processors::Offered(); }

std::optional<Mask> ProcKernel::GetMask(pid_t tid) {
  CpuSet set;
  if (!set.Get(tid)) return std::nullopt;
  return set.mask();
}

SetResult ProcKernel::SetMask(pid_t tid, Mask mask) {
  if (mask != last_mask_ || !last_set_.mask()) {
    last_set_ = CpuSet(mask);
    last_mask_ = mask;
  }
  if (last_set_.Set(tid)) return SetResult::kOk;
  return errno == ESRCH ? SetResult::kGone : SetResult::kRefused;
}

// The count of tasks made is the whole machine's, and counts a task once
// it is made (copy_process, kernel/fork.c). The PID namespace's last pid
// would leave out tasks made outside the caller's view, but it is given as
// a task begins to be made (alloc_pid, kernel/pid.c): a fork held on a lock
// with its pid given before the run began would change it no more. The
// load average, from /proc/loadavg, comes with the first reading, which
// a run begins with.
Activity ProcKernel::Machine() {
  Activity machine = procfs::ParseActivity(procfs::ReadText(proc(), "stat"));
  if (!load_read_) {
    load_read_ = true;
    machine.load_average = procfs::ParseLoadAverage(procfs::ReadText(proc(), "loadavg"));
  }
  return machine;
}

pid_t ProcKernel::LastPid() { return procfs::ParseLastPid(procfs::ReadText(proc(), "loadavg")); }

// Naming a pid as the owner of an open file, to be sent its SIGIO, finds
// the pid whether or not a task has it yet (f_setown, fs/fcntl.c); no
// signal is asked for, so it changes nothing. The last one named stays
// the owner of the /proc descriptor.
bool ProcKernel::Given(pid_t pid) {
  if (proc() < 0 || pid <= 0) return true;
  return fcntl(proc(), F_SETOWN, pid) == 0 || errno != ESRCH;
}

std::string ProcKernel::ReadTaskFile(ThreadId thread, const char* file) {
  char path[64];
  std::snprintf(path, sizeof path, "%d/task/%d/%s", static_cast<int>(thread.process),
                static_cast<int>(thread.thread), file);
  return procfs::ReadText(proc(), path);
}

// A process's own stat and syscall files tell of its first thread, a
// lookup shorter, but for the times in stat, which are the whole
// process's (do_task_stat, fs/proc/array.c).
std::string ProcKernel::ReadFirstThreadFile(ThreadId thread, const char* file) {
  if (thread.thread != thread.process) return ReadTaskFile(thread, file);
  char path[32];
  std::snprintf(path, sizeof path, "%d/%s", static_cast<int>(thread.process), file);
  return procfs::ReadText(proc(), path);
}

// Only a thread running or waiting uninterruptibly can be in the midst of
// making a task; of those, one stopped outside any system call is not.
ThreadState ProcKernel::Thread(ThreadId id) {
  ThreadState thread;
  std::optional<procfs::TaskStat> stat = procfs::ParseTaskStat(ReadFirstThreadFile(id, "stat"));
  if (stat && stat->threads > 1 && id.thread == id.process)
    stat = procfs::ParseTaskStat(ReadTaskFile(id, "stat"));
  if (!stat) return thread;
  thread.gone = false;
  thread.user_time = stat->user_time;
  thread.threads = stat->threads;
  thread.waiting = stat->state == 'D';
  if (stat->state != 'R' && stat->state != 'D') return thread;
  std::string syscall = ReadFirstThreadFile(id, "syscall");
  thread.may_fork = procfs::MayBeInKernel(syscall);
  thread.syscall = procfs::ParseSyscall(syscall);
  thread.forking = thread.syscall && std::ranges::find(kForkCalls, *thread.syscall) != kForkCalls.end();
  return thread;
}

std::optional<unsigned long long> ProcKernel::RunTime(ThreadId thread) {
  return procfs::ParseRunTime(ReadTaskFile(thread, "schedstat"));
}

std::vector<pid_t> ProcKernel::Children(ThreadId thread) {
  return procfs::ParseChildren(ReadTaskFile(thread, "children"));
}

// A thread other than the first has a directory of its own in /proc too,
// though /proc does not list it.
std::string ProcKernel::ReadStatus(pid_t task) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/status", static_cast<int>(task));
  return procfs::ReadText(proc(), path);
}

pid_t ProcKernel::Owner(pid_t tid) { return procfs::ParseStatus(ReadStatus(tid)).process; }

pid_t ProcKernel::Maker(pid_t task) {
  if (task == self_) return getppid();
  procfs::TaskStatus status = procfs::ParseStatus(ReadStatus(task));
  return status.process != task ? status.process : status.parent;
}

// The highest normal priority the caller may have (RLIMIT_NICE): the forks
// the run waits for, of normal priority, still run while it sleeps. (The
// lowest real-time priority was tried: a look up of /proc that the kernel
// held while a task of normal priority pruned a gone process's entries
// held a run for up to 10 s.)
void ProcKernel::TakePriority() { setpriority(PRIO_PROCESS, 0, -20); }

// A sleep ends up to the thread's timer slack late, 50 us by default
// (hrtimer_nanosleep, kernel/time/hrtimer.c): too late for the waits'
// polls of a few tens of microseconds.
void ProcKernel::SleepUntil(Time until) {
  if (!slack_set_) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    slack_set_ = true;
  }
  std::this_thread::sleep_until(until);
}

}  // namespace engine
