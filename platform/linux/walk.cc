#include "walk.h"

namespace engine {

std::unique_ptr<Walk> Walk::Take(Pass& pass) {
  std::vector<pid_t> processes;
  pid_t last = pass.kernel().LastPid();
  if (pass.kernel().ListProcesses(0, processes) != Listed::kOk) return nullptr;
  return std::unique_ptr<Walk>(new Walk(pass, std::move(processes), last));
}

bool Walk::First(pid_t& owner, pid_t& thread) {
  next_process_ = 0;
  at_ = 0;
  threads_ = nullptr;
  return Next(owner, thread);
}

// The process the walk is at, as the pass holds it: visited again should
// another walk have moved the pass on meanwhile.
Threads* Walk::Current() {
  if (!at_) return nullptr;
  if (pass_.walk_at() != at_) threads_ = pass_.Visit(at_);
  if (!threads_) at_ = 0;
  return threads_;
}

bool Walk::Next(pid_t& owner, pid_t& thread) {
  Threads* threads = Current();
  while (!threads || next_thread_ >= threads->listed().size()) {
    if (threads && !threads->complete() && threads->ReadMore() == Listed::kOk) continue;
    if (!NextProcess()) return false;
    threads = Current();
  }
  owner = at_;
  thread = threads->listed()[next_thread_++];
  return true;
}

// Moves to the next process that still has threads: those listed at the
// start, then the newcomers.
bool Walk::NextProcess() {
  for (;;) {
    while (next_process_ < processes_.size()) {
      pid_t pid = processes_[next_process_++];
      if ((threads_ = pass_.Visit(pid))) {
        at_ = pid;
        next_thread_ = 0;
        return true;
      }
    }
    at_ = 0;
    threads_ = nullptr;
    std::vector<pid_t> found = newcomers_.Find(pass_);
    if (found.empty()) return false;
    processes_.insert(processes_.end(), found.begin(), found.end());
  }
}

}  // namespace engine
