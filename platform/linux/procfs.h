// What /proc says of processes and threads, read through descriptors that
// close themselves. Nothing here prints or throws.
#ifndef COREPEN_PLATFORM_LINUX_PROCFS_H
#define COREPEN_PLATFORM_LINUX_PROCFS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace procfs {

// An open descriptor, closed when this goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The directory at `path` below the open directory `at` (or AT_FDCWD);
// an empty Fd, with errno set, if it cannot be opened.
Fd OpenDirectory(int at, const char* path);

// The task directory of a process, /proc/PID/task: it lists that
// process's threads and fails once the process is gone, even if the kernel
// has given its pid to a newer process since.
Fd OpenTasks(pid_t pid);

enum class Listed { kOk, kGone, kNoMemory };

// A process's open task directory and the threads listed from it so far,
// in the order they were made. It is read a buffer at a time, so that each
// part can be dealt with while the kernel's records of those threads are
// still fresh in the processor's cache.
class TaskList {
 public:
  explicit TaskList(Fd tasks) : tasks_(std::move(tasks)) {}

  const std::vector<pid_t>& ids() const { return ids_; }
  // Whether the list has reached the end of the directory.
  bool complete() const { return complete_; }
  // Reads the next part of the directory onto the list; kGone once the
  // process is gone.
  Listed ReadMore();

  // The threads listed now, all but the first `skip`, as ListIds; the
  // list above stays as it is.
  Listed ListAgain(std::size_t skip, std::vector<pid_t>& ids);
  // How many threads the process has now; -1 if it cannot tell.
  long ThreadCount() const;
  // Whether the process is still there: its directory stays until it is
  // gone, even if its pid is given to another process.
  bool Alive();

 private:
  Fd tasks_;
  std::vector<pid_t> ids_;
  bool complete_ = false;
  off_t next_ = 0;      // where the next read starts
  bool moved_ = false;  // another read has moved the directory's place
};

// Whether the open directory is a mounted procfs.
bool IsProcfs(int directory);

// The numbers named by the entries of an open /proc directory (pids, or a
// task directory's tids), in the kernel's order, all but the first `skip`
// (a task directory lists threads in the order they were made, and skips
// cheaply). kGone once a process's directory is gone with its process.
Listed ListIds(int directory, std::size_t skip, std::vector<pid_t>& ids);

// The pids in an open /proc from `first` up, in increasing order: a cheap
// look at the processes made since one that listed up to first - 1.
Listed ListProcesses(int proc, pid_t first, std::vector<pid_t>& ids);

// A small text file whole; empty if it cannot be read.
std::string ReadText(const char* path);

// What /proc/stat says of the machine's activity; -1 where it says nothing.
struct Activity {
  // Processes and threads made since boot ("processes"). The kernel counts
  // one as it makes it visible (copy_process, kernel/fork.c), so while the
  // count stands still nothing new has shown.
  long long forks = -1;
  long long running = -1;  // tasks running or ready to run ("procs_running")
  long long blocked = -1;  // tasks waiting for I/O ("procs_blocked")
};
Activity ParseActivity(std::string_view stat);
// The same, read from /proc/stat.
Activity ReadActivity();

// What a thread of a process is doing, as far as it tells whether it may be
// in the midst of making a process or thread: only one running, or waiting
// uninterruptibly, in the kernel can be.
struct ThreadActivity {
  bool gone = true;
  bool may_fork = false;             // running or waiting, maybe in the kernel
  unsigned long long user_time = 0;  // time it has spent outside the kernel
  std::vector<pid_t> children;       // the processes it has made, if may_fork
};
ThreadActivity ReadThreadActivity(pid_t pid, pid_t tid);

}  // namespace procfs

#endif
