#include "pass.h"

#include <algorithm>
#include <chrono>
#include <ranges>
#include <utility>

#include "policy.h"

namespace engine {

Pass::Pass(Kernel& kernel) : kernel_(kernel), budget_(policy::kWaitBound) {}

void Pass::Begin() {
  began_ = kernel_.Now();
  made_at_start_ = Reading(0).made;
  // A machine loaded over the last minute, or with a task waiting for a
  // processor now, is loaded: the priority at once, for the whole walk.
  double load = reading_.load_average;
  if (reading_.processors > 0 && load >= static_cast<double>(reading_.processors))
    TakePriority(static_cast<long long>(load));
  else if (reading_.Crowded())
    TakePriority(reading_.running);
}

void Pass::Finish() {
  Settle();
  for (pid_t pid : std::exchange(left_to_readings_, {})) LookAgain(pid);
  walk_at_ = 0;
  std::erase_if(entries_, [](const auto& entry) { return !entry.second.adopted; });
}

Pass::Entry* Pass::FindEntry(pid_t pid) {
  auto found = entries_.find(pid);
  return found == entries_.end() ? nullptr : &found->second;
}

Threads* Pass::Find(ProcessRef process) {
  Entry* entry = FindEntry(process.pid);
  return entry && entry->serial == process.serial ? &entry->threads : nullptr;
}

Pass::Entry& Pass::Hold(pid_t pid, std::unique_ptr<ThreadList> list) {
  return entries_.try_emplace(pid, Threads(pid, std::move(list)), ++next_serial_).first->second;
}

// A run out of descriptors makes checks early to free theirs, and lets go
// of processes that wait for nothing, so no process is passed over for
// lack of one.
std::unique_ptr<ThreadList> Pass::OpenThreads(pid_t pid) {
  for (;;) {
    Opened why;
    std::unique_ptr<ThreadList> list = kernel_.OpenThreads(pid, why);
    if (list || why != Opened::kNoDescriptors) return list;
    if (!queue_.empty()) {
      CheckOldest();
      continue;
    }
    auto idle = std::find_if(entries_.begin(), entries_.end(), [this](const auto& entry) {
      return entry.first != walk_at_ && !entry.second.adopted && !entry.second.queued;
    });
    if (idle == entries_.end()) return nullptr;
    entries_.erase(idle);
  }
}

std::optional<ProcessRef> Pass::Visit(pid_t pid) {
  if (pid_t left = std::exchange(walk_at_, 0)) Drop(left);
  Entry* entry = FindEntry(pid);
  // One the pass had under this pid may have ended, and the pid gone to
  // the process the walk has come to.
  if (entry && !entry->adopted && !entry->threads.Alive()) {
    entries_.erase(pid);
    entry = nullptr;
  }
  if (!entry) {
    std::unique_ptr<ThreadList> list = OpenThreads(pid);
    if (!list) return std::nullopt;
    entry = &Hold(pid, std::move(list));
  }
  walk_at_ = pid;
  if (entry->threads.ReadMore() != Listed::kOk || entry->threads.listed().empty()) {
    Drop(std::exchange(walk_at_, 0));
    return std::nullopt;
  }
  return ProcessRef{pid, entry->serial};
}

bool Pass::Open(pid_t pid) {
  if (FindEntry(pid)) return true;
  std::unique_ptr<ThreadList> list = OpenThreads(pid);
  if (!list) return false;
  Hold(pid, std::move(list));
  return true;
}

void Pass::Adopt(Threads threads) {
  pid_t pid = threads.pid();
  entries_.erase(pid);
  entries_.try_emplace(pid, std::move(threads), ++next_serial_).first->second.adopted = true;
}

std::optional<Threads> Pass::Release(pid_t pid) {
  auto found = entries_.find(pid);
  if (found == entries_.end()) return std::nullopt;
  std::optional<Threads> threads(std::move(found->second.threads));
  entries_.erase(found);
  return threads;
}

// A process the walk has left, with no check to come, is let go, unless
// it makes things: it is looked at again at the end.
void Pass::Drop(pid_t pid) {
  Entry* entry = FindEntry(pid);
  if (entry && !entry->queued && !entry->adopted && pid != walk_at_ && !makers_.count(pid))
    entries_.erase(pid);
}

bool Pass::Set(pid_t pid, Mask mask) {
  if (!mask) return false;
  if (!target_ || target_->mask() != mask) {
    // The checks waiting are of sets to the mask before.
    Settle();
    target_.emplace(mask);
  }
  // A walk slowed down by a loaded machine reads it once it has gone on
  // long enough to take the priority if it is.
  Time priority_due = began_ + policy::kPriorityAfter;
  if (!priority_taken_ && reading_at_ < priority_due && kernel_.Now() >= priority_due)
    Reading(++events_);
  Entry* entry = Open(pid) ? FindEntry(pid) : nullptr;
  if (!entry) return false;
  if (entry->set_to == mask) return entry->succeeded;
  Apply(pid, entry->threads.Set(kernel_, *target_));
  entry->set_event = events_;
  entry->set_to = mask;
  entry->succeeded = !entry->threads.refused();
  entry->checks = 0;
  entry->still = false;
  if (!entry->queued) Enqueue(pid, *entry, kernel_.Now() + policy::kCheckDelay);
  bool succeeded = entry->succeeded;
  while (queue_.size() > policy::kMostChecksWaiting) CheckOldest();
  return succeeded;
}

// Every set and move is an event; a move is one that a reading of the
// machine's activity has to come after. The caller's own threads make
// nothing while it runs.
Outcome Pass::Apply(pid_t pid, const Report& report) {
  ++events_;
  if (!report.moved.empty()) latest_ = events_;
  for (Mask kept : report.kept) target_->Learn(kept);
  if (pid != kernel_.Self()) {
    Time now = kernel_.Now();
    for (pid_t tid : report.moved) forks_.Add({pid, tid}, now);
  }
  return report.outcome;
}

void Pass::Settle() {
  FindStill();
  while (!queue_.empty()) CheckOldest();
  if (checks_.quiet || checks_.left)
    kernel_.Note({Step::kChecksUnlooked, checks_.quiet, checks_.left});
  if (checks_.looked) kernel_.Note({Step::kChecksLooked, checks_.looked, checks_.followed});
  checks_ = {};
}

// Checks not due yet whose processes have no thread in the kernel, where
// it could be making a task, need no waiting for while the machine has
// still made nothing once their states are read: tasks busy outside the
// caller's view make nothing in it. Nor do their threads need watching at
// the wait for forks. Only so many states are read, from the check due
// last back: the other checks, due sooner, wait for their time.
void Pass::FindStill() {
  if (queue_.empty() || made_at_start_ < 0 || reading_.made != made_at_start_) return;
  const Activity& machine = Reading(events_);
  if (machine.made != made_at_start_ || machine.Quiet()) return;
  Time now = kernel_.Now();
  std::vector<pid_t> still;
  std::size_t reads = 0;
  for (pid_t pid : queue_ | std::views::reverse) {
    Entry* entry = FindEntry(pid);
    if (!entry) continue;
    if (entry->due <= now) break;
    if (!entry->set_to || !entry->threads.saw_all()) continue;
    const std::vector<pid_t>& threads = entry->threads.listed();
    if (reads + threads.size() > policy::kMostStateReads) break;
    reads += threads.size();
    if (NoneInTheKernel(pid, threads)) still.push_back(pid);
  }
  if (still.empty() || Reading(++events_).made != made_at_start_) return;
  for (pid_t pid : still) {
    FindEntry(pid)->still = true;
    forks_.Clear(pid);
  }
}

// Whether, as far as their states tell, none of the threads is in the
// kernel. The caller's own threads make nothing while it runs.
bool Pass::NoneInTheKernel(pid_t pid, const std::vector<pid_t>& threads) {
  if (pid == kernel_.Self()) return true;
  return std::ranges::none_of(threads, [&](pid_t tid) {
    ThreadState state = kernel_.Thread({pid, tid});
    return !state.gone && (state.may_fork || state.waiting);
  });
}

void Pass::Enqueue(pid_t pid, Entry& entry, Time due) {
  queue_.push_back(pid);
  entry.queued = true;
  entry.due = due;
}

void Pass::CheckOldest() {
  pid_t pid = queue_.front();
  queue_.pop_front();
  Entry* entry = FindEntry(pid);
  if (!entry) return;
  entry->queued = false;
  Outcome outcome = Check(*entry);
  if (outcome != Outcome::kSettled && ++entry->checks < policy::kMostChecks) {
    Enqueue(pid, *entry, kernel_.Now() + policy::kCheckDelay);
    return;
  }
  if (outcome == Outcome::kMoved) {
    entry->succeeded = false;
    kernel_.Note({Step::kCheckGaveUp, pid});
  }
  Drop(pid);
}

// A process whose threads were all seen can have no new one to look at
// while the machine has made none. If nothing else is running or waiting
// either, or none of its own threads was in the kernel (FindStill),
// nothing is in the making, so the check needs no waiting for. Once
// a reading shows the machine has made something, none is read again.
// Then, once checks are left to the readings of new tasks, the check of a
// process of one thread is, at the time it came due.
Outcome Pass::Check(Entry& entry) {
  if (!entry.set_to) return Outcome::kSettled;
  pid_t pid = entry.threads.pid();
  bool may_skip = entry.threads.saw_all() && made_at_start_ >= 0 && reading_.made == made_at_start_;
  if (may_skip) {
    const Activity& machine = Reading(entry.set_event);
    if (machine.made != made_at_start_) {
      may_skip = false;
    } else if (machine.Quiet() || std::exchange(entry.still, false)) {
      settled_unlooked_.push_back(pid);
      checks_.quiet++;
      return Outcome::kSettled;
    }
  }
  Sleep(entry.due);
  if (may_skip && Reading(entry.set_event, entry.due).made == made_at_start_) {
    settled_unlooked_.push_back(pid);
    checks_.quiet++;
    return Outcome::kSettled;
  }
  if (checks_left_to_readings_ && entry.threads.alone()) {
    left_to_readings_.push_back(pid);
    checks_.left++;
    return Outcome::kSettled;
  }
  checks_.looked++;
  Report report = entry.threads.Look(kernel_, *target_);
  Apply(pid, report);
  Outcome outcome = Chase(pid, report);
  if (entry.threads.refused()) entry.succeeded = false;
  // A process whose newest thread is still in the midst of something, as a
  // thread held on a lock while it makes the next does, may be making one.
  if (entry.threads.grew() ||
      (entry.threads.newest() && kernel_.Thread({pid, entry.threads.newest()}).may_fork))
    makers_.insert(pid);
  if (outcome != Outcome::kSettled) checks_.followed++;
  return outcome;
}

void Pass::AddMaker(pid_t pid) {
  if (pid > 0) makers_.insert(pid);
}

// A thread seen in the midst of making a thread has made it by now (the
// wait for forks saw to that); if it was moved meanwhile, the new one is
// off the mask, and only a look at its process finds it.
Outcome Pass::LookAgainAtMakers() {
  if (!target_ || reading_.made == made_at_start_) return Outcome::kSettled;
  Outcome outcome = Outcome::kSettled;
  long long moved = 0, unsure = 0;
  std::vector<pid_t> makers(makers_.begin(), makers_.end());
  std::ranges::sort(makers);
  for (pid_t pid : makers) {
    Outcome look = Chase(pid, LookAgain(pid));
    moved += look == Outcome::kMoved;
    unsure += look == Outcome::kUnsure;
    outcome = Worse(outcome, look);
  }
  kernel_.Note({Step::kMakersLookedAt, moved, unsure});
  return outcome;
}

// A look that moved a thread in the midst of making one came too late for
// the one it is making, which copied the old mask: a chain of threads,
// each making the next and ending, stays a step ahead of looks made a
// while apart, the more so when its forks are held on a lock. So the
// process is looked at again at once while a look moves a thread it had
// not moved, or the newest thread it moved is still in a call that makes
// tasks or has gone, having made its next: the next one is moved as soon
// as it shows, before it makes its own.
Outcome Pass::Chase(pid_t pid, const Report& first) {
  if (first.outcome != Outcome::kMoved || !target_) return first.outcome;
  Time began = kernel_.Now();
  Time until = std::min(began + policy::kChaseTime, budget_.Until(began));
  std::vector<pid_t> chased = first.moved;
  for (int look = 0; look < policy::kMostChaseLooks && kernel_.Now() < until; look++) {
    Entry* entry = FindEntry(pid);
    if (!entry) break;
    Report report = entry->threads.Look(kernel_, *target_);
    Apply(pid, report);
    bool fresh = std::ranges::any_of(report.moved, [&](pid_t tid) {
      return std::ranges::find(chased, tid) == chased.end();
    });
    chased.insert(chased.end(), report.moved.begin(), report.moved.end());
    if (fresh) continue;
    pid_t newest = entry->threads.newest();
    if (!newest || std::ranges::find(chased, newest) == chased.end()) break;
    ThreadState state = kernel_.Thread({pid, newest});
    if (!state.gone && !state.forking) break;
    // It waits for the fork to end, as the processor it may share with
    // the run lets it.
    if (!state.gone) kernel_.SleepUntil(std::min(kernel_.Now() + policy::kChasePoll, until));
  }
  budget_.Spend(began, kernel_.Now());
  kernel_.Note({Step::kChased,
                std::chrono::duration_cast<std::chrono::microseconds>(kernel_.Now() - began).count(),
                static_cast<long long>(chased.size() - first.moved.size())});
  return first.outcome;
}

Report Pass::LookAgain(pid_t pid) {
  if (!target_) return {};
  Entry* entry = FindEntry(pid);
  if (!entry) {
    if (!Open(pid)) return {};
    entry = FindEntry(pid);
    entry->set_to = target_->mask();
  }
  // One that keeps leaving the mask is not confined, here as at its checks.
  if (!entry->set_to || entry->checks >= policy::kMostChecks) return {};
  entry->checks++;
  Report report = entry->threads.Look(kernel_, *target_);
  Apply(pid, report);
  return report;
}

Outcome Pass::LookAgainAfterReadings(Coverage coverage) {
  std::vector<pid_t> left = std::exchange(left_to_readings_, {});
  if (coverage == Coverage::kEveryTask) return Outcome::kSettled;
  Outcome outcome = Outcome::kSettled;
  long long looked = 0;
  for (pid_t pid : left) {
    if (coverage == Coverage::kSomeUnread || PlaceOf(pid) == Place::kOff) {
      outcome = Worse(outcome, LookAgain(pid).outcome);
      Drop(pid);
      looked++;
    }
  }
  kernel_.Note({Step::kReadingsMissed, static_cast<long long>(coverage), looked});
  return outcome;
}

Activity Pass::WaitForForks(bool every_thread, bool still) {
  Activity recent = Reading(latest_);
  // A thread moved in the midst of a fork before the kernel gave the new
  // task its pid (alloc_pid comes late in copy_process, kernel/fork.c)
  // makes it on the old mask once it gets a processor, and no reading of
  // new tasks can tell of it before: where tasks wait for a processor, that
  // can be long after the run.
  every_thread = every_thread || crowded_;
  // Checks were settled with no look as nothing had been made; the
  // machine has made something since, so a thread held on a lock in the
  // midst of making one may have been why nothing was.
  if (recent.made != made_at_start_) {
    makers_.insert(settled_unlooked_.begin(), settled_unlooked_.end());
    settled_unlooked_.clear();
  }
  Time before = kernel_.Now();
  // With nothing made in view since the walk listed /proc, well after the
  // last move not cleared, no thread moved was in the midst of a fork that
  // copied its old mask, as for a check: its task would have shown by then.
  bool pending = every_thread || !still || before - forks_.latest() < policy::kCheckDelay;
  ForkWatch::Result wait = forks_.Wait(kernel_, budget_, recent, makers_, every_thread, pending);
  makers_.insert(wait.makers.begin(), wait.makers.end());
  reading_ = wait.machine;
  crowded_ = crowded_ || reading_.Crowded();
  reading_at_ = before;
  reading_event_ = events_;
  kernel_.Note({Step::kForksAwaited,
                std::chrono::duration_cast<std::chrono::microseconds>(kernel_.Now() - before).count(),
                wait.watched});
  if (budget_.Spent()) kernel_.Note({Step::kBudgetSpent});
  return reading_;
}

void Pass::Sleep(Time until) {
  Time now = kernel_.Now();
  if (until <= now) return;
  kernel_.SleepUntil(std::min(until, budget_.Until(now)));
  budget_.Spend(now, kernel_.Now());
}

const Activity& Pass::ActivityAfterLastMove() { return Reading(latest_); }

bool Pass::Succeeded(pid_t pid) {
  Entry* entry = FindEntry(pid);
  return entry && entry->succeeded;
}

// One reading of the machine answers for everything asked of it until
// something new is asked.
const Activity& Pass::Reading(std::uint64_t event, Time at_least) {
  if (reading_event_ < event || reading_at_ < at_least || reading_at_ == Time::min()) {
    reading_at_ = kernel_.Now();
    reading_event_ = events_;
    reading_ = kernel_.Machine();
    crowded_ = crowded_ || reading_.Crowded();
    // A task waits for a processor, and the run must not be the one.
    if (reading_at_ >= began_ + policy::kPriorityAfter && reading_.Crowded())
      TakePriority(reading_.running);
  }
  return reading_;
}

void Pass::TakePriority(long long tasks) {
  if (std::exchange(priority_taken_, true)) return;
  kernel_.TakePriority();
  kernel_.Note({Step::kPriorityTaken, tasks, reading_.processors});
}

Pass::Place Pass::PlaceOf(pid_t pid) const {
  if (!target_) return Place::kOn;
  std::optional<Mask> mask = kernel_.GetMask(pid);
  if (!mask) return Place::kGone;
  return target_->Holds(*mask) ? Place::kOn : Place::kOff;
}

}  // namespace engine
