// Putting every thread of one process on a mask, and looking again until
// none is left off it.
#ifndef COREPEN_PLATFORM_LINUX_CONFINE_H
#define COREPEN_PLATFORM_LINUX_CONFINE_H

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "procfs.h"

namespace confine {

using Clock = std::chrono::steady_clock;

// What a look at a process's threads did: moved none and saw them all,
// moved one or more, or moved none but cannot be sure it saw them all.
enum class Outcome { kSettled, kMoved, kUnsure };

// A cpu_set_t of the processors in a mask.
cpu_set_t CpuSetOf(std::uint64_t mask);

// Whether a thread's set is where a set to `mask` puts it: on the mask, or
// on the part of it that the thread's cpuset allows, as the kernel keeps it.
class Target {
 public:
  explicit Target(std::uint64_t mask) : mask_(mask), set_(CpuSetOf(mask)) {}
  std::uint64_t mask() const { return mask_; }
  const cpu_set_t& set() const { return set_; }
  bool Holds(const cpu_set_t& current) const;
  // What the kernel kept of the mask for a thread just set.
  void LearnKept(pid_t tid);

 private:
  std::uint64_t mask_;
  cpu_set_t set_;
  std::vector<cpu_set_t> kept_;
};

// A process named by its open task directory, and the set made through it.
class Process {
 public:
  Process(pid_t pid, procfs::Fd tasks) : pid_(pid), tasks_(std::move(tasks)) {}

  pid_t pid() const { return pid_; }
  bool alive() const { return procfs::DirectoryAlive(tasks_.get()); }

  // Sets every listed thread (or, without a list, every thread listed now)
  // to the target. kMoved if it moved any. A thread made meanwhile may
  // still be off the target: Look again, later.
  Outcome Set(const std::shared_ptr<Target>& target, const std::vector<pid_t>* listed);

  // One look at the threads: those not yet dealt with are looked at and
  // moved to the target unless they are on it.
  Outcome Look();

  // Whether every set so far reached every thread it should.
  bool succeeded() const { return succeeded_; }
  void Fail() { succeeded_ = false; }
  // The target of the last set, or null.
  const Target* target() const { return target_.get(); }

  // Bookkeeping of the checks a pass makes of this set.
  int checks = 0;
  bool queued = false;
  Clock::time_point due;
  std::uint64_t set_in = 0;  // the pass the last set was made in
  std::shared_ptr<const std::vector<pid_t>> listed_by_walk;

 private:
  Outcome SetThreads(const std::vector<pid_t>& threads, bool check);
  bool OnTarget(const cpu_set_t& current);

  pid_t pid_;
  procfs::Fd tasks_;
  std::shared_ptr<Target> target_;
  bool succeeded_ = false;
  pid_t first_set_ = 0;  // a thread this set moved, to learn what was kept
  // Each thread dealt with, with the place it first showed in.
  std::unordered_map<pid_t, std::uint32_t> known_;
  std::uint32_t next_order_ = 0;
  std::size_t last_count_ = 0;
  bool last_whole_ = false;
  std::vector<pid_t> listed_;
};

}  // namespace confine

#endif
