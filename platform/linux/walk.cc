#include "walk.h"

#include <fcntl.h>

#include <algorithm>

namespace walk {
namespace {

// Looks at /proc for newcomers, at most: a fork bomb must not keep a run
// going for ever. A quick look lists only the pids from the highest one
// listed so far, which is cheap; a run of them that finds some catches a
// chain of processes, each forking the next and ending, before it forks
// again. Then a look at the whole of /proc confirms, once every process or
// thread that a move may have missed would show, and once the pid numbers
// may have wrapped around; unless the machine has made no process or
// thread since the last whole listing began, when there is nothing new to
// find. A newcomer that is gone by the time its mask is read may have
// forked one that was not yet listed: a quick look from it follows at once.
constexpr int kMaxLooks = 64;
constexpr int kChaseLooks = 8;

}  // namespace

std::unique_ptr<Walk> Walk::Take() {
  procfs::Fd proc = procfs::OpenDirectory(AT_FDCWD, "/proc");
  if (!proc || !procfs::IsProcfs(proc.get())) return nullptr;
  std::unique_ptr<Walk> walk(new Walk(pass::Pass::Join(), std::move(proc)));
  walk->forks_ = walk->pass_->forks_at_start();
  if (procfs::ListIds(walk->proc_.get(), 0, walk->processes_) != procfs::Listed::kOk)
    return nullptr;
  walk->seen_.insert(walk->processes_.begin(), walk->processes_.end());
  for (pid_t pid : walk->processes_) walk->newest_ = std::max(walk->newest_, pid);
  walk->look_from_ = walk->newest_ + 1;
  return walk;
}

bool Walk::First(pid_t& owner, pid_t& thread) {
  next_process_ = 0;
  threads_.reset();
  return Next(owner, thread);
}

bool Walk::Next(pid_t& owner, pid_t& thread) {
  while (!threads_ || next_thread_ >= threads_->ids().size()) {
    if (threads_ && !threads_->complete() && threads_->ReadMore() == procfs::Listed::kOk) continue;
    if (!NextProcess()) return false;
  }
  owner = owner_;
  thread = threads_->ids()[next_thread_++];
  return true;
}

// Moves to the next process that still has threads, and tells the pass.
bool Walk::NextProcess() {
  threads_.reset();
  for (;;) {
    while (next_process_ < processes_.size()) {
      pid_t pid = processes_[next_process_++];
      procfs::Fd tasks = pass_->OpenTasks(pid);
      if (!tasks) continue;
      auto list = std::make_shared<procfs::TaskList>(std::move(tasks));
      if (list->ReadMore() != procfs::Listed::kOk || list->ids().empty()) continue;
      owner_ = pid;
      threads_ = list;
      next_thread_ = 0;
      pass_->Visit(pid, std::move(list));
      return true;
    }
    if (!FindNewcomers()) return false;
  }
}

// Lists /proc again for processes not seen yet whose first thread is off
// the mask: those forked by a parent before the pass reached it, or while
// it was being set. A newcomer on the mask was forked by a parent already
// set, and so are the threads and processes it makes.
bool Walk::FindNewcomers() {
  std::vector<pid_t> listed;
  while (looks_ < kMaxLooks) {
    looks_++;
    bool whole = !quick_;
    if (whole) {
      pass_->Settle();
      pass_->WaitQuiet();
      long long forks = pass_->WaitForForks();
      if (forks >= 0 && forks == forks_) return false;
      forks_ = forks;
    }
    if (procfs::ListProcesses(proc_.get(), whole ? 0 : look_from_, listed) != procfs::Listed::kOk)
      return false;
    std::size_t before = processes_.size();
    pid_t vanished = 0;
    for (pid_t pid : listed) {
      newest_ = std::max(newest_, pid);
      if (!seen_.insert(pid).second) continue;
      pass::Pass::Place place = pass_->PlaceOf(pid);
      if (place == pass::Pass::Place::kOff) processes_.push_back(pid);
      if (place == pass::Pass::Place::kGone && !vanished) vanished = pid;
    }
    look_from_ = vanished ? vanished : newest_ + 1;
    if (processes_.size() > before) {
      chases_ = whole ? 0 : chases_ + 1;
      quick_ = chases_ < kChaseLooks;
      confirmed_ = false;
      return true;
    }
    confirmed_ = confirmed_ || whole;
    if (vanished) {
      quick_ = true;
    } else if (confirmed_) {
      return false;
    } else {
      quick_ = false;
    }
  }
  return false;
}

}  // namespace walk
