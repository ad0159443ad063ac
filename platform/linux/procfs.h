// What /proc says of processes and threads, read through descriptors that
// close themselves. Nothing here prints or throws.
#ifndef COREPEN_PLATFORM_LINUX_PROCFS_H
#define COREPEN_PLATFORM_LINUX_PROCFS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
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

// Whether the open directory is a mounted procfs.
bool IsProcfs(int directory);

enum class Listed { kOk, kGone, kNoMemory };

// The numbers named by the entries of an open /proc directory (pids, or a
// task directory's tids), in the kernel's order, all but the first `skip`
// (a task directory lists threads in the order they were made, and skips
// cheaply). kGone once a process's directory is gone with its process.
Listed ListIds(int directory, std::size_t skip, std::vector<pid_t>& ids);

// The pids in an open /proc from `first` up, in increasing order: a cheap
// look at the processes made since one that listed up to first - 1.
Listed ListProcesses(int proc, pid_t first, std::vector<pid_t>& ids);

// How many threads the process of an open task directory has now; -1 if
// it cannot tell.
long ThreadCount(int tasks);

// Whether the open directory is still there: a process's stays until the
// process is gone, even if its pid is given to another one.
bool DirectoryAlive(int directory);

// A small text file whole; empty if it cannot be read.
std::string ReadText(const char* path);

}  // namespace procfs

#endif
