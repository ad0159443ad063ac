#include "newcomers.h"

#include <algorithm>

namespace engine {
namespace {

constexpr int kMaxLooks = 64;
constexpr int kChaseLooks = 8;

}  // namespace

Newcomers::Newcomers(const std::vector<pid_t>& listed, long long made_before_listing)
    : seen_(listed.begin(), listed.end()), made_(made_before_listing) {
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
      Activity machine = pass.WaitForForks();
      moved = pass.LookAgainAtMakers() != Outcome::kSettled;
      if (!moved && machine.made >= 0 && machine.made == made_) return found;
      made_ = machine.made;
      pid_t cursor = kernel.LastPid();
      wrapped = cursor < 0 || cursor < cursor_;
      cursor_ = cursor;
    }
    if (kernel.ListProcesses(confirming ? 0 : look_from_, listed) != Listed::kOk) return found;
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

}  // namespace engine
