#include "threads.h"

#include <utility>

#include "policy.h"

namespace engine {

Outcome Worse(Outcome a, Outcome b) {
  if (a == Outcome::kMoved || b == Outcome::kMoved) return Outcome::kMoved;
  if (a == Outcome::kUnsure || b == Outcome::kUnsure) return Outcome::kUnsure;
  return Outcome::kSettled;
}

bool Target::Holds(Mask current) const {
  if (current == mask_) return true;
  for (Mask kept : kept_)
    if (current == kept) return true;
  return false;
}

// The kernel keeps a part of the mask, never more: a thread seen on
// processors outside it has put itself there.
void Target::Learn(Mask kept) {
  if (kept && !(kept & ~mask_) && !Holds(kept)) kept_.push_back(kept);
}

Listed Threads::ReadMore() {
  if (complete_) return Listed::kOk;
  reads_++;
  return list_->ReadMore(listed_, complete_);
}

bool Threads::Alive() {
  std::vector<pid_t> listed;
  return list_->ListFrom(0, listed) == Listed::kOk && !listed.empty();
}

// A set sets every listed thread. A look lists threads in the
// order they were made, so those it knows, in the order it knows them,
// were dealt with already; from the first thread that is new or out of
// that order (a reused tid), each is looked at and set unless it is on the
// target already, as most are, made by threads already set. A thread once
// set stays set: its creator came before it in the list, and the kernel
// may give a new thread its creator's mask again just after it shows
// (cpuset_fork, kernel/cgroup/cpuset.c). The first thread is the exception:
// a thread that calls execve takes its id, with its own mask, as every
// other thread ends (de_thread, fs/exec.c), so a look always reads it.
// kMoved if it moved any, else kUnsure if a listed thread has gone
// meanwhile: the kernel's listing of a process's threads stops where a
// thread exits under it (next_tid, fs/proc/base.c), so the thread after it,
// often the one it just made, may be missing.
Outcome Threads::SetThreads(Kernel& kernel, const Target& target, std::span<const pid_t> threads,
                            Report& report) {
  Outcome outcome = Outcome::kSettled;
  for (pid_t tid : threads) {
    SetResult set = kernel.SetMask(tid, target.mask());
    if (set == SetResult::kOk) {
      outcome = Outcome::kMoved;
      report.moved.push_back(tid);
    } else if (set == SetResult::kRefused) {
      refused_ = true;
    } else {
      ended_ = true;
      outcome = Worse(outcome, Outcome::kUnsure);
    }
  }
  return outcome;
}

Outcome Threads::LookAtThreads(Kernel& kernel, const Target& target,
                               std::span<const pid_t> threads, Report& report) {
  Outcome outcome = Outcome::kSettled;
  bool fresh = false;
  std::uint32_t last_order = 0;
  for (pid_t tid : threads) {
    auto known = known_.find(tid);
    std::uint32_t order = known == known_.end() ? 0 : known->second;
    if (!fresh && order > last_order) {
      last_order = order;
      if (tid == pid_) outcome = Worse(outcome, LookAt(kernel, target, tid, report));
      continue;
    }
    fresh = true;
    grew_ = grew_ || !order;
    known_[tid] = ++next_order_;
    outcome = Worse(outcome, LookAt(kernel, target, tid, report));
  }
  return outcome;
}

// The threads a set dealt with, in the order it listed them, are those a
// look knows; counted only once a look needs them.
void Threads::Know() {
  if (known_from_ == KnownFrom::kLooks) return;
  known_.clear();
  next_order_ = 0;
  for (pid_t tid : known_from_ == KnownFrom::kFirstSet ? listed_ : relisted_)
    known_.emplace(tid, ++next_order_);
  known_from_ = KnownFrom::kLooks;
}

// A thread is set unless it is on the target already. What the kernel
// answers for the set itself tells what a cpuset keeps of the mask: a
// thread found there again has not moved.
Outcome Threads::LookAt(Kernel& kernel, const Target& target, pid_t tid, Report& report) {
  std::optional<Mask> current = kernel.GetMask(tid);
  if (!current) {
    ended_ = true;
    return Outcome::kUnsure;
  }
  if (target.Holds(*current)) return Outcome::kSettled;
  SetResult set = kernel.SetMask(tid, target.mask());
  if (set != SetResult::kOk) {
    if (set == SetResult::kRefused) refused_ = true;
    return set == SetResult::kGone ? Outcome::kUnsure : Outcome::kSettled;
  }
  std::optional<Mask> kept = kernel.GetMask(tid);
  if (kept) report.kept.push_back(*kept);
  if (kept == current) return Outcome::kSettled;
  report.moved.push_back(tid);
  return Outcome::kMoved;
}

// A list read in one part needs no count to know it is whole: a thread
// that ended under the reading cut it short, and its set found it gone.
// Read in several parts, a list can skip a thread where one before the
// place it went on from ended (first_tid, fs/proc/base.c).
Report Threads::Set(Kernel& kernel, const Target& target) {
  refused_ = false;
  ended_ = false;
  grew_ = false;
  Report report;
  Outcome outcome = Outcome::kSettled;
  std::size_t count = 0;
  if (std::exchange(read_whole_, true)) {
    if (list_->ListFrom(0, relisted_) != Listed::kOk) refused_ = true;
    count = relisted_.size();
    outcome = SetThreads(kernel, target, relisted_, report);
    known_from_ = KnownFrom::kLaterSet;
  } else {
    known_from_ = KnownFrom::kFirstSet;
    for (;;) {
      outcome = Worse(outcome, SetThreads(kernel, target,
                                          std::span<const pid_t>(listed_).subspan(count), report));
      count = listed_.size();
      if (complete_) break;
      if (ReadMore() != Listed::kOk) {
        refused_ = true;
        break;
      }
    }
  }
  last_count_ = count;
  saw_all_ = !ended_ && (reads_ <= 1 || list_->Count() == static_cast<long>(count));
  // A look at a short list reads it whole.
  last_whole_ = count > policy::kLookOverlap && saw_all_;
  report.outcome = outcome;
  return report;
}

// After a look that saw every thread, only the end of the list can hold
// threads made since, so a look reads from a little before where that one
// ended, and reads it all if what it finds there is not a thread it knows.
Report Threads::Look(Kernel& kernel, const Target& target) {
  Know();
  Report report;
  // A process of one thread that still has one has no other: a thread
  // that ends takes its process with it when it is the only one.
  if (saw_all_ && last_count_ == 1 && list_->Count() == 1) {
    newest_ = 0;
    report.outcome = LookAt(kernel, target, pid_, report);
    return report;
  }
  std::size_t skip =
      last_whole_ && last_count_ > policy::kLookOverlap ? last_count_ - policy::kLookOverlap : 0;
  Listed read = list_->ListFrom(skip, looked_);
  if (read == Listed::kOk && skip && (looked_.empty() || !known_.count(looked_.front()))) {
    skip = 0;
    read = list_->ListFrom(0, looked_);
  }
  if (read != Listed::kOk) {
    if (read == Listed::kNoMemory) refused_ = true;
    return report;
  }
  newest_ = skip + looked_.size() > 1 && !looked_.empty() ? looked_.back() : 0;
  // A list from a little before the end does not hold the first thread,
  // which needs no look there: it begins with a thread this one knew, so
  // no thread has called execve since, which ends every thread but the
  // one that calls it (de_thread, fs/exec.c).
  Outcome outcome = LookAtThreads(kernel, target, looked_, report);
  last_count_ = skip + looked_.size();
  last_whole_ = saw_all_ = list_->Count() == static_cast<long>(last_count_);
  if (outcome == Outcome::kSettled && !last_whole_) outcome = Outcome::kUnsure;
  report.outcome = outcome;
  return report;
}

}  // namespace engine
