// What /proc says of processes and threads: descriptors that close
// themselves, directory listings, and parsers of its text files. Nothing
// here prints or throws.
#ifndef COREPEN_PLATFORM_LINUX_PROCFS_H
#define COREPEN_PLATFORM_LINUX_PROCFS_H

#include <sys/types.h>

#include <charconv>
#include <cstddef>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel.h"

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

// Reads a decimal number from the front of `text` and moves past it; false,
// with `text` as it was, if it does not start with one that fits.
template <typename Number>
bool ParseNumber(std::string_view& text, Number& number);

// The directory at `path` below the open directory `at` (or AT_FDCWD);
// an empty Fd, with errno set, if it cannot be opened.
Fd OpenDirectory(int at, const char* path);

// Whether the open directory is a mounted procfs.
bool IsProcfs(int directory);

// One read of an open directory from where it stands: the numbers its
// entries name (pids, or a task directory's tids) appended to `ids`; `last`
// once it reached the end, `next` the place the next read starts from.
engine::Listed ReadPart(int directory, std::vector<pid_t>& ids, bool& last, off_t& next);

// The numbers named by the entries of an open /proc directory, in the
// kernel's order, all but the first `skip` (a task directory lists threads
// in the order they were made, and skips cheaply), into `ids`. kGone once a
// process's directory is gone with its process.
engine::Listed ListIds(int directory, std::size_t skip, std::vector<pid_t>& ids);

// The pids in an open /proc from `first` up, in increasing order.
engine::Listed ListProcesses(int proc, pid_t first, std::vector<pid_t>& ids);

// The threads of a process, from its open task directory; -1 if unknown.
long CountThreads(int tasks);

// A small text file of /proc or /sys whole, at `path` below the open
// directory `at` (or AT_FDCWD); empty if it cannot be read.
std::string ReadText(int at, const char* path);

// /proc/stat's counts of processes made, running and blocked, and of the
// processors online (its cpuN lines).
engine::Activity ParseActivity(std::string_view stat);

// /proc/loadavg's last field: the pid given out last; -1 if unreadable.
pid_t ParseLastPid(std::string_view loadavg);
// /proc/loadavg's first field: the load average over the last minute; -1
// if unreadable.
double ParseLoadAverage(std::string_view loadavg);

// A task's stat line: its state, its parent, and the ticks it has spent
// outside the kernel; or nothing if the line cannot be read.
struct TaskStat {
  char state;
  pid_t parent;
  unsigned long long user_time;
  long threads;  // of its process; 0 if the line stops short of them
};
std::optional<TaskStat> ParseTaskStat(std::string_view stat);

// Whether a task's syscall file says it may be in the kernel: anything but
// a task stopped outside any system call.
bool MayBeInKernel(std::string_view syscall);
// The number of the system call a task's syscall file says it is in: -1 for
// none; nothing while it runs on a processor, or if unreadable.
std::optional<long> ParseSyscall(std::string_view syscall);

// A task's status file: the process it belongs to (Tgid) and its
// process's parent (PPid); 0 for what is unreadable.
struct TaskStatus {
  pid_t process = 0;
  pid_t parent = 0;
};
TaskStatus ParseStatus(std::string_view status);

// A task's schedstat file: the nanoseconds it has run on a processor; none
// if unreadable.
std::optional<unsigned long long> ParseRunTime(std::string_view schedstat);

// A task's children file: the pids of the children it made that live.
std::vector<pid_t> ParseChildren(std::string_view children);

template <typename Number>
bool ParseNumber(std::string_view& text, Number& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace procfs

#endif
