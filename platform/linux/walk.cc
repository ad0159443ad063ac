#include "walk.h"

#include <fcntl.h>

namespace walk {
namespace {

// Looks at /proc for newcomers, at most: a fork bomb must not keep a run
// going for ever. After a look that found some, the next one comes at
// once, a few times, to catch a chain of processes, each forking the next
// and ending, before it forks again; then one comes once every process
// or thread that a move may have missed would show.
constexpr int kMaxLooks = 64;
constexpr int kChaseLooks = 8;

}  // namespace

std::unique_ptr<Walk> Walk::Take() {
  procfs::Fd proc = procfs::OpenDirectory(AT_FDCWD, "/proc");
  if (!proc || !procfs::IsProcfs(proc.get())) return nullptr;
  std::unique_ptr<Walk> walk(new Walk(pass::Pass::Join(), std::move(proc)));
  if (procfs::ListIds(walk->proc_.get(), 0, walk->processes_) != procfs::Listed::kOk)
    return nullptr;
  walk->seen_.insert(walk->processes_.begin(), walk->processes_.end());
  return walk;
}

bool Walk::First(pid_t& owner, pid_t& thread) {
  next_process_ = 0;
  threads_.reset();
  return Next(owner, thread);
}

bool Walk::Next(pid_t& owner, pid_t& thread) {
  if ((!threads_ || next_thread_ >= threads_->size()) && !NextProcess()) return false;
  owner = owner_;
  thread = (*threads_)[next_thread_++];
  return true;
}

// Moves to the next process that still has threads, and tells the pass.
bool Walk::NextProcess() {
  threads_.reset();
  for (;;) {
    while (next_process_ < processes_.size()) {
      pid_t pid = processes_[next_process_++];
      procfs::Fd tasks = pass_->OpenTasks(pid);
      auto threads = std::make_shared<std::vector<pid_t>>();
      if (!tasks || procfs::ListIds(tasks.get(), 0, *threads) != procfs::Listed::kOk ||
          threads->empty())
        continue;
      owner_ = pid;
      threads_ = threads;
      next_thread_ = 0;
      pass_->Visit(pid, std::move(tasks), std::move(threads));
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
    bool confirming = chases_ == 0;
    if (confirming) {
      pass_->Settle();
      pass_->WaitQuiet();
    }
    looks_++;
    if (procfs::ListIds(proc_.get(), 0, listed) != procfs::Listed::kOk) return false;
    std::size_t before = processes_.size();
    for (pid_t pid : listed)
      if (seen_.insert(pid).second && pass_->IsOffTarget(pid)) processes_.push_back(pid);
    if (processes_.size() > before) {
      chases_ = chases_ < kChaseLooks ? chases_ + 1 : 0;
      return true;
    }
    if (confirming) return false;
    chases_ = 0;
  }
  return false;
}

}  // namespace walk
