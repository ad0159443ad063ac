#include "procfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace procfs {
namespace {

// include/uapi/linux/magic.h
constexpr long kProcSuperMagic = 0x9fa0;

// A task directory's entry n (from 0) sits at n + 2, after . and ..; the
// /proc entry of pid p at p + TGID_OFFSET, 258 (proc_task_readdir and
// proc_pid_readdir, fs/proc/base.c).
constexpr off_t kFirstTask = 2;
constexpr off_t kTgidOffset = 258;

// struct linux_dirent64, include/linux/dirent.h
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

pid_t IdOf(const char* name) {
  long id = 0;
  if (!*name) return 0;
  for (; *name; name++) {
    if (*name < '0' || *name > '9' || id > INT32_MAX / 10) return 0;
    id = id * 10 + (*name - '0');
  }
  return static_cast<pid_t>(id);
}

using Buffer = char[32768];

// One read of an open directory onto `ids`; `last` once it reached the end,
// `next` where the next read starts.
Listed ReadOnce(int directory, Buffer& buffer, std::vector<pid_t>& ids, bool& last,
                off_t& next) {
  long length = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
  if (length < 0) return errno == ENOMEM ? Listed::kNoMemory : Listed::kGone;
  // What /proc leaves room for after a short read is its end.
  last = length < static_cast<long>(sizeof buffer) - 512;
  try {
    for (long at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
      at += entry->length;
      next = entry->offset;
      if (pid_t id = IdOf(entry->name)) ids.push_back(id);
    }
  } catch (const std::bad_alloc&) {
    return Listed::kNoMemory;
  }
  return Listed::kOk;
}

Listed ListFrom(int directory, off_t start, std::vector<pid_t>& ids) {
  alignas(DirectoryEntry) Buffer buffer;
  ids.clear();
  if (lseek(directory, start, SEEK_SET) != start) return Listed::kGone;
  off_t next = start;
  for (bool last = false; !last;)
    if (Listed read = ReadOnce(directory, buffer, ids, last, next); read != Listed::kOk)
      return read;
  return Listed::kOk;
}

// The kernel counts a task directory's links as its threads and two
// (proc_task_getattr, fs/proc/base.c).
long CountThreads(int tasks) {
  struct stat status;
  return fstat(tasks, &status) == 0 ? static_cast<long>(status.st_nlink) - 2 : -1;
}

bool Readable(int directory) {
  alignas(DirectoryEntry) char buffer[512];
  return lseek(directory, 0, SEEK_SET) == 0 &&
         syscall(SYS_getdents64, directory, buffer, sizeof buffer) >= 0;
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

Fd OpenTasks(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  return OpenDirectory(AT_FDCWD, path);
}

Listed TaskList::ReadMore() {
  if (complete_) return Listed::kOk;
  // Only after another read: a seek drops the kernel's note of the next
  // thread, which a plain read goes on from.
  if (moved_ && lseek(tasks_.get(), next_, SEEK_SET) != next_) return Listed::kGone;
  moved_ = false;
  alignas(DirectoryEntry) Buffer buffer;
  return ReadOnce(tasks_.get(), buffer, ids_, complete_, next_);
}

Listed TaskList::ListAgain(std::size_t skip, std::vector<pid_t>& ids) {
  moved_ = true;
  return ListIds(tasks_.get(), skip, ids);
}

long TaskList::ThreadCount() const { return CountThreads(tasks_.get()); }

bool TaskList::Alive() {
  moved_ = true;
  return Readable(tasks_.get());
}

bool IsProcfs(int directory) {
  struct statfs fs;
  return fstatfs(directory, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

Listed ListIds(int directory, std::size_t skip, std::vector<pid_t>& ids) {
  return ListFrom(directory, skip ? static_cast<off_t>(skip) + kFirstTask : 0, ids);
}

Listed ListProcesses(int proc, pid_t first, std::vector<pid_t>& ids) {
  return ListFrom(proc, first > 0 ? first + kTgidOffset : 0, ids);
}

std::string ReadText(const char* path) {
  std::string text;
  Fd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return text;
  char buffer[4096];
  try {
    for (ssize_t got; (got = read(file.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  return text;
}

Activity ParseActivity(std::string_view stat) {
  Activity activity;
  const std::pair<std::string_view, long long Activity::*> fields[] = {
      {"processes ", &Activity::forks},
      {"procs_running ", &Activity::running},
      {"procs_blocked ", &Activity::blocked},
  };
  for (std::size_t at = 0; at < stat.size();) {
    std::size_t end = stat.find('\n', at);
    if (end == std::string_view::npos) end = stat.size();
    std::string_view line = stat.substr(at, end - at);
    at = end + 1;
    for (const auto& [name, field] : fields) {
      if (!line.starts_with(name)) continue;
      std::string_view digits = line.substr(name.size());
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos)
        continue;
      long long count = 0;
      for (char digit : digits) count = count * 10 + (digit - '0');
      activity.*field = count;
    }
  }
  return activity;
}

Activity ReadActivity() { return ParseActivity(ReadText("/proc/stat")); }

// The state and, eleven fields on, the user time follow the command's
// closing parenthesis (do_task_stat, fs/proc/array.c); a thread's syscall
// file starts with -1 while it runs outside the kernel (proc_pid_syscall,
// fs/proc/base.c); its children file lists the processes it made that have
// not ended (children_seq_show, fs/proc/array.c).
ThreadActivity ReadThreadActivity(pid_t pid, pid_t tid) {
  ThreadActivity activity;
  auto read = [pid, tid](const char* file) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/%s", static_cast<int>(pid),
                  static_cast<int>(tid), file);
    return ReadText(path);
  };
  std::string stat = read("stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return activity;
  activity.gone = false;
  char state = stat[close + 2];
  std::size_t at = close + 2;
  for (int field = 0; field < 11 && at != std::string::npos; field++) at = stat.find(' ', at + 1);
  if (at != std::string::npos) activity.user_time = std::strtoull(stat.c_str() + at + 1, nullptr, 10);
  if (state != 'R' && state != 'D') return activity;
  activity.may_fork = !read("syscall").starts_with("-1 ");
  if (!activity.may_fork) return activity;
  std::string children = read("children");
  try {
    for (const char* at = children.c_str(); *at;) {
      char* end = nullptr;
      long child = std::strtol(at, &end, 10);
      if (end == at) break;
      activity.children.push_back(static_cast<pid_t>(child));
      at = end;
    }
  } catch (const std::bad_alloc&) {
    activity.children.clear();
  }
  return activity;
}

}  // namespace procfs
