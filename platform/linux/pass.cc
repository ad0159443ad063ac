#include "pass.h"

#include <chrono>
#include <utility>

namespace engine {
namespace {

using std::chrono::microseconds;

// A thread being made copies its creator's mask before it shows in /proc,
// and so does a process being forked (copy_process, kernel/fork.c). So a
// set is checked (its process's threads looked at again) this much later,
// and again after every check that found a thread to move or could not be
// sure. A check that moves a thread looks again at once, a few times, to
// catch what that thread was making before it makes more: a chain of
// threads, each making the next and ending, otherwise stays a step ahead.
// A process still leaving the mask at its last check is not confined.
constexpr auto kCheckDelay = microseconds(250);
constexpr int kMaxChecks = 64;
constexpr int kChaseLooks = 8;
// Checks are made when the pass settles, or earlier when more than this
// many sets wait for theirs, each with its process's directory open.
constexpr std::size_t kMaxWaiting = 256;
// However loaded the machine, a run waits this long at most, in all.
constexpr auto kWaitBound = std::chrono::seconds(1);

// No thread is making anything while none but the caller is running or
// waiting for I/O.
bool Alone(const Activity& machine) { return machine.running == 1 && machine.blocked == 0; }

}  // namespace

Pass::Pass(Kernel& kernel) : kernel_(kernel), budget_(kWaitBound) {}

void Pass::Begin() {
  made_at_start_ = Reading(0).made;
}

void Pass::Finish() {
  Settle();
  for (pid_t pid : std::exchange(unaccounted_, {})) LookAgain(pid);
  walk_at_ = 0;
  std::erase_if(entries_, [](const auto& entry) { return !entry.second.adopted; });
}

Pass::Entry* Pass::Find(pid_t pid) {
  auto found = entries_.find(pid);
  return found == entries_.end() ? nullptr : &found->second;
}

// A run out of descriptors makes checks early to free theirs, so no
// process is passed over for lack of one.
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

Threads* Pass::Visit(pid_t pid) {
  if (pid_t left = std::exchange(walk_at_, 0)) Drop(left);
  Entry* entry = Find(pid);
  // One the pass had under this pid may have ended, and the pid gone to
  // the process the walk has come to.
  if (entry && !entry->adopted && !entry->threads.Alive()) {
    entries_.erase(pid);
    entry = nullptr;
  }
  if (!entry) {
    std::unique_ptr<ThreadList> list = OpenThreads(pid);
    if (!list) return nullptr;
    entry = &entries_.try_emplace(pid, Threads(pid, std::move(list))).first->second;
  }
  walk_at_ = pid;
  if (entry->threads.ReadMore() != Listed::kOk || entry->threads.listed().empty()) {
    Drop(std::exchange(walk_at_, 0));
    return nullptr;
  }
  return &entry->threads;
}

bool Pass::Open(pid_t pid) {
  if (Find(pid)) return true;
  std::unique_ptr<ThreadList> list = OpenThreads(pid);
  if (!list) return false;
  entries_.try_emplace(pid, Threads(pid, std::move(list)));
  return true;
}

void Pass::Adopt(Threads threads) {
  pid_t pid = threads.pid();
  entries_.erase(pid);
  entries_.try_emplace(pid, std::move(threads)).first->second.adopted = true;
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
  Entry* entry = Find(pid);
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
  Entry* entry = Open(pid) ? Find(pid) : nullptr;
  if (!entry) return false;
  if (entry->set_to == mask) return entry->succeeded;
  Outcome outcome = entry->threads.Set(kernel_, *target_, moved_);
  entry->set_event = ++events_;
  if (outcome == Outcome::kMoved) latest_ = events_;
  NoteMoved(pid);
  entry->set_to = mask;
  entry->succeeded = !entry->threads.refused();
  entry->checks = 0;
  if (!entry->queued) Enqueue(pid, *entry, kernel_.Now() + kCheckDelay);
  bool succeeded = entry->succeeded;
  while (queue_.size() > kMaxWaiting) CheckOldest();
  return succeeded;
}

void Pass::Settle() {
  while (!queue_.empty()) CheckOldest();
}

// The caller's own threads make nothing while it runs.
void Pass::NoteMoved(pid_t pid) {
  if (pid != kernel_.Self())
    for (pid_t tid : moved_) forks_.Add(pid, tid);
  moved_.clear();
}

void Pass::Enqueue(pid_t pid, Entry& entry, Time due) {
  queue_.push_back(pid);
  entry.queued = true;
  entry.due = due;
}

void Pass::CheckOldest() {
  pid_t pid = queue_.front();
  queue_.pop_front();
  Entry* entry = Find(pid);
  if (!entry) return;
  entry->queued = false;
  Outcome outcome = Check(*entry);
  if (outcome != Outcome::kSettled && ++entry->checks < kMaxChecks) {
    Enqueue(pid, *entry, kernel_.Now() + kCheckDelay);
    return;
  }
  if (outcome == Outcome::kMoved) entry->succeeded = false;
  Drop(pid);
}

// A process whose threads were all seen can have no new one to look at
// while the machine has made none. If nothing else is running or waiting
// either, nothing is in the making, so the check needs no waiting for. Once
// a reading shows the machine has made something, none is read again.
// Then, when the caller reads the tasks given pids during the pass, the
// check of a process of one thread is left to it (Account), at the time
// it came due.
Outcome Pass::Check(Entry& entry) {
  if (!entry.set_to) return Outcome::kSettled;
  bool may_skip = entry.threads.saw_all() && made_at_start_ >= 0 && reading_.made == made_at_start_;
  if (may_skip) {
    const Activity& machine = Reading(entry.set_event);
    if (machine.made != made_at_start_) {
      may_skip = false;
    } else if (Alone(machine)) {
      unlooked_.push_back(entry.threads.pid());
      return Outcome::kSettled;
    }
  }
  Sleep(entry.due);
  if (may_skip && Reading(entry.set_event, entry.due).made == made_at_start_) {
    unlooked_.push_back(entry.threads.pid());
    return Outcome::kSettled;
  }
  if (accounts_ && entry.threads.alone()) {
    unaccounted_.push_back(entry.threads.pid());
    return Outcome::kSettled;
  }
  Outcome outcome = entry.threads.Look(kernel_, *target_, moved_);
  if (outcome == Outcome::kMoved) {
    latest_ = ++events_;
    for (int chase = 0; chase < kChaseLooks; chase++) {
      if (entry.threads.Look(kernel_, *target_, moved_) != Outcome::kMoved) break;
      latest_ = ++events_;
    }
  }
  NoteMoved(entry.threads.pid());
  if (entry.threads.refused()) entry.succeeded = false;
  // A process whose newest thread is still in the midst of something, as a
  // thread held on a lock while it makes the next does, may be making one.
  pid_t pid = entry.threads.pid();
  if (entry.threads.grew() ||
      (entry.threads.newest() && kernel_.Thread(pid, entry.threads.newest()).may_fork))
    makers_.insert(pid);
  return outcome;
}

// Its parent was moved in the midst of making it, or not reached yet: both
// may go on making processes, the parent as a spawner does, the newcomer
// as a link of a chain does.
void Pass::Born(pid_t pid) {
  makers_.insert(pid);
  WatchMakerOf(pid);
}

void Pass::WatchMakerOf(pid_t tid) {
  if (pid_t parent = kernel_.Parent(tid); parent > 0) makers_.insert(parent);
}

// A thread seen in the midst of making a thread has made it by now (the
// wait for forks saw to that); if it was moved meanwhile, the new one is
// off the mask, and only a look at its process finds it.
Outcome Pass::LookAgainAtMakers() {
  if (!target_ || reading_.made == made_at_start_) return Outcome::kSettled;
  Outcome outcome = Outcome::kSettled;
  std::vector<pid_t> makers(makers_.begin(), makers_.end());
  for (pid_t pid : makers) outcome = Worse(outcome, LookAgain(pid));
  return outcome;
}

Outcome Pass::LookAgain(pid_t pid) {
  if (!target_) return Outcome::kSettled;
  Entry* entry = Find(pid);
  if (!entry) {
    if (!Open(pid)) return Outcome::kSettled;
    entry = Find(pid);
    entry->set_to = target_->mask();
  }
  // One that keeps leaving the mask is not confined, here as at its checks.
  if (!entry->set_to || entry->checks >= kMaxChecks) return Outcome::kSettled;
  entry->checks++;
  Outcome look = entry->threads.Look(kernel_, *target_, moved_);
  if (look == Outcome::kMoved) latest_ = ++events_;
  NoteMoved(pid);
  return look;
}

Outcome Pass::Account(Accounted accounted) {
  std::vector<pid_t> left = std::exchange(unaccounted_, {});
  Outcome outcome = Outcome::kSettled;
  if (accounted == Accounted::kAll) return outcome;
  for (pid_t pid : left) {
    if (accounted == Accounted::kNone || PlaceOf(pid) == Place::kOff) {
      outcome = Worse(outcome, LookAgain(pid));
      Drop(pid);
    }
  }
  return outcome;
}

Activity Pass::WaitForForks(bool unaccounted) {
  Activity recent = Reading(latest_);
  // Checks were settled without a look as nothing had been made; the
  // machine has made something since, so a thread held on a lock in the
  // midst of making one may have been why nothing was.
  if (recent.made != made_at_start_) {
    makers_.insert(unlooked_.begin(), unlooked_.end());
    unlooked_.clear();
  }
  Time before = kernel_.Now();
  reading_ = forks_.Wait(kernel_, budget_, recent, makers_, unaccounted);
  reading_at_ = before;
  reading_event_ = events_;
  return reading_;
}

void Pass::Sleep(Time until) {
  Time now = kernel_.Now();
  if (until <= now) return;
  kernel_.SleepUntil(std::min(until, budget_.Until(now)));
  budget_.Spend(now, kernel_.Now());
}

Activity Pass::Recent() { return Reading(latest_); }

void Pass::Mark() { latest_ = ++events_; }

bool Pass::Succeeded(pid_t pid) {
  Entry* entry = Find(pid);
  return entry && entry->succeeded;
}

// One reading of the machine answers for everything asked of it until
// something new is asked.
const Activity& Pass::Reading(std::uint64_t event, Time at_least) {
  if (reading_event_ < event || reading_at_ < at_least || reading_at_ == Time::min()) {
    reading_at_ = kernel_.Now();
    reading_event_ = events_;
    reading_ = kernel_.Machine();
  }
  return reading_;
}

Pass::Place Pass::PlaceOf(pid_t pid) {
  if (!target_) return Place::kOn;
  std::optional<Mask> mask = kernel_.GetMask(pid);
  if (!mask) return Place::kGone;
  return target_->Holds(*mask) ? Place::kOn : Place::kOff;
}

}  // namespace engine
