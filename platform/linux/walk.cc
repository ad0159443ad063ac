#include "walk.h"

namespace engine {

std::unique_ptr<Walk> Walk::Take(Pass& pass) {
  std::vector<pid_t> processes;
  pid_t last = pass.kernel().LastPid();
  if (pass.kernel().ListProcesses(0, processes) != Listed::kOk) return nullptr;
  return std::unique_ptr<Walk>(new Walk(pass, std::move(processes), last));
}

std::optional<ThreadId> Walk::First() {
  next_process_ = 0;
  at_.reset();
  return Next();
}

// The process the walk is at, as the pass holds it: visited again should
// another walk have moved the pass on meanwhile.
Threads* Walk::Current() {
  if (!at_) return nullptr;
  if (pass_.walk_at() != at_->pid) at_ = pass_.Visit(at_->pid);
  Threads* threads = at_ ? pass_.Find(*at_) : nullptr;
  if (!threads) at_.reset();
  return threads;
}

std::optional<ThreadId> Walk::Next() {
  Threads* threads = Current();
  while (!threads || next_thread_ >= threads->listed().size()) {
    if (threads && !threads->complete() && threads->ReadMore() == Listed::kOk) continue;
    if (!NextProcess()) return std::nullopt;
    threads = Current();
  }
  return ThreadId{at_->pid, threads->listed()[next_thread_++]};
}

// Moves to the next process that still has threads: those listed at the
// start, then the newcomers.
bool Walk::NextProcess() {
  for (;;) {
    while (next_process_ < processes_.size()) {
      pid_t pid = processes_[next_process_++];
      if ((at_ = pass_.Visit(pid))) {
        next_thread_ = 0;
        return true;
      }
    }
    at_.reset();
    std::vector<pid_t> found = after_.NextProcesses();
    if (found.empty()) return false;
    processes_.insert(processes_.end(), found.begin(), found.end());
  }
}

}  // namespace engine
