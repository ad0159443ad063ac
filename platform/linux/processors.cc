/*
 * Works out which processors the caller's processes may use. It reads the online processors from
 * sysfs, or from /proc/stat if that fails, and narrows them by the effective cpuset of the
 * caller's cgroup, which it finds through /proc/self/cgroup and /proc/self/mountinfo. Each parser
 * turns text into a 64-bit mask. Offered falls back one step at a time when a source is unreadable
 * or empty.
 */
#include "processors.h"

#include <fcntl.h>

#include "cpu_set.h"
#include "procfs.h"

namespace processors {
namespace {

// A processor numbered 64 or higher gives no bit, so every mask here covers only processors 0 to
// 63.
std::uint64_t Bit(unsigned cpu) { return cpu < 64 ? std::uint64_t{1} << cpu : 0; }

// Empty text gives no parts, and a trailing separator adds no empty part: "a,,b," gives "a", "",
// "b".
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// mountinfo writes a space in a path as \040 (show_mountinfo, fs/proc_namespace.c).
std::string Unescape(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); i++) {
    // For example, "a\040b" becomes "a b"; a backslash not followed by three octal digits is
    // copied as it is.
    if (path[i] == '\\' && i + 3 < path.size()) {
      unsigned value = 0;
      bool octal = true;
      for (std::size_t j = 1; j <= 3; j++) {
        if (path[i + j] < '0' || path[i + j] > '7') octal = false;
        value = value * 8 + static_cast<unsigned>(path[i + j] - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// The cgroup's own directory under a mount of its hierarchy, then each
// parent up to the mount point, each with `file`.
void AddFromLeafToRoot(std::string mount_point, std::string_view root, std::string_view cgroup,
                       const char* file, std::vector<std::string>& files) {
  // The mount shows its hierarchy only from root down, so a cgroup outside root has no path here:
  // with root "/a", "/ab" is skipped and "/a/b" leaves "/b".
  if (root != "/") {
    if (cgroup.substr(0, root.size()) != root ||
        (cgroup.size() > root.size() && cgroup[root.size()] != '/'))
      return;
    cgroup.remove_prefix(root.size());
  }
  std::string path = mount_point + std::string(cgroup);
  while (path.size() > mount_point.size() && path.back() == '/') path.pop_back();
  // With mount point "/sys/fs/cgroup" and cgroup "/x/y", this adds /sys/fs/cgroup/x/y/file, then
  // /sys/fs/cgroup/x/file, then /sys/fs/cgroup/file.
  for (;;) {
    files.push_back(path + "/" + file);
    if (path.size() <= mount_point.size()) return;
    path.erase(path.rfind('/'));
    if (path.size() < mount_point.size()) path = mount_point;
  }
}

}  // namespace

// For example, "0-3,8\n" gives 0x10F. Any malformed or reversed range makes the whole result 0,
// the same as an empty list.
std::uint64_t ParseList(std::string_view list) {
  while (!list.empty() && (list.back() == '\n' || list.back() == ' ')) list.remove_suffix(1);
  std::uint64_t mask = 0;
  for (std::string_view range : Split(list, ',')) {
    unsigned first = 0, last = 0;
    if (!procfs::ParseNumber(range, first)) return 0;
    last = first;
    if (!range.empty() && range.front() == '-') {
      range.remove_prefix(1);
      if (!procfs::ParseNumber(range, last) || last < first) return 0;
    }
    if (!range.empty()) return 0;
    for (unsigned cpu = first; cpu <= last && cpu < 64; cpu++) mask |= Bit(cpu);
  }
  return mask;
}

std::uint64_t ParseStat(std::string_view stat) {
  std::uint64_t mask = 0;
  for (std::string_view line : Split(stat, '\n')) {
    if (line.substr(0, 3) != "cpu") continue;
    line.remove_prefix(3);
    unsigned cpu = 0;
    // A line counts only when digits follow "cpu" directly and a space follows them.
    if (procfs::ParseNumber(line, cpu) && !line.empty() && line.front() == ' ') mask |= Bit(cpu);
  }
  return mask;
}

std::vector<std::string> CpusetFiles(std::string_view cgroup, std::string_view mountinfo) {
  // Lines "ID:CONTROLLERS:PATH" (proc_cgroup_show, kernel/cgroup/cgroup.c).
  std::string_view unified, v1;
  for (std::string_view line : Split(cgroup, '\n')) {
    std::vector<std::string_view> fields = Split(line, ':');
    if (fields.size() < 3) continue;
    // The path is the rest of the line, so a colon inside it is kept.
    std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) unified = path;
    for (std::string_view controller : Split(fields[1], ','))
      if (controller == "cpuset") v1 = path;
  }
  std::vector<std::string> v2_files, v1_files;
  for (std::string_view line : Split(mountinfo, '\n')) {
    std::vector<std::string_view> fields = Split(line, ' ');
    // The optional fields begin after the six fixed ones, and the "-" ends them.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") dash++;
    // "ID PARENT DEVICE ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"
    if (dash + 3 >= fields.size()) continue;
    std::string_view type = fields[dash + 1], options = fields[dash + 3];
    std::string root = Unescape(fields[3]), mount_point = Unescape(fields[4]);
    if (type == "cgroup2" && !unified.empty())
      AddFromLeafToRoot(mount_point, root, unified, "cpuset.cpus.effective", v2_files);
    if (type == "cgroup" && !v1.empty())
      for (std::string_view option : Split(options, ','))
        if (option == "cpuset")
          AddFromLeafToRoot(mount_point, root, v1, "cpuset.effective_cpus", v1_files);
  }
  // The v2 files go first, so a v2 hierarchy is tried before a v1 cpuset.
  v2_files.insert(v2_files.end(), v1_files.begin(), v1_files.end());
  return v2_files;
}

// The caller's own processors lie within its cpuset (the kernel keeps a
// task's mask there: cpuset_cpus_allowed, kernel/cgroup/cpuset.c), so when
// they are every processor online, the cpuset allows them all and need not
// be read.
std::uint64_t Offered() {
  std::uint64_t online = ParseList(procfs::ReadText(AT_FDCWD, "/sys/devices/system/cpu/online"));
  if (!online) online = ParseStat(procfs::ReadText(AT_FDCWD, "/proc/stat"));
  engine::CpuSet set;
  // Get(0) reads the calling thread's own mask; 0 if it cannot be read.
  std::uint64_t own = set.Get(0) ? set.mask() : 0;
  if (online && own == online) return online;
  std::uint64_t cpuset = 0;
  for (const std::string& file : CpusetFiles(procfs::ReadText(AT_FDCWD, "/proc/self/cgroup"),
                                             procfs::ReadText(AT_FDCWD, "/proc/self/mountinfo")))
    if ((cpuset = ParseList(procfs::ReadText(AT_FDCWD, file.c_str())))) break;
  if (!online) online = cpuset;
  // For example, online 0xF and cpuset 0x3 give 0x3. If they do not overlap, or no cpuset was
  // read, online is kept.
  if (online & cpuset) return online & cpuset;
  if (online) return online;
  return own ? own : 1;
}

}  // namespace processors
