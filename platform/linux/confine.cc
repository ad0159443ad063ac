#include "confine.h"

#include <cerrno>
#include <utility>

namespace confine {
namespace {

// Threads a look lists again before the end of what the last one saw:
// enough to find one it knew even if some of those have gone.
constexpr std::size_t kOverlap = 16;

}  // namespace

cpu_set_t CpuSetOf(std::uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned cpu = 0; cpu < 64; cpu++)
    if (mask >> cpu & 1) CPU_SET(cpu, &set);
  return set;
}

bool Target::Holds(const cpu_set_t& current) const {
  if (CPU_EQUAL(&current, &set_)) return true;
  for (const cpu_set_t& kept : kept_)
    if (CPU_EQUAL(&current, &kept)) return true;
  return false;
}

// A cpuset leaves out of a thread's mask the processors it forbids
// (__set_cpus_allowed_ptr, kernel/sched/core.c); each cpuset met keeps its
// own part of the mask.
void Target::LearnKept(pid_t tid) {
  cpu_set_t kept;
  if (sched_getaffinity(tid, sizeof kept, &kept) != 0 || Holds(kept)) return;
  kept_.push_back(kept);
}

// Sets the listed threads. A first look sets them all. A later one lists
// threads in the order they were made, so those it knows, in the order it
// knows them, were dealt with already; from the first thread that is new
// or out of that order (a reused tid), each is looked at and set unless it
// is on the target already, as most are, made by threads already set. A
// thread once set stays set: its creator came before it in the list, and
// the kernel may give a new thread its creator's mask again just after it
// shows (cpuset_fork, kernel/cgroup/cpuset.c).
// kMoved if it moved any, else kUnsure if a listed thread has gone
// meanwhile: the kernel's listing of a process's threads stops or skips
// where a thread exits under it (proc_task_readdir, fs/proc/base.c), so
// the thread after it, often the one it just made, may be missing.
Outcome Process::SetThreads(std::span<const pid_t> threads, bool check) {
  Outcome outcome = Outcome::kSettled;
  bool fresh = !check;
  std::uint32_t last_order = 0;
  for (pid_t tid : threads) {
    auto known = known_.find(tid);
    std::uint32_t order = known == known_.end() ? 0 : known->second;
    if (!fresh && order > last_order) {
      last_order = order;
      continue;
    }
    fresh = true;
    known_[tid] = ++next_order_;
    cpu_set_t current;
    if (check && sched_getaffinity(tid, sizeof current, &current) != 0) {
      if (outcome == Outcome::kSettled) outcome = Outcome::kUnsure;
      continue;
    }
    if (check && OnTarget(current)) continue;
    if (sched_setaffinity(tid, sizeof target_->set(), &target_->set()) != 0) {
      if (errno != ESRCH)
        succeeded_ = false;
      else if (outcome == Outcome::kSettled)
        outcome = Outcome::kUnsure;
      continue;
    }
    outcome = Outcome::kMoved;
    moved_.push_back(tid);
    if (!first_set_) first_set_ = tid;
  }
  return outcome;
}

bool Process::OnTarget(const cpu_set_t& current) {
  if (target_->Holds(current)) return true;
  if (!first_set_) return false;
  target_->LearnKept(std::exchange(first_set_, 0));
  return target_->Holds(current);
}

Outcome Process::Set(const std::shared_ptr<Target>& target) {
  target_ = target;
  succeeded_ = true;
  first_set_ = 0;
  known_.clear();
  next_order_ = 0;
  checks = 0;
  Outcome outcome = Outcome::kSettled;
  auto add = [&outcome](Outcome part) {
    if (part == Outcome::kMoved || outcome == Outcome::kSettled) outcome = part;
  };
  std::size_t count = 0;
  if (std::exchange(list_used_, true)) {
    if (list_->ListAgain(0, listed_) != procfs::Listed::kOk) succeeded_ = false;
    count = listed_.size();
    add(SetThreads(listed_, false));
  } else {
    for (;;) {
      const std::vector<pid_t>& ids = list_->ids();
      add(SetThreads(std::span<const pid_t>(ids).subspan(count), false));
      count = ids.size();
      if (list_->complete()) break;
      if (list_->ReadMore() != procfs::Listed::kOk) {
        succeeded_ = false;
        break;
      }
    }
  }
  last_count_ = count;
  saw_all_ = list_->ThreadCount() == static_cast<long>(count);
  // A look at a short list reads it whole.
  last_whole_ = count > kOverlap && saw_all_;
  return outcome;
}

// After a look that saw every thread, only the end of the list can hold
// threads made since, so a look reads from a little before where that one
// ended, and reads it all if what it finds there is not a thread it knows.
Outcome Process::Look() {
  // A process of one thread that still has one has no other: a thread
  // that ends takes its process with it when it is the only one.
  if (saw_all_ && last_count_ == 1 && list_->ThreadCount() == 1) return Outcome::kSettled;
  std::size_t skip = last_whole_ && last_count_ > kOverlap ? last_count_ - kOverlap : 0;
  procfs::Listed read = list_->ListAgain(skip, listed_);
  if (read == procfs::Listed::kOk && skip &&
      (listed_.empty() || !known_.count(listed_.front()))) {
    skip = 0;
    read = list_->ListAgain(0, listed_);
  }
  if (read != procfs::Listed::kOk) {
    if (read == procfs::Listed::kNoMemory) succeeded_ = false;
    return Outcome::kSettled;
  }
  Outcome outcome = SetThreads(listed_, true);
  last_count_ = skip + listed_.size();
  last_whole_ = saw_all_ = list_->ThreadCount() == static_cast<long>(last_count_);
  if (outcome == Outcome::kSettled && !last_whole_) outcome = Outcome::kUnsure;
  return outcome;
}

}  // namespace confine
