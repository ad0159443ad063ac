/*
 * Reads the mask of each pid the kernel gave out since the last reading, and carries pids with no
 * task yet to later readings. Read advances read_through_ to LastPid, and ReadUnshown retries the
 * carried pids. TakeCoverage and FirstUnread report, from that shared state, what the readings
 * missed.
 */
#include "new_tasks.h"

#include <algorithm>
#include <ranges>
#include <utility>

#include "policy.h"

namespace engine {

NewTasks::NewTasks(Kernel& kernel, pid_t last_before_listing)
    : last_before_listing_(last_before_listing),
      first_before_start_(std::max<pid_t>(0, last_before_listing - policy::kPidsBeforeStart + 1)),
      read_through_(last_before_listing) {
  // Pid 0 is skipped, and pids no longer given out are left out.
  for (pid_t pid = std::max<pid_t>(1, first_before_start_); pid <= last_before_listing; pid++)
    if (kernel.Given(pid)) before_start_.push_back(pid);
}

// One off the mask is a process born off it, or a thread of one.
bool NewTasks::ReadTask(const Pass& pass, pid_t tid, Found& found) {
  Pass::Place place = pass.PlaceOf(tid);
  if (place == Pass::Place::kOff) {
    pid_t owner = pass.kernel().Owner(tid);
    // A thread that owns itself is its process's first thread, so a birth; owner 0 means it has
    // ended.
    if (owner == tid)
      found.born.push_back(tid);
    else if (owner)
      found.strays.push_back(owner);
  }
  return place != Pass::Place::kGone;
}

NewTasks::Reading NewTasks::Read(const Pass& pass) {
  Reading reading{Coverage::kEveryTask, {}};
  Kernel& kernel = pass.kernel();
  pid_t last = kernel.LastPid();
  // A -1 from construction or from LastPid means nothing is read, and skipped_ sends FirstUnread
  // back to first_before_start_.
  if (read_through_ < 0 || last < 0) {
    skipped_ = true;
    reading.coverage = coverage_ = Coverage::kSomeUnread;
    return reading;
  }
  std::vector<Unshown> before = std::exchange(unshown_, {});
  // The numbers have wrapped around: the pids above the last one read went
  // unread.
  if (last < read_through_) {
    before.clear();
    read_through_ = 0;
    coverage_ = Coverage::kSomeUnread;
    skipped_ = true;
  }
  // With too many new pids to read one by one, the reading jumps to last and counts them as
  // unread.
  if (last - read_through_ > policy::kMostPidsPerReading) {
    kernel.Note({Step::kNewTasksSkipped, last - read_through_});
    read_through_ = last;
    skipped_ = true;
    reading.coverage = coverage_ = Coverage::kSomeUnread;
    return reading;
  }
  for (Unshown pid : before) {
    if (ReadTask(pass, pid.tid, reading.found)) continue;
    // A second miss is given up and lowers given_up_from_, where FirstUnread restarts; a first
    // miss is carried once more.
    if (pid.again) {
      coverage_ = std::max(coverage_, Coverage::kSomeUnshown);
      given_up_from_ = std::min(given_up_from_, pid.tid);
    } else {
      unshown_.push_back({pid.tid, true});
    }
  }
  std::vector<pid_t> shown;
  std::erase_if(before_start_, [&](pid_t tid) {
    if (!ReadTask(pass, tid, reading.found)) return false;
    shown.push_back(tid);
    return true;
  });
  // before_start_ is ascending, so reversing puts the newest shown first.
  for (pid_t tid : shown | std::views::reverse | std::views::take(policy::kMakersBeforeStart))
    reading.found.shown_before_start.push_back(tid);
  for (pid_t tid = read_through_ + 1; tid <= last; tid++)
    if (!ReadTask(pass, tid, reading.found)) unshown_.push_back({tid, false});
  read_through_ = last;
  kernel.Note({Step::kNewTasksRead, last, static_cast<long long>(unshown_.size())});
  reading.coverage = unshown_.empty() ? Coverage::kEveryTask : Coverage::kSomeUnshown;
  return reading;
}

NewTasks::Found NewTasks::ReadUnshown(const Pass& pass) {
  Found found;
  std::erase_if(unshown_, [&](Unshown pid) { return ReadTask(pass, pid.tid, found); });
  return found;
}

Coverage NewTasks::TakeCoverage() {
  Coverage coverage = std::exchange(coverage_, Coverage::kEveryTask);
  bool unshown = !unshown_.empty() || (!taken_once_ && !before_start_.empty());
  taken_once_ = true;
  return unshown ? std::max(coverage, Coverage::kSomeUnshown) : coverage;
}

pid_t NewTasks::FirstUnread() const {
  if (skipped_) return first_before_start_;
  // For example, read_through_ 1200, given_up_from_ 1150 and an unshown 1190 give 1150, raised to
  // first_before_start_ if it is below that.
  pid_t first = std::min(read_through_ + 1, given_up_from_);
  for (Unshown pid : unshown_) first = std::min(first, pid.tid);
  for (pid_t pid : before_start_) first = std::min(first, pid);
  return std::max(first, first_before_start_);
}

}  // namespace engine
