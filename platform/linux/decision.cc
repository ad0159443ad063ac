/*
 * Describe turns a Decision into one line of text. It picks a printf format for the step and fills
 * that format's %lld fields from first and second, in that order.
 */
#include "decision.h"

#include <cstdio>

namespace engine {

std::string Describe(const Decision& decision) {
  // A step with no case below prints "?".
  const char* format = "?";
  switch (decision.step) {
    case Step::kWalkListed: format = "walk: %lld processes listed, pid %lld given out last"; break;
    case Step::kChecksUnlooked: format = "checks made with no look: %lld as nothing was made or running, %lld left to the readings of new tasks"; break;
    case Step::kChecksLooked: format = "checks that looked: %lld, %lld of them moved a thread or were unsure"; break;
    case Step::kCheckGaveUp: format = "check of %lld: still leaving the mask, not confined"; break;
    case Step::kQuickListing: format = "quick listing from pid %lld: %lld off the mask"; break;
    case Step::kConfirmingListing: format = "confirming listing from pid %lld: %lld off the mask"; break;
    case Step::kPidsWrapped: format = "pids wrapped: %lld given out last, %lld before"; break;
    case Step::kNewTasksRead: format = "new tasks read through pid %lld: %lld with no task yet"; break;
    case Step::kNewTasksSkipped: format = "new tasks: %lld pids given out, none read"; break;
    case Step::kUnshownAwaited: format = "waited %lld us for new tasks to show: %lld still not"; break;
    case Step::kForksAwaited: format = "waited %lld us for forks in progress: %lld threads watched to the end"; break;
    case Step::kReadingsMissed: format = "readings missed some tasks (%lld): %lld processes looked at again"; break;
    case Step::kMakersLookedAt: format = "makers looked at again: %lld moved a thread, %lld were unsure"; break;
    case Step::kChased: format = "chased a maker for %lld us: %lld threads moved"; break;
    case Step::kMakerMoved: format = "maker %lld: thread %lld moved"; break;
    case Step::kStopNothingMade: format = "stop: nothing made or moved since the last confirming listing"; break;
    case Step::kStopConfirmed: format = "stop: a confirming listing found nothing off the mask"; break;
    case Step::kStopMostListings: format = "stop: %lld listings, the most a run makes"; break;
    case Step::kStopListingFailed: format = "stop: /proc could not be listed"; break;
    case Step::kBudgetSpent: format = "every wait of the run is spent"; break;
    case Step::kPriorityTaken: format = "priority taken: %lld tasks ready to run, now or on average, on %lld processors"; break;
  }
  // snprintf cuts longer output to 159 characters and always ends the text with a terminator.
  char line[160];
  // Both numbers are passed for every step. A format with fewer %lld fields ignores the rest:
  // kCheckGaveUp prints only first, and kStopConfirmed prints neither. For example, {kPidsWrapped,
  // 300, 32000} gives "pids wrapped: 300 given out last, 32000 before".
  std::snprintf(line, sizeof line, format, decision.first, decision.second);
  // The string is built from the characters up to the terminator.
  return line;
}

}  // namespace engine
