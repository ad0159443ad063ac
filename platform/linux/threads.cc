#include "threads.h"

#include <utility>

namespace engine {
namespace {

// Threads a look lists again before the end of what the last one saw:
// enough to find one it knew even if some of those have gone.
constexpr std::size_t kOverlap = 16;

}  // namespace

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

bool Threads::Alive() { return list_->ListFrom(0, again_) == Listed::kOk && !again_.empty(); }

// Sets the listed threads. A set sets them all. A look lists threads in the
// order they were made, so those it knows, in the order it knows them,
// were dealt with already; from the first thread that is new or out of
// that order (a reused tid), each is looked at and set unless it is on the
// target already, as most are, made by threads already set. A thread once
// set stays set: its creator came before it in the list, and the kernel
// may give a new thread its creator's mask again just after it shows
// (cpuset_fork, kernel/cgroup/cpuset.c).
// kMoved if it moved any, else kUnsure if a listed thread has gone
// meanwhile: the kernel's listing of a process's threads stops where a
// thread exits under it (next_tid, fs/proc/base.c), so the thread after it,
// often the one it just made, may be missing.
Outcome Threads::SetThreads(Kernel& kernel, Target& target, std::span<const pid_t> threads,
                            bool look, std::vector<pid_t>& moved) {
  Outcome outcome = Outcome::kSettled;
  bool fresh = !look;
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
    std::optional<Mask> current;
    if (look) {
      current = kernel.GetMask(tid);
      if (!current) {
        ended_ = true;
        outcome = Worse(outcome, Outcome::kUnsure);
        continue;
      }
      if (target.Holds(*current)) continue;
    }
    SetResult set = kernel.SetMask(tid, target.mask());
    if (set != SetResult::kOk) {
      if (set == SetResult::kRefused) {
        refused_ = true;
      } else {
        ended_ = true;
        outcome = Worse(outcome, Outcome::kUnsure);
      }
      continue;
    }
    // What the kernel answers for the set itself: where a cpuset keeps the
    // thread, on a part of the mask, a look finds it again.
    if (look) {
      std::optional<Mask> kept = kernel.GetMask(tid);
      if (kept) target.Learn(*kept);
      if (kept == current) continue;
    }
    outcome = Outcome::kMoved;
    moved.push_back(tid);
  }
  return outcome;
}

// A list read in one part needs no count to know it is whole: a thread
// that ended under the reading cut it short, and its set found it gone.
// Read in several parts, a list can skip a thread where one before the
// place it went on from ended (first_tid, fs/proc/base.c).
Outcome Threads::Set(Kernel& kernel, Target& target, std::vector<pid_t>& moved) {
  refused_ = false;
  ended_ = false;
  known_.clear();
  next_order_ = 0;
  Outcome outcome = Outcome::kSettled;
  std::size_t count = 0;
  if (std::exchange(read_whole_, true)) {
    if (list_->ListFrom(0, again_) != Listed::kOk) refused_ = true;
    count = again_.size();
    outcome = SetThreads(kernel, target, again_, false, moved);
  } else {
    for (;;) {
      outcome = Worse(outcome, SetThreads(kernel, target, std::span<const pid_t>(listed_).subspan(count),
                                          false, moved));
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
  last_whole_ = count > kOverlap && saw_all_;
  return outcome;
}

// After a look that saw every thread, only the end of the list can hold
// threads made since, so a look reads from a little before where that one
// ended, and reads it all if what it finds there is not a thread it knows.
Outcome Threads::Look(Kernel& kernel, Target& target, std::vector<pid_t>& moved) {
  // A process of one thread that still has one has no other: a thread
  // that ends takes its process with it when it is the only one.
  if (saw_all_ && last_count_ == 1 && list_->Count() == 1) return Outcome::kSettled;
  std::size_t skip = last_whole_ && last_count_ > kOverlap ? last_count_ - kOverlap : 0;
  Listed read = list_->ListFrom(skip, again_);
  if (read == Listed::kOk && skip && (again_.empty() || !known_.count(again_.front()))) {
    skip = 0;
    read = list_->ListFrom(0, again_);
  }
  if (read != Listed::kOk) {
    if (read == Listed::kNoMemory) refused_ = true;
    return Outcome::kSettled;
  }
  Outcome outcome = SetThreads(kernel, target, again_, true, moved);
  last_count_ = skip + again_.size();
  last_whole_ = saw_all_ = list_->Count() == static_cast<long>(last_count_);
  if (outcome == Outcome::kSettled && !last_whole_) outcome = Outcome::kUnsure;
  return outcome;
}

}  // namespace engine
