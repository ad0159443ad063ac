// One thread snapshot's enumeration: every thread of every process in /proc
// when it was taken, each process's threads listed as the enumeration
// reaches it; then, since /proc moves on, the processes born meanwhile off
// the mask of the pass's sets, until a look finds none.
#ifndef COREPEN_PLATFORM_LINUX_WALK_H
#define COREPEN_PLATFORM_LINUX_WALK_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <unordered_set>
#include <vector>

#include "pass.h"
#include "procfs.h"

namespace walk {

class Walk {
 public:
  // Null without a mounted procfs: there is nothing to list.
  static std::unique_ptr<Walk> Take();

  // The first entry, again from the start, or the next one: the thread and
  // the process it belongs to. False past the last.
  bool First(pid_t& owner, pid_t& thread);
  bool Next(pid_t& owner, pid_t& thread);

 private:
  Walk(std::shared_ptr<pass::Pass> pass, procfs::Fd proc) : pass_(std::move(pass)), proc_(std::move(proc)) {}
  bool NextProcess();
  bool FindNewcomers();

  std::shared_ptr<pass::Pass> pass_;
  procfs::Fd proc_;
  std::vector<pid_t> processes_;
  std::size_t next_process_ = 0;
  std::unordered_set<pid_t> seen_;
  pid_t owner_ = 0;
  std::shared_ptr<procfs::TaskList> threads_;  // the current process's
  std::size_t next_thread_ = 0;
  pid_t newest_ = 0;        // the highest pid listed so far
  pid_t look_from_ = 0;     // where the next quick look starts
  int looks_ = 0;
  bool quick_ = true;       // the next look lists only from look_from_
  bool confirmed_ = false;  // a whole look has found none since the last set
  int chases_ = 0;
  long long forks_ = -1;    // the machine's count of forks before the last whole listing
};

}  // namespace walk

#endif
