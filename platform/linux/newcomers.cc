#include "newcomers.h"

#include <algorithm>
#include <ranges>
#include <utility>

namespace engine {
namespace {

constexpr int kMaxLooks = 64;
constexpr int kChaseLooks = 8;
// The most new pids one reading reads: a machine that makes more in the
// time is left to the checks and the makers, and to a wait that reads
// every thread moved.
constexpr pid_t kMostNewPids = 1024;
// Pids given out just before the pass began may be of tasks still in the
// making then, which the walk could not list: the readings read this many
// of them too, for tasks off the mask, until each is there.
constexpr pid_t kBeforeStart = 32;
// The processes that made the newest this many of them are watched as
// makers: one may have been moved in the midst of making the next.
constexpr std::size_t kMakersBefore = 8;
// A task in the making shows within microseconds unless something holds
// it: a pid with no task is read again for this long, at growing
// intervals, before every moved thread is read in its stead.
constexpr auto kShowWait = std::chrono::microseconds(150);
constexpr auto kFirstShowPoll = std::chrono::microseconds(20);

}  // namespace

Newcomers::Newcomers(Pass& pass, const std::vector<pid_t>& listed, pid_t last_before_listing)
    : seen_(listed.begin(), listed.end()), made_(pass.made_at_start()),
      list_from_(std::max<pid_t>(0, last_before_listing - kBeforeStart + 1)),
      read_up_to_(last_before_listing) {
  if (read_up_to_ >= 0 && made_ >= 0) pass.ReadingsWillAccount();
  // A pid no longer given out was of a task that ended before the walk
  // came to any process: it can have left nothing off the mask.
  for (pid_t pid = std::max<pid_t>(1, list_from_); pid <= last_before_listing; pid++)
    if (pass.kernel().Given(pid)) just_before_.push_back(pid);
  for (pid_t pid : listed) newest_ = std::max(newest_, pid);
  look_from_ = newest_ + 1;
  cursor_ = newest_;
}

std::vector<pid_t> Newcomers::Find(Pass& pass) {
  Kernel& kernel = pass.kernel();
  std::vector<pid_t> listed, found;
  // With nothing made since the last whole listing there is nothing to
  // look for quickly.
  if (quick_ && made_ >= 0 && pass.Recent().made == made_) quick_ = false;
  while (looks_ < kMaxLooks) {
    looks_++;
    bool confirming = !quick_;
    bool moved = false;
    bool wrapped = false;
    if (confirming) {
      pass.Settle();
      auto made_since = [&](const Activity& machine) {
        return machine.made < 0 || made_ < 0 || machine.made != made_;
      };
      bool made = made_since(pass.Recent());
      // A pid with no task may be of one in the making, which the count of
      // tasks made does not show yet.
      Pass::Accounted read = ReadNewTasks(pass);
      if (read == Pass::Accounted::kSomeMissing) read = AwaitMissing(pass);
      Activity machine = pass.WaitForForks(read != Pass::Accounted::kAll);
      made = made || made_since(machine);
      Outcome looked = Outcome::kSettled;
      if (made) {
        ReadNewTasks(pass);
        looked = pass.Account(TakeAccount());
      }
      moved = Worse(looked, pass.LookAgainAtMakers()) != Outcome::kSettled;
      if (!moved && !made) return found;
      made_ = machine.made;
      pid_t cursor = kernel.LastPid();
      wrapped = cursor < 0 || cursor < cursor_;
      cursor_ = cursor;
    }
    pid_t first = !confirming ? look_from_ : wrapped ? 0 : Unaccounted();
    if (kernel.ListProcesses(first, listed) != Listed::kOk) return found;
    // What the machine made from here on, a reading must come after.
    pass.Mark();
    pid_t vanished = 0;
    for (pid_t pid : listed) {
      newest_ = std::max(newest_, pid);
      if (!seen_.insert(pid).second && !wrapped) continue;
      Pass::Place place = pass.PlaceOf(pid);
      if (place == Pass::Place::kOff) {
        found.push_back(pid);
        pass.Born(pid);
      }
      if (place == Pass::Place::kGone && !vanished) vanished = pid;
    }
    look_from_ = vanished ? vanished : newest_ + 1;
    if (!found.empty()) {
      chases_ = confirming ? 0 : chases_ + 1;
      quick_ = chases_ < kChaseLooks;
      confirmed_ = false;
      return found;
    }
    // A confirming look confirms none is left unless the threads moved
    // just before it may be making more.
    confirmed_ = (confirmed_ || confirming) && !moved;
    if (vanished)
      quick_ = true;
    else if (confirmed_)
      return found;
    else
      quick_ = false;
  }
  return found;
}

// One off the mask is a process born off it, or a thread of one.
bool Newcomers::There(Pass& pass, pid_t tid) {
  Pass::Place place = pass.PlaceOf(tid);
  if (place == Pass::Place::kOff) {
    // Made, whatever the count read before said.
    pass.Mark();
    if (pid_t owner = pass.kernel().Owner(tid); owner == tid)
      pass.Born(tid);
    else if (owner)
      pass.Stray(owner);
  }
  return place != Pass::Place::kGone;
}

Pass::Accounted Newcomers::ReadNewTasks(Pass& pass) {
  using Accounted = Pass::Accounted;
  pid_t last = pass.kernel().LastPid();
  if (read_up_to_ < 0 || last < 0) {
    skipped_ = true;
    return lost_ = Accounted::kNone;
  }
  std::vector<Missing> before = std::exchange(not_there_, {});
  // The numbers have wrapped around: the pids above the last one read went
  // unread.
  if (last < read_up_to_) {
    before.clear();
    read_up_to_ = 0;
    lost_ = Accounted::kNone;
    skipped_ = true;
  }
  if (last - read_up_to_ > kMostNewPids) {
    read_up_to_ = last;
    skipped_ = true;
    return lost_ = Accounted::kNone;
  }
  auto there = [&](pid_t tid) { return There(pass, tid); };
  for (Missing pid : before) {
    if (there(pid.tid)) continue;
    if (pid.again) {
      lost_ = std::max(lost_, Accounted::kSomeMissing);
      given_up_from_ = std::min(given_up_from_, pid.tid);
    } else
      not_there_.push_back({pid.tid, true});
  }
  std::vector<pid_t> shown;
  std::erase_if(just_before_, [&](pid_t tid) { return there(tid) && (shown.push_back(tid), true); });
  // One of the processes that made the newest may have been moved in the
  // midst of making the next, held there past the end of the run.
  for (pid_t tid : shown | std::views::reverse | std::views::take(kMakersBefore))
    pass.WatchMakerOf(tid);
  for (pid_t tid = read_up_to_ + 1; tid <= last; tid++)
    if (!there(tid)) not_there_.push_back({tid, false});
  read_up_to_ = last;
  return not_there_.empty() ? Accounted::kAll : Accounted::kSomeMissing;
}

// A pid read while there was looked at already: off the mask, it was
// born off it or is a thread of one that was, and is looked at again with
// the makers (There). Pids with no task at the last reading, given up on,
// or skipped, were not.
pid_t Newcomers::Unaccounted() const {
  if (skipped_) return list_from_;
  pid_t first = std::min(read_up_to_ + 1, given_up_from_);
  for (Missing pid : not_there_) first = std::min(first, pid.tid);
  for (pid_t pid : just_before_) first = std::min(first, pid);
  return std::max(first, list_from_);
}

Pass::Accounted Newcomers::AwaitMissing(Pass& pass) {
  Kernel& kernel = pass.kernel();
  Time until = kernel.Now() + kShowWait;
  for (Clock::duration poll = kFirstShowPoll; !not_there_.empty() && kernel.Now() < until; poll *= 2) {
    pass.Sleep(std::min<Time>(kernel.Now() + poll, until));
    std::erase_if(not_there_, [&](Missing pid) { return There(pass, pid.tid); });
  }
  return not_there_.empty() ? Pass::Accounted::kAll : Pass::Accounted::kSomeMissing;
}

// A pid given out just before the pass, still given out as the walk began,
// that has no task at the first account may be of a thread made off the
// mask as the walk set its process, gone or turned into its process's
// first thread by execve since.
Pass::Accounted Newcomers::TakeAccount() {
  Pass::Accounted accounted = std::exchange(lost_, Pass::Accounted::kAll);
  bool missing = !not_there_.empty() || (!accounted_once_ && !just_before_.empty());
  accounted_once_ = true;
  return missing ? std::max(accounted, Pass::Accounted::kSomeMissing) : accounted;
}

}  // namespace engine
