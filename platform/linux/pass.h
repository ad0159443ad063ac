// A system-wide pass in progress: from the first thread snapshot taken to
// the last one closed. It owns what the sets made during it share: the
// walk's place, the process last opened, and the checks still to be made.
#ifndef COREPEN_PLATFORM_LINUX_PASS_H
#define COREPEN_PLATFORM_LINUX_PASS_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "confine.h"
#include "procfs.h"

namespace pass {

class Pass : public std::enable_shared_from_this<Pass> {
 public:
  // The pass in progress, begun if there is none. It ends, once every
  // check is made, when the last holder lets it go.
  static std::shared_ptr<Pass> Join();
  // The pass in progress, or null.
  static Pass* Current();

  // A pass of its own, for one set made outside any: not the Current one.
  Pass();
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // The walk is at this process: a set made there goes through the walk's
  // list of its threads, and reads the rest of it.
  void Visit(pid_t pid, std::shared_ptr<procfs::TaskList> list);

  // The process, for a set; null if it cannot be opened. Opening the
  // process last opened again gives the same one, with what was set
  // through it: a thread snapshot lists a process's threads together.
  std::shared_ptr<confine::Process> Open(pid_t pid);

  // Puts every thread of the process on the mask, also those that appear
  // meanwhile; false if any could not be. The kernel refuses an empty mask,
  // so that changes nothing. A set repeated in the same pass with the same
  // mask gives the first one's outcome: its threads are all on the mask,
  // and so is every thread they make. The checks that catch threads made
  // meanwhile run on as the pass goes, and are all made when it ends.
  bool Set(const std::shared_ptr<confine::Process>& process, std::uint64_t mask);

  // A process's task directory. A run out of descriptors makes checks early
  // to free theirs, so no process is passed over for lack of one.
  procfs::Fd OpenTasks(pid_t pid);

  // Makes every check still to be made.
  void Settle();
  // Waits until a process or thread made by one moved so far shows in /proc.
  void WaitQuiet();
  // Waits, within a bound, until no thread moved since the last wait can
  // still be making a process or thread that copied its old mask: one that
  // would show only after the next look. Gives the machine's count of
  // forks (procfs::Activity) read after the wait, or -1.
  long long WaitForForks();
  // That count when the pass began, or -1.
  long long forks_at_start() const { return forks_at_start_; }
  // Where the process's first thread is against the mask of this pass's
  // sets: on it (also before any set), off it, or gone.
  enum class Place { kOn, kOff, kGone };
  Place PlaceOf(pid_t pid) const;

 private:
  bool NothingMadeSince(confine::Clock::time_point since);
  void NoteMoved(confine::Process& process);
  void Enqueue(const std::shared_ptr<confine::Process>& process);
  void CheckOldest();
  void CheckDue();
  void Moved();

  std::uint64_t id_;
  std::deque<std::shared_ptr<confine::Process>> pending_;
  std::shared_ptr<confine::Process> last_opened_;
  pid_t visit_pid_ = 0;
  std::shared_ptr<procfs::TaskList> visit_list_;
  std::shared_ptr<confine::Target> target_;
  confine::Clock::time_point last_move_{};
  // Threads moved since the last WaitForForks, with their processes.
  std::vector<std::pair<pid_t, pid_t>> moved_;
  // The machine's count of processes and threads made, when the pass began
  // and when last read; -1 if it cannot be read.
  long long forks_at_start_ = -1;
  long long forks_ = -1;
  confine::Clock::time_point forks_read_at_{};
};

}  // namespace pass

#endif
