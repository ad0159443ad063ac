#include "procfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>

namespace procfs {
namespace {

using engine::Listed;

// include/uapi/linux/magic.h
constexpr long kProcSuperMagic = 0x9fa0;

// A task directory's entry n (from 0) sits at n + 2, after . and ..; the
// /proc entry of pid p at p + TGID_OFFSET, 258 (proc_task_readdir and
// proc_pid_readdir, fs/proc/base.c).
constexpr off_t kFirstTask = 2;
constexpr off_t kTgidOffset = 258;

// struct linux_dirent64, include/linux/dirent.h: its name follows the type.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
};
constexpr std::size_t kNameAt = offsetof(DirectoryEntry, type) + 1;

pid_t IdOf(const char* name) {
  long id = 0;
  if (!*name) return 0;
  for (; *name; name++) {
    if (*name < '0' || *name > '9' || id > INT32_MAX / 10) return 0;
    id = id * 10 + (*name - '0');
  }
  return static_cast<pid_t>(id);
}

constexpr std::size_t kBuffer = 32768;

Listed ListFrom(int directory, off_t start, std::vector<pid_t>& ids) {
  ids.clear();
  if (lseek(directory, start, SEEK_SET) != start) return Listed::kGone;
  off_t next = start;
  for (bool last = false; !last;)
    if (Listed read = ReadPart(directory, ids, last, next); read != Listed::kOk) return read;
  return Listed::kOk;
}

// Moves the text past its next `count` spaces, to the field after the
// last; false if it has fewer.
bool SkipFields(std::string_view& text, int count) {
  for (int field = 0; field < count; field++) {
    std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    text.remove_prefix(space + 1);
  }
  return true;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd OpenDirectory(int at, const char* path) {
  return Fd(openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool IsProcfs(int directory) {
  struct statfs fs;
  return fstatfs(directory, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

Listed ReadPart(int directory, std::vector<pid_t>& ids, bool& last, off_t& next) {
  alignas(DirectoryEntry) char buffer[kBuffer];
  long length = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
  if (length < 0) return errno == ENOMEM ? Listed::kNoMemory : Listed::kGone;
  // What /proc leaves room for after a short read is its end.
  last = length < static_cast<long>(sizeof buffer) - 512;
  try {
    for (long at = 0; at < length;) {
      const char* start = buffer + at;
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(start);
      at += entry->length;
      next = entry->offset;
      if (pid_t id = IdOf(start + kNameAt)) ids.push_back(id);
    }
  } catch (const std::bad_alloc&) {
    return Listed::kNoMemory;
  }
  return Listed::kOk;
}

Listed ListIds(int directory, std::size_t skip, std::vector<pid_t>& ids) {
  return ListFrom(directory, skip ? static_cast<off_t>(skip) + kFirstTask : 0, ids);
}

Listed ListProcesses(int proc, pid_t first, std::vector<pid_t>& ids) {
  return ListFrom(proc, first > 0 ? first + kTgidOffset : 0, ids);
}

// The kernel counts a task directory's links as its threads and two
// (proc_task_getattr, fs/proc/base.c).
long CountThreads(int tasks) {
  struct stat status;
  return fstat(tasks, &status) == 0 ? static_cast<long>(status.st_nlink) - 2 : -1;
}

std::string ReadText(int at, const char* path) {
  std::string text;
  Fd file(openat(at, path, O_RDONLY | O_CLOEXEC));
  if (!file) return text;
  char buffer[4096];
  try {
    // A read of /proc or /sys that stops short has reached the end
    // (seq_read_iter, fs/seq_file.c; sysfs_kf_read, fs/sysfs/file.c).
    for (ssize_t got = static_cast<ssize_t>(sizeof buffer);
         got == static_cast<ssize_t>(sizeof buffer) &&
         (got = read(file.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  return text;
}

engine::Activity ParseActivity(std::string_view stat) {
  engine::Activity activity;
  const std::pair<std::string_view, long long engine::Activity::*> fields[] = {
      {"processes ", &engine::Activity::made},
      {"procs_running ", &engine::Activity::running},
      {"procs_blocked ", &engine::Activity::blocked},
  };
  for (std::size_t at = 0; at < stat.size();) {
    std::size_t end = stat.find('\n', at);
    if (end == std::string_view::npos) end = stat.size();
    std::string_view line = stat.substr(at, end - at);
    at = end + 1;
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9')
      activity.processors = std::max(activity.processors, 0LL) + 1;
    for (const auto& [name, field] : fields) {
      if (!line.starts_with(name)) continue;
      std::string_view digits = line.substr(name.size());
      long long count = 0;
      if (!digits.empty() && digits.front() != '-' && ParseNumber(digits, count) && digits.empty())
        activity.*field = count;
    }
  }
  return activity;
}

// "%lu.%02lu" (loadavg_proc_show, fs/proc/loadavg.c).
double ParseLoadAverage(std::string_view loadavg) {
  unsigned whole = 0, hundredths = 0;
  auto [dot, failed] = std::from_chars(loadavg.data(), loadavg.data() + loadavg.size(), whole);
  if (failed != std::errc() || dot == loadavg.data() + loadavg.size() || *dot != '.') return -1;
  auto [end, bad] = std::from_chars(dot + 1, loadavg.data() + loadavg.size(), hundredths);
  if (bad != std::errc() || end != dot + 3) return -1;
  return whole + hundredths / 100.0;
}

// "0.67 4.60 10.06 3/2118 28035" (loadavg_proc_show, fs/proc/loadavg.c).
pid_t ParseLastPid(std::string_view loadavg) {
  while (!loadavg.empty() && (loadavg.back() == '\n' || loadavg.back() == ' '))
    loadavg.remove_suffix(1);
  std::size_t space = loadavg.rfind(' ');
  if (space == std::string_view::npos) return -1;
  std::string_view digits = loadavg.substr(space + 1);
  pid_t pid = -1;
  if (!ParseNumber(digits, pid) || !digits.empty() || pid < 0) return -1;
  return pid;
}

namespace {

// A status file's field of one number, as "\nTgid:\t42\n"; 0 if unreadable.
pid_t StatusField(std::string_view status, std::string_view field) {
  std::size_t at = status.find(field);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = status.substr(at + field.size());
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  pid_t pid = 0;
  if (!ParseNumber(rest, pid) || (!rest.empty() && rest.front() != '\n') || pid < 0) return 0;
  return pid;
}

}  // namespace

TaskStatus ParseStatus(std::string_view status) {
  return {StatusField(status, "\nTgid:"), StatusField(status, "\nPPid:")};
}

// "RUNTIME WAITTIME TIMESLICES" (proc_pid_schedstat, fs/proc/base.c).
std::optional<unsigned long long> ParseRunTime(std::string_view schedstat) {
  unsigned long long ns = 0;
  if (!ParseNumber(schedstat, ns) || !schedstat.starts_with(' ')) return std::nullopt;
  return ns;
}

// The state, eleven fields on the user time, and six on from that the count
// of threads follow the command's closing parenthesis (do_task_stat,
// fs/proc/array.c); the command itself may hold spaces and parentheses.
std::optional<TaskStat> ParseTaskStat(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size() || stat[close + 1] != ' ' ||
      stat[close + 3] != ' ')
    return std::nullopt;
  TaskStat task{stat[close + 2], 0, 0, 0};
  std::string_view rest = stat.substr(close + 4);
  if (!ParseNumber(rest, task.parent)) return std::nullopt;
  // Nine fields lie between the parent's and the user time, five between
  // that and the count of threads.
  if (!SkipFields(rest, 10) || !ParseNumber(rest, task.user_time)) return std::nullopt;
  if (SkipFields(rest, 6) && !ParseNumber(rest, task.threads)) task.threads = 0;
  return task;
}

// "-1 SP PC" for a task stopped outside any system call; "running", or the
// call's number and arguments, otherwise (proc_pid_syscall, fs/proc/base.c).
bool MayBeInKernel(std::string_view syscall) { return ParseSyscall(syscall) != -1; }

std::optional<long> ParseSyscall(std::string_view syscall) {
  long number = 0;
  if (!ParseNumber(syscall, number) || !syscall.starts_with(' ')) return std::nullopt;
  return number;
}

// "PID PID ... " (children_seq_show, fs/proc/array.c).
std::vector<pid_t> ParseChildren(std::string_view children) {
  std::vector<pid_t> pids;
  try {
    while (!children.empty()) {
      if (children.front() == ' ' || children.front() == '\n') {
        children.remove_prefix(1);
        continue;
      }
      pid_t pid = 0;
      if (!ParseNumber(children, pid)) break;
      pids.push_back(pid);
    }
  } catch (const std::bad_alloc&) {
    pids.clear();
  }
  return pids;
}

}  // namespace procfs
