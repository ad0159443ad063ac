// One process's threads, and what a set and the looks after it did to them.
#ifndef COREPEN_PLATFORM_LINUX_THREADS_H
#define COREPEN_PLATFORM_LINUX_THREADS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "kernel.h"

namespace engine {

// What a set or a look did: moved no thread and saw them all, moved one or
// more, or moved none but cannot be sure it saw them all.
enum class Outcome { kSettled, kMoved, kUnsure };

// The more telling of two outcomes: a move, else doubt.
Outcome Worse(Outcome a, Outcome b);

// What a set or a look found: its outcome, the threads it moved, and what
// cpusets kept of the mask, as the kernel answered sets just made.
struct Report {
  Outcome outcome = Outcome::kSettled;
  std::vector<pid_t> moved;
  std::vector<Mask> kept;
};

// Where a set to a mask leaves a thread: on the mask, or on the part of it
// that the thread's cpuset allows, which the kernel keeps instead
// (__sched_setaffinity, kernel/sched/core.c). Each cpuset met keeps its own
// part, learned from what the kernel answers for a set just made: never
// from a thread that may have moved itself since.
class Target {
 public:
  explicit Target(Mask mask) : mask_(mask) {}
  Mask mask() const { return mask_; }
  bool Holds(Mask current) const;
  // `kept` is what a thread read just after it was set to the mask.
  void Learn(Mask kept);

 private:
  Mask mask_;
  std::vector<Mask> kept_;
};

class Threads {
 public:
  Threads(pid_t pid, std::unique_ptr<ThreadList> list) : pid_(pid), list_(std::move(list)) {}

  pid_t pid() const { return pid_; }

  // The threads listed so far by the first reading of the list, and the
  // next part of it; a set reads the rest.
  const std::vector<pid_t>& listed() const { return listed_; }
  bool complete() const { return complete_; }
  Listed ReadMore();

  // Puts every thread on the target, each part of the list as it is read
  // (after the first set, every thread listed again). A thread made
  // meanwhile may still be off the target: Look again, later.
  Report Set(Kernel& kernel, const Target& target);

  // Looks at the threads again: those not yet dealt with are moved to the
  // target unless they are on it already.
  Report Look(Kernel& kernel, const Target& target);

  // Whether the process is still there: its list can still be read.
  bool Alive();

  // Whether the last set or look is sure it saw every thread there was:
  // none skipped where one ended while being listed.
  bool saw_all() const { return saw_all_; }
  // Whether the last set or look saw every thread, and there was one.
  bool alone() const { return saw_all_ && last_count_ == 1; }
  // Whether a thread refused to be set since the last set began.
  bool refused() const { return refused_; }
  // Whether a look has found a thread made since the set.
  bool grew() const { return grew_; }
  // The thread made last of those the last look listed, if it listed more
  // than the first; else 0.
  pid_t newest() const { return newest_; }

 private:
  Outcome SetThreads(Kernel& kernel, const Target& target, std::span<const pid_t> threads,
                     Report& report);
  Outcome LookAtThreads(Kernel& kernel, const Target& target, std::span<const pid_t> threads,
                        Report& report);
  void Know();
  Outcome LookAt(Kernel& kernel, const Target& target, pid_t tid, Report& report);

  pid_t pid_;
  std::unique_ptr<ThreadList> list_;
  std::vector<pid_t> listed_;
  bool complete_ = false;
  bool read_whole_ = false;  // a set has read the list to its end
  int reads_ = 0;            // parts read by the first reading
  bool refused_ = false;
  bool ended_ = false;  // a thread the set listed had ended by its turn
  bool grew_ = false;
  // Each thread dealt with, with the place it first showed in; made from
  // the list the last set went through once a look needs it.
  std::unordered_map<pid_t, std::uint32_t> known_;
  enum class KnownFrom { kLooks, kFirstSet, kLaterSet } known_from_ = KnownFrom::kLooks;
  std::vector<pid_t> relisted_;  // what a set after the first one listed
  std::uint32_t next_order_ = 0;
  std::size_t last_count_ = 0;
  bool last_whole_ = false;
  bool saw_all_ = false;
  pid_t newest_ = 0;
  std::vector<pid_t> looked_;  // what the last look listed
};

}  // namespace engine

#endif
