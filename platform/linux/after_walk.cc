#include "after_walk.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "policy.h"

namespace engine {

AfterWalk::AfterWalk(Pass& pass, const std::vector<pid_t>& listed, pid_t last_before_listing)
    : pass_(pass), newcomers_(listed), new_tasks_(pass.kernel(), last_before_listing),
      quick_from_(newcomers_.highest() + 1), made_before_(pass.made_at_start()),
      last_pid_at_listing_(newcomers_.highest()) {
  pass.kernel().Note({Step::kWalkListed, static_cast<long long>(listed.size()), last_before_listing});
  if (last_before_listing >= 0 && made_before_ >= 0) pass.LeaveChecksToReadings();
}

// Quick listings, from the newest pid, follow one another while they find
// some; a confirming listing ends the run once it finds none. Before it,
// every check is made, the new tasks read, forks in progress waited for,
// and the makers looked at again.
std::vector<pid_t> AfterWalk::NextProcesses() {
  Kernel& kernel = pass_.kernel();
  // With nothing made since the last whole listing there is nothing to
  // list quickly.
  if (quick_next_ && made_before_ >= 0 && pass_.ActivityAfterLastMove().made == made_before_)
    quick_next_ = false;
  while (listings_ < policy::kMostListings) {
    listings_++;
    bool confirming = !quick_next_;
    bool moved = false;
    pid_t first = quick_from_;
    if (confirming) {
      // 1. Every check of the pass's sets made.
      pass_.Settle();
      bool made = MadeSince(pass_.ActivityAfterLastMove());
      // 2. The tasks given pids since the last reading read; a pid with no
      // task may be of one in the making, which the count of tasks made
      // does not show yet.
      NewTasks::Reading reading = new_tasks_.Read(pass_);
      Take(reading.found);
      if (reading.coverage == Coverage::kSomeUnshown) reading.coverage = AwaitUnshown();
      // 3. Forks in progress ended, or the budget spent.
      if (made || pass_.MayBeForking()) TakeMakersBeforeStart();
      Activity machine =
          pass_.WaitForForks(reading.coverage != Coverage::kEveryTask, new_tasks_.still());
      made = made || MadeSince(machine);
      // 4. What the wait let show read, and the checks left to the
      // readings made good; the makers looked at again.
      Outcome looked = Outcome::kSettled;
      if (made) {
        Take(new_tasks_.Read(pass_).found);
        TakeMakersBeforeStart();
        looked = pass_.LookAgainAfterReadings(new_tasks_.TakeCoverage());
      }
      moved = Worse(looked, pass_.LookAgainAtMakers()) != Outcome::kSettled;
      // 5. Nothing made and nothing moved since the last confirming
      // listing: nothing can be left.
      if (!moved && !made) {
        kernel.Note({Step::kStopNothingMade});
        return {};
      }
      made_before_ = machine.made;
      // 6. The listing starts where the readings leave off; once the pids
      // have wrapped around, from the start: pids below those the pass
      // began with are given out again, and past a storm no reading reads
      // them.
      if (WrappedSinceLastListing()) wrapped_ = true;
      first = wrapped_ ? 0 : new_tasks_.FirstUnread();
    }
    // 7. The listing, for processes not seen yet off the mask; once the
    // pids have wrapped around, a pid seen may be a new process's.
    std::optional<Newcomers::Found> found = newcomers_.List(pass_, first, wrapped_);
    if (!found) {
      kernel.Note({Step::kStopListingFailed});
      return {};
    }
    kernel.Note({confirming ? Step::kConfirmingListing : Step::kQuickListing, first,
                 static_cast<long long>(found->off.size())});
    pass_.ReadActivityAfterNow();
    Take(NewTasks::Found{found->off, {}, {}});
    // A newcomer gone by the time its mask was read may have forked one not
    // listed yet: the next quick listing starts from its pid.
    quick_from_ = found->vanished ? found->vanished : newcomers_.highest() + 1;
    if (!found->off.empty()) {
      quick_in_a_row_ = confirming ? 0 : quick_in_a_row_ + 1;
      quick_next_ = quick_in_a_row_ < policy::kQuickListingsInARow;
      confirmed_ = false;
      return found->off;
    }
    // A confirming listing confirms none is left unless the threads moved
    // just before it may be making more.
    confirmed_ = (confirmed_ || confirming) && !moved;
    // A quick listing goes by the order pids are given out in, which a
    // wrap breaks: one that the pids wrapped just before confirms nothing.
    if (confirmed_ && !confirming && WrappedSinceLastListing()) {
      wrapped_ = true;
      confirmed_ = false;
    }
    if (found->vanished) {
      quick_next_ = true;
    } else if (confirmed_) {
      kernel.Note({Step::kStopConfirmed});
      return {};
    } else {
      quick_next_ = false;
    }
  }
  kernel.Note({Step::kStopMostListings, listings_});
  return {};
}

// A process born off the mask: its parent was moved in the midst of making
// it, or not reached yet; both may go on making processes, the parent as a
// spawner does, the newcomer as a link of a chain does. A thread off the
// mask that showed only after its process's checks was made by a thread
// set in the midst of making it: its process is a maker.
void AfterWalk::Take(const NewTasks::Found& found) {
  Kernel& kernel = pass_.kernel();
  if (found.any_off()) pass_.ReadActivityAfterNow();
  for (pid_t pid : found.born) {
    pass_.AddMaker(pid);
    pass_.AddMaker(kernel.Maker(pid));
  }
  for (pid_t pid : found.strays) pass_.AddMaker(pid);
  shown_before_start_.insert(shown_before_start_.end(), found.shown_before_start.begin(),
                             found.shown_before_start.end());
}

// One of the processes that made the newest tasks just before the pass may
// have been moved in the midst of making the next, and held there past the
// end of the run. Which ones they are is read only once it can matter: a
// thread moved may still be in a fork, or the machine has made a task.
void AfterWalk::TakeMakersBeforeStart() {
  for (pid_t tid : std::exchange(shown_before_start_, {}))
    pass_.AddMaker(pass_.kernel().Maker(tid));
}

Coverage AfterWalk::AwaitUnshown() {
  Kernel& kernel = pass_.kernel();
  Time began = kernel.Now();
  Time until = began + policy::kShowWait;
  for (Clock::duration poll = policy::kFirstShowPoll; new_tasks_.unshown() && kernel.Now() < until;
       poll *= 2) {
    pass_.Sleep(std::min<Time>(kernel.Now() + poll, until));
    Take(new_tasks_.ReadUnshown(pass_));
  }
  kernel.Note({Step::kUnshownAwaited,
               std::chrono::duration_cast<std::chrono::microseconds>(kernel.Now() - began).count(),
               new_tasks_.unshown()});
  return new_tasks_.unshown() ? Coverage::kSomeUnshown : Coverage::kEveryTask;
}

bool AfterWalk::WrappedSinceLastListing() {
  Kernel& kernel = pass_.kernel();
  pid_t last = kernel.LastPid();
  bool wrapped = last < 0 || last < last_pid_at_listing_;
  if (wrapped) kernel.Note({Step::kPidsWrapped, last, last_pid_at_listing_});
  last_pid_at_listing_ = last;
  return wrapped;
}

bool AfterWalk::MadeSince(const Activity& machine) const {
  return machine.made < 0 || made_before_ < 0 || machine.made != made_before_;
}

}  // namespace engine
