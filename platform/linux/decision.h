// The decisions a run makes about looking and waiting, each with the
// numbers it turned on: what the build that explains a run prints, and
// what the policy tests read.
#ifndef COREPEN_PLATFORM_LINUX_DECISION_H
#define COREPEN_PLATFORM_LINUX_DECISION_H

#include <string>

namespace engine {

enum class Step {
  kWalkListed,         // processes listed, the pid given out last before
  kChecksUnlooked,     // checks settled with no look: nothing made or running; left to readings
  kChecksLooked,       // checks that looked; of them, those that moved a thread or were unsure
  kCheckGaveUp,        // pid: still leaving the mask at its last check
  kQuickListing,       // from pid, processes found off the mask
  kConfirmingListing,  // from pid, processes found off the mask
  kPidsWrapped,        // the pid given out last, the one before
  kNewTasksRead,       // read through pid, pids with no task yet
  kNewTasksSkipped,    // pids given out since the last reading, not read
  kUnshownAwaited,     // microseconds waited, pids still with no task
  kForksAwaited,       // microseconds waited, threads watched to the end
  kReadingsMissed,     // 1 some pid had no task, 2 some went unread; processes looked at
  kMakersLookedAt,     // looks of makers that moved a thread; that were unsure
  kChased,             // microseconds a chase of a maker lasted, threads it moved
  kMakerMoved,         // a maker, a thread of it a look moved
  kStopNothingMade,    // nothing made or moved since the last confirming listing
  kStopConfirmed,      // a confirming listing found none
  kStopMostListings,   // listings made
  kStopListingFailed,  // /proc could not be listed
  kBudgetSpent,        // every wait of the run is over
  kPriorityTaken,      // tasks ready to run, now or on average; processors
};

struct Decision {
  Step step;
  long long first = 0;
  long long second = 0;
};

// One line for a person: "confirming listing from pid 120: 2 off the mask".
std::string Describe(const Decision& decision);

}  // namespace engine

#endif
