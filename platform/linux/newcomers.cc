/*
 * Keeps every pid listed so far and the highest one. List reads the mask of each pid not seen
 * before, and reports those off the mask and the first that is gone.
 */
#include "newcomers.h"

#include <algorithm>

namespace engine {

Newcomers::Newcomers(const std::vector<pid_t>& listed) : seen_(listed.begin(), listed.end()) {
  for (pid_t pid : listed) highest_ = std::max(highest_, pid);
}

std::optional<Newcomers::Found> Newcomers::List(const Pass& pass, pid_t first, bool read_all) {
  std::vector<pid_t> listed;
  if (pass.kernel().ListProcesses(first, listed) != Listed::kOk) return std::nullopt;
  Found found;
  for (pid_t pid : listed) {
    highest_ = std::max(highest_, pid);
    // With read_all, pids already seen are read again too.
    if (!seen_.insert(pid).second && !read_all) continue;
    Pass::Place place = pass.PlaceOf(pid);
    if (place == Pass::Place::kOff) found.off.push_back(pid);
    if (place == Pass::Place::kGone && !found.vanished) found.vanished = pid;
  }
  return found;
}

}  // namespace engine
