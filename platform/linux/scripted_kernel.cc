#include "scripted_kernel.h"

#include <algorithm>
#include <cstdio>

namespace engine {

// A process's threads as its task directory would list them: a read goes on
// from the place the last one ended, by position, as the kernel does when
// the thread it meant to go on from has gone.
class ScriptedKernel::List final : public ThreadList {
 public:
  List(ScriptedKernel& kernel, pid_t pid, unsigned serial)
      : kernel_(kernel), pid_(pid), serial_(serial) {
    kernel_.most_open = std::max(kernel_.most_open, ++kernel_.open_lists);
  }
  ~List() override { kernel_.open_lists--; }

  Listed ReadMore(std::vector<pid_t>& ids, bool& complete) override {
    kernel_.Record("ReadMore(" + std::to_string(pid_) + ")");
    Process* process = Mine();
    if (!process) return Listed::kGone;
    const std::vector<Task>& threads = process->threads;
    std::size_t end = std::min(threads.size(), next_ + kernel_.part);
    for (; next_ < end; next_++) ids.push_back(threads[next_].tid);
    complete = next_ >= threads.size();
    return Listed::kOk;
  }

  Listed ListFrom(std::size_t skip, std::vector<pid_t>& ids) override {
    kernel_.Record("ListFrom(" + std::to_string(pid_) + ", " + std::to_string(skip) + ")");
    ids.clear();
    Process* process = Mine();
    if (!process) return Listed::kGone;
    for (std::size_t at = skip; at < process->threads.size(); at++)
      ids.push_back(process->threads[at].tid);
    return Listed::kOk;
  }

  long Count() override {
    kernel_.Record("Count(" + std::to_string(pid_) + ")");
    Process* process = Mine();
    return process ? static_cast<long>(process->threads.size()) : -1;
  }

 private:
  Process* Mine() {
    Process* process = kernel_.FindProcess(pid_);
    return process && process->serial == serial_ ? process : nullptr;
  }

  ScriptedKernel& kernel_;
  pid_t pid_;
  unsigned serial_;
  std::size_t next_ = 0;
};

namespace {

std::string Hex(Mask mask) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(mask));
  return text;
}

}  // namespace

ScriptedKernel::ScriptedKernel(Mask everything)
    : everything_(everything), start_(Time{} + std::chrono::hours(1)), now_(start_) {}

pid_t ScriptedKernel::Spawn(int threads, std::optional<Mask> mask) {
  pid_t pid = next_pid_;
  return SpawnAs(pid, threads, mask);
}

pid_t ScriptedKernel::SpawnAs(pid_t pid, int threads, std::optional<Mask> mask) {
  Process& process = processes[pid];
  process = Process{};
  process.serial = next_serial_++;
  next_pid_ = std::max(next_pid_, pid + 1);
  last_pid = pid;
  in_making.erase(pid);
  process.threads.push_back({pid, mask.value_or(everything_)});
  made++;
  for (int i = 1; i < threads; i++) MakeThread(pid, mask);
  return pid;
}

pid_t ScriptedKernel::Fork(pid_t parent, std::optional<Mask> mask) {
  pid_t pid = Spawn(1, mask);
  processes.at(pid).parent = parent;
  return pid;
}

pid_t ScriptedKernel::Reserve() {
  last_pid = next_pid_++;
  in_making.insert(last_pid);
  return last_pid;
}

pid_t ScriptedKernel::MadeAndEnded() {
  made++;
  return last_pid = next_pid_++;
}

pid_t ScriptedKernel::MakeThread(pid_t pid, std::optional<Mask> mask, pid_t given) {
  pid_t tid = given;
  if (!tid) last_pid = tid = next_pid_++;
  in_making.erase(tid);
  processes.at(pid).threads.push_back({tid, mask.value_or(everything_)});
  made++;
  return tid;
}

void ScriptedKernel::EndThread(pid_t tid) {
  for (auto& [pid, process] : processes)
    std::erase_if(process.threads, [tid](const Task& thread) { return thread.tid == tid; });
  std::erase_if(processes, [](const auto& process) { return process.second.threads.empty(); });
}

void ScriptedKernel::EndProcess(pid_t pid) { processes.erase(pid); }

ScriptedKernel::Task* ScriptedKernel::FindThread(pid_t tid) {
  for (auto& [pid, process] : processes)
    for (Task& thread : process.threads)
      if (thread.tid == tid) return &thread;
  return nullptr;
}

ScriptedKernel::Process* ScriptedKernel::FindProcess(pid_t pid) {
  auto found = processes.find(pid);
  return found == processes.end() ? nullptr : &found->second;
}

std::optional<Mask> ScriptedKernel::MaskOf(pid_t tid) {
  Task* thread = FindThread(tid);
  return thread ? std::optional<Mask>(thread->mask) : std::nullopt;
}

void ScriptedKernel::HoldWhileMaking(pid_t pid, pid_t holder, std::chrono::microseconds when,
                                     pid_t& made) {
  Task* thread = FindThread(holder);
  thread->doing = Doing::kLock;
  Mask mask = thread->mask;
  At(when, [this, pid, holder, mask, &made] {
    made = MakeThread(pid, mask);
    FindThread(holder)->doing = Doing::kAsleep;
  });
}

void ScriptedKernel::At(std::chrono::microseconds when, std::function<void()> action) {
  events_.emplace(start_ + when, std::move(action));
}

std::chrono::microseconds ScriptedKernel::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_);
}

int ScriptedKernel::Count(const std::string& prefix) const {
  return static_cast<int>(std::ranges::count_if(
      calls, [&](const std::string& call) { return call.starts_with(prefix); }));
}

Listed ScriptedKernel::ListProcesses(pid_t first, std::vector<pid_t>& pids) {
  Record("ListProcesses(" + std::to_string(first) + ")");
  if (before_listing) before_listing(first);
  pids.clear();
  for (auto found = processes.lower_bound(first); found != processes.end(); ++found)
    pids.push_back(found->first);
  return Listed::kOk;
}

std::unique_ptr<ThreadList> ScriptedKernel::OpenThreads(pid_t pid, Opened& why) {
  Record("OpenThreads(" + std::to_string(pid) + ")");
  Process* process = FindProcess(pid);
  why = !process ? Opened::kGone : open_lists >= descriptors ? Opened::kNoDescriptors : Opened::kOk;
  if (why != Opened::kOk) return nullptr;
  return std::make_unique<List>(*this, pid, process->serial);
}

std::optional<Mask> ScriptedKernel::GetMask(pid_t tid) {
  Record("GetMask(" + std::to_string(tid) + ")");
  if (before_get_mask) before_get_mask(tid);
  return MaskOf(tid);
}

SetResult ScriptedKernel::SetMask(pid_t tid, Mask mask) {
  Record("SetMask(" + std::to_string(tid) + ", " + Hex(mask) + ")");
  Task* thread = FindThread(tid);
  if (!thread) return SetResult::kGone;
  if (thread->refuses || !(mask & thread->cpuset)) return SetResult::kRefused;
  thread->mask = mask & thread->cpuset;
  if (after_set) after_set(tid, mask);
  return SetResult::kOk;
}

Activity ScriptedKernel::Machine() {
  Record("Machine()");
  if (before_machine) before_machine();
  Activity machine;
  machine.made = made;
  machine.running = 1;
  machine.blocked = 0;
  machine.processors = processors;
  for (const auto& [pid, process] : processes)
    for (const Task& thread : process.threads) {
      if (thread.doing == Doing::kUser || thread.doing == Doing::kKernel) machine.running++;
      if (thread.doing == Doing::kIo) machine.blocked++;
    }
  return machine;
}

ThreadState ScriptedKernel::Thread(pid_t pid, pid_t tid) {
  Record("Thread(" + std::to_string(pid) + ", " + std::to_string(tid) + ")");
  if (before_thread_read) before_thread_read(tid);
  ThreadState state;
  Process* process = FindProcess(pid);
  if (!process) return state;
  for (const Task& thread : process->threads) {
    if (thread.tid != tid) continue;
    state.gone = false;
    state.user_time = thread.user_time;
    state.waiting = thread.doing == Doing::kLock || thread.doing == Doing::kIo;
    state.may_fork = thread.doing == Doing::kKernel || state.waiting;
    state.syscall = thread.syscall;
    state.threads = static_cast<long>(process->threads.size());
  }
  return state;
}

std::optional<unsigned long long> ScriptedKernel::RunTime(pid_t pid, pid_t tid) {
  Record("RunTime(" + std::to_string(pid) + ", " + std::to_string(tid) + ")");
  Task* thread = FindThread(tid);
  if (!thread || !FindProcess(pid)) return std::nullopt;
  return thread->run_time;
}

std::vector<pid_t> ScriptedKernel::Children(pid_t pid, pid_t tid) {
  Record("Children(" + std::to_string(pid) + ", " + std::to_string(tid) + ")");
  Task* thread = FindThread(tid);
  return thread && FindProcess(pid) ? thread->children : std::vector<pid_t>{};
}

pid_t ScriptedKernel::LastPid() {
  Record("LastPid()");
  return last_pid;
}

bool ScriptedKernel::Given(pid_t pid) {
  Record("Given(" + std::to_string(pid) + ")");
  return in_making.count(pid) || FindThread(pid);
}

pid_t ScriptedKernel::Parent(pid_t pid) {
  Record("Parent(" + std::to_string(pid) + ")");
  Process* process = FindProcess(pid);
  return process ? process->parent : 0;
}

pid_t ScriptedKernel::Owner(pid_t tid) {
  Record("Owner(" + std::to_string(tid) + ")");
  for (const auto& [pid, process] : processes)
    for (const Task& thread : process.threads)
      if (thread.tid == tid) return pid;
  return 0;
}

void ScriptedKernel::SleepUntil(Time until) {
  Record("SleepUntil(+" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(until - now_).count()) +
         "us)");
  while (!events_.empty() && events_.begin()->first <= until) {
    auto event = events_.extract(events_.begin());
    now_ = std::max(now_, event.key());
    event.mapped()();
  }
  now_ = std::max(now_, until);
}

}  // namespace engine
