// One thread snapshot's enumeration: every thread of every process in /proc
// when it was taken, each process's threads listed as the enumeration
// reaches it; then the processes born meanwhile off the mask of the pass's
// sets (after_walk.h).
#ifndef COREPEN_PLATFORM_LINUX_WALK_H
#define COREPEN_PLATFORM_LINUX_WALK_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "after_walk.h"
#include "pass.h"

namespace engine {

class Walk {
 public:
  // Null if /proc cannot be listed: there is nothing to walk.
  static std::unique_ptr<Walk> Take(Pass& pass);

  // The first entry, again from the start, or the next one: a thread and
  // the process it belongs to. Nothing past the last.
  std::optional<ThreadId> First();
  std::optional<ThreadId> Next();

 private:
  Walk(Pass& pass, std::vector<pid_t> processes, pid_t last_before_listing)
      : pass_(pass), processes_(std::move(processes)),
        after_(pass, processes_, last_before_listing) {}
  Threads* Current();
  bool NextProcess();

  Pass& pass_;
  std::vector<pid_t> processes_;
  std::size_t next_process_ = 0;
  std::optional<ProcessRef> at_;  // the process whose threads are being listed
  std::size_t next_thread_ = 0;
  AfterWalk after_;
};

}  // namespace engine

#endif
