#include "pass.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace pass {
namespace {

using confine::Clock;
using confine::Outcome;

// A thread being made copies its creator's mask before it shows in /proc,
// and so does a process being forked (copy_process, kernel/fork.c). So a
// set looks at the process's threads again this much later, and again
// after every look that found a thread to move or could not be sure. A
// look that moves a thread looks again at once, a few times, to catch what
// that thread was making before it makes more: a chain of threads, each
// making the next and ending, otherwise stays a step ahead.
constexpr auto kCheckDelay = std::chrono::microseconds(250);
// Checks wait this much longer, so that one look at the machine's count of
// threads made answers for the many sets made meanwhile.
constexpr auto kCheckBatch = std::chrono::microseconds(250);
constexpr int kMaxChecks = 64;
constexpr int kChaseLooks = 8;
// A thread moved while it was making a process, after that process copied
// its mask (copy_process, kernel/fork.c), makes it off the mask, and it
// shows only once made; on a busy processor that can take a while. How
// long a pass waits for that at most, each time, and between looks.
constexpr auto kForkWait = std::chrono::seconds(1);
constexpr auto kFirstForkPoll = std::chrono::microseconds(200);
constexpr auto kLastForkPoll = std::chrono::milliseconds(5);
// How long it watches for a moment when nothing else runs, and how often.
constexpr auto kIdleWatch = std::chrono::milliseconds(2);
constexpr auto kIdlePoll = std::chrono::microseconds(20);
// Sets waiting for their check, each with its directory open.
constexpr std::size_t kMaxPending = 256;

Pass* current = nullptr;
std::uint64_t passes = 0;

}  // namespace

std::shared_ptr<Pass> Pass::Join() {
  if (current) return current->shared_from_this();
  auto pass = std::make_shared<Pass>();
  current = pass.get();
  return pass;
}

Pass* Pass::Current() { return current; }

Pass::Pass() : id_(++passes) {
  forks_read_at_ = Clock::now();
  forks_at_start_ = forks_ = procfs::ReadActivity().forks;
}

Pass::~Pass() {
  if (current == this) current = nullptr;
  try {
    Settle();
  } catch (...) {
    // Out of memory for a check: its set stands as it was made.
  }
}

void Pass::Visit(pid_t pid, std::shared_ptr<procfs::TaskList> list) {
  visit_pid_ = pid;
  visit_list_ = std::move(list);
}

std::shared_ptr<confine::Process> Pass::Open(pid_t pid) {
  if (last_opened_ && last_opened_->pid() == pid) return last_opened_;
  if (visit_pid_ == pid && visit_list_) {
    last_opened_ = std::make_shared<confine::Process>(pid, std::move(visit_list_));
  } else {
    procfs::Fd tasks = OpenTasks(pid);
    if (!tasks) return nullptr;
    last_opened_ = std::make_shared<confine::Process>(pid, std::move(tasks));
  }
  return last_opened_;
}

bool Pass::Set(const std::shared_ptr<confine::Process>& process, std::uint64_t mask) {
  if (!mask) return false;
  if (process->set_in == id_ && process->target() && process->target()->mask() == mask)
    return process->succeeded();
  while (process->queued) CheckOldest();
  if (!target_ || target_->mask() != mask) target_ = std::make_shared<confine::Target>(mask);
  if (process->Set(target_) == Outcome::kMoved) Moved();
  NoteMoved(*process);
  process->set_in = id_;
  Enqueue(process);
  CheckDue();
  return process->succeeded();
}

procfs::Fd Pass::OpenTasks(pid_t pid) {
  for (;;) {
    procfs::Fd tasks = procfs::OpenTasks(pid);
    if (tasks || (errno != EMFILE && errno != ENFILE)) return tasks;
    if (!pending_.empty())
      CheckOldest();
    else if (visit_list_ && visit_pid_ != pid)
      visit_list_.reset();
    else if (last_opened_ && last_opened_.use_count() == 1)
      last_opened_.reset();
    else
      return tasks;
  }
}

void Pass::Settle() {
  while (!pending_.empty()) CheckOldest();
}

void Pass::WaitQuiet() { std::this_thread::sleep_until(last_move_ + kCheckDelay); }

Pass::Place Pass::PlaceOf(pid_t pid) const {
  cpu_set_t current;
  if (!target_) return Place::kOn;
  if (sched_getaffinity(pid, sizeof current, &current) != 0) return Place::kGone;
  return target_->Holds(current) ? Place::kOn : Place::kOff;
}

void Pass::Moved() { last_move_ = Clock::now(); }

// The caller's own threads make nothing while it runs.
void Pass::NoteMoved(confine::Process& process) {
  std::vector<pid_t> threads = process.TakeMoved();
  if (process.pid() == getpid()) return;
  for (pid_t tid : threads) moved_.emplace_back(process.pid(), tid);
}

// No thread is making anything while none but the caller is running or
// waiting in the kernel; most machines have such moments often, so it
// watches for one, for a little while (nr_running, kernel/sched/core.c,
// counts the tasks running or ready on every processor). Else each moved
// thread is watched until it is seen
// asleep, gone, outside the kernel, to have spent time there since, or to
// have made a child since: a thread makes one at a time. A thread that
// only spins outside the kernel shows that late, or on a loaded machine
// never, as its time there is counted by ticks; then the bound ends the
// wait.
long long Pass::WaitForForks() {
  auto moved = std::exchange(moved_, {});
  if (moved.empty()) return procfs::ReadActivity().forks;
  long long forks = -1;
  auto alone = [&forks] {
    procfs::Activity machine = procfs::ReadActivity();
    forks = machine.forks;
    return machine.running == 1 && machine.blocked == 0;
  };
  for (auto until = Clock::now() + kIdleWatch;;) {
    if (alone()) return forks;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(kIdlePoll);
  }
  struct Watched {
    pid_t pid, tid;
    procfs::ThreadActivity first;
  };
  std::vector<Watched> watched;
  for (auto [pid, tid] : moved) {
    procfs::ThreadActivity now = procfs::ReadThreadActivity(pid, tid);
    if (now.may_fork) watched.push_back({pid, tid, std::move(now)});
  }
  auto done = [](const Watched& thread) {
    procfs::ThreadActivity now = procfs::ReadThreadActivity(thread.pid, thread.tid);
    const std::vector<pid_t>& before = thread.first.children;
    return !now.may_fork || now.user_time > thread.first.user_time ||
           std::ranges::any_of(now.children, [&](pid_t child) {
             return std::ranges::find(before, child) == before.end();
           });
  };
  auto deadline = Clock::now() + kForkWait;
  for (std::chrono::microseconds poll = kFirstForkPoll;
       !watched.empty() && Clock::now() < deadline;
       poll = std::min<std::chrono::microseconds>(2 * poll, kLastForkPoll)) {
    std::this_thread::sleep_for(poll);
    std::erase_if(watched, done);
  }
  return procfs::ReadActivity().forks;
}

void Pass::Enqueue(const std::shared_ptr<confine::Process>& process) {
  process->due = Clock::now() + kCheckDelay;
  process->queued = true;
  pending_.push_back(process);
}

// Looks at the oldest waiting set once its time has come: threads that
// have shown up off the mask are moved, and then it waits for another look.
void Pass::CheckOldest() {
  std::shared_ptr<confine::Process> process = std::move(pending_.front());
  pending_.pop_front();
  process->queued = false;
  std::this_thread::sleep_until(process->due);
  // A process whose threads were all seen can have no new one to look at
  // while the machine has made none.
  Outcome outcome = process->saw_all() && NothingMadeSince(process->due) ? Outcome::kSettled
                                                                        : process->Look();
  if (outcome == Outcome::kMoved) {
    Moved();
    for (int chase = 0; chase < kChaseLooks && process->Look() == Outcome::kMoved; chase++)
      Moved();
    NoteMoved(*process);
  }
  if (outcome != Outcome::kSettled && ++process->checks < kMaxChecks) {
    Enqueue(process);
    return;
  }
  // A process whose threads keep leaving the mask is not confined.
  if (outcome == Outcome::kMoved) process->Fail();
}

void Pass::CheckDue() {
  while (!pending_.empty() &&
         (pending_.front()->due + kCheckBatch <= Clock::now() || pending_.size() > kMaxPending))
    CheckOldest();
}

// As far as a count read after `since` tells; a count once changed is not
// read again.
bool Pass::NothingMadeSince(Clock::time_point since) {
  if (forks_at_start_ < 0 || forks_ != forks_at_start_) return false;
  if (forks_read_at_ < since) {
    forks_read_at_ = Clock::now();  // the count read next is at least this new
    forks_ = procfs::ReadActivity().forks;
  }
  return forks_ == forks_at_start_;
}

}  // namespace pass
