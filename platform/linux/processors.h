// Which processors the machine offers the tool's processes: those online
// that the tool's own cpuset lets processes use. Bit n is processor n, for
// processors 0 to 63.
#ifndef COREPEN_PLATFORM_LINUX_PROCESSORS_H
#define COREPEN_PLATFORM_LINUX_PROCESSORS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace processors {

// A kernel processor list such as "0-3,6\n"; 0 if it is empty or malformed.
std::uint64_t ParseList(std::string_view list);

// The processors that /proc/stat has a "cpuN" line for: those online.
std::uint64_t ParseStat(std::string_view stat);

// The files that may hold the cpuset of a process, from its own cgroup up
// to the root of the hierarchy (a cgroup without the cpuset controller
// takes its parent's), given its /proc/self/cgroup and /proc/self/mountinfo:
// cgroup v2's cpuset.cpus.effective first, then v1's cpuset.effective_cpus.
std::vector<std::string> CpusetFiles(std::string_view cgroup, std::string_view mountinfo);

// The processors online (from /sys, else /proc/stat) that the calling
// process's cpuset allows (where it can be read). Never 0 while the
// machine runs: failing all else, the caller's own processors.
std::uint64_t Offered();

}  // namespace processors

#endif
