// Listings of /proc for processes born during a pass that copied the old
// mask: forked by a parent before the walk reached it, or while it was
// being set. They are missing from the listing the walk began with. One on
// the mask was forked by a parent already set, and so are the threads and
// processes it makes.
#ifndef COREPEN_PLATFORM_LINUX_NEWCOMERS_H
#define COREPEN_PLATFORM_LINUX_NEWCOMERS_H

#include <sys/types.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "pass.h"

namespace engine {

class Newcomers {
 public:
  // `listed`: the processes the walk began with.
  explicit Newcomers(const std::vector<pid_t>& listed);

  struct Found {
    std::vector<pid_t> off;  // processes not seen before, off the mask
    pid_t vanished = 0;      // the first such process gone before its mask was read
  };
  // Lists /proc from `first` up, and reads the first thread's mask of each
  // process not seen yet; with `read_all`, of every process listed, as
  // after the pids wrapped around. Nothing if /proc cannot be listed.
  std::optional<Found> List(const Pass& pass, pid_t first, bool read_all);

  // The highest pid listed so far.
  pid_t highest() const { return highest_; }

 private:
  std::unordered_set<pid_t> seen_;
  pid_t highest_ = 0;
};

}  // namespace engine

#endif
