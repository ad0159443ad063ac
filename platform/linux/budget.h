// How long a run may spend waiting, in all, however loaded the machine:
// for checks to come due, and for forks in progress to end. What it does
// besides is bounded by what it finds (pass.h, newcomers.h).
#ifndef COREPEN_PLATFORM_LINUX_BUDGET_H
#define COREPEN_PLATFORM_LINUX_BUDGET_H

#include <algorithm>

#include "kernel.h"

namespace engine {

class Budget {
 public:
  explicit Budget(Clock::duration allowance) : left_(allowance) {}

  bool Spent() const { return left_ <= Clock::duration::zero(); }
  // The latest a wait that begins at `now` may end.
  Time Until(Time now) const { return now + std::max(left_, Clock::duration::zero()); }
  // Takes what a wait from `began` to `ended` lasted.
  void Spend(Time began, Time ended) { left_ -= ended - began; }

 private:
  Clock::duration left_;
};

}  // namespace engine

#endif
