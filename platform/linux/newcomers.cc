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
}

std::vector<pid_t> Newcomers::Find(Pass& pass) {
  Kernel& kernel = pass.kernel();
  std::vector<pid_t> listed, found;
  // With nothing made since the last whole listing there is nothing to
  // look for quickly.
  if (quick_ && made_ >= 0 && pass.Recent().made == made_) quick_ = false;
  while (looks_ < kMaxLooks) {
    looks_++;
    bool whole = !quick_;
    if (whole) {
      pass.Settle();
      Activity machine = pass.WaitForForks();
      if (machine.made >= 0 && machine.made == made_) return found;
      made_ = machine.made;
    }
    if (kernel.ListProcesses(whole ? 0 : look_from_, listed) != Listed::kOk) return found;
    // What the machine made from here on, a reading must come after.
    pass.Mark();
    pid_t vanished = 0;
    for (pid_t pid : listed) {
      newest_ = std::max(newest_, pid);
      if (!seen_.insert(pid).second) continue;
      Pass::Place place = pass.PlaceOf(pid);
      if (place == Pass::Place::kOff) found.push_back(pid);
      if (place == Pass::Place::kGone && !vanished) vanished = pid;
    }
    look_from_ = vanished ? vanished : newest_ + 1;
    if (!found.empty()) {
      chases_ = whole ? 0 : chases_ + 1;
      quick_ = chases_ < kChaseLooks;
      confirmed_ = false;
      return found;
    }
    confirmed_ = confirmed_ || whole;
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
