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
#include <span>
#include <unordered_map>
#include <utility>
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
  // The process of the task list, whose threads listed so far and still to
  // be read are the ones its first set reaches.
  Process(pid_t pid, std::shared_ptr<procfs::TaskList> list) : pid_(pid), list_(std::move(list)) {}
  Process(pid_t pid, procfs::Fd tasks)
      : Process(pid, std::make_shared<procfs::TaskList>(std::move(tasks))) {}

  pid_t pid() const { return pid_; }
  bool alive() { return list_->Alive(); }

  // Sets every thread of the list (after the first set, every thread listed
  // now) to the target, each part as it is read. kMoved if it moved any. A
  // thread made meanwhile may still be off the target: Look again, later.
  Outcome Set(const std::shared_ptr<Target>& target);

  // One look at the threads: those not yet dealt with are looked at and
  // moved to the target unless they are on it.
  Outcome Look();

  // Whether the last set or look listed as many threads as the process
  // had just after: none made meanwhile was missed, and none skipped where
  // one ended while being listed.
  bool saw_all() const { return saw_all_; }

  // The threads moved since the last call, off the list.
  std::vector<pid_t> TakeMoved() { return std::exchange(moved_, {}); }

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

 private:
  Outcome SetThreads(std::span<const pid_t> threads, bool check);
  bool OnTarget(const cpu_set_t& current);

  pid_t pid_;
  std::shared_ptr<procfs::TaskList> list_;
  bool list_used_ = false;  // a set has gone through the list
  std::shared_ptr<Target> target_;
  bool succeeded_ = false;
  pid_t first_set_ = 0;  // a thread this set moved, to learn what was kept
  // Each thread dealt with, with the place it first showed in.
  std::unordered_map<pid_t, std::uint32_t> known_;
  std::uint32_t next_order_ = 0;
  std::size_t last_count_ = 0;
  bool last_whole_ = false;
  bool saw_all_ = false;
  std::vector<pid_t> listed_;
  std::vector<pid_t> moved_;
};

}  // namespace confine

#endif
