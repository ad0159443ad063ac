/*
 * Stands in for the kernel in tests of the engine: processes sit in an ordered map by pid, each
 * holding its threads' tids, masks, cpusets and what they are doing, and every entry point records
 * its call, so a test can count calls or read them back with noted decisions through Log. Optional
 * hooks such as before_set, while_listing and before_machine run inside a call, letting a test end
 * threads or spawn processes mid-operation. Time is simulated: SetMask adds set_takes to the
 * clock, and SleepUntil runs the actions At scheduled, in time order, up to where it wakes.
 */
#include "scripted_kernel.h"

#include <algorithm>

namespace engine {

// A process's threads as its task directory would list them: a read goes on
// from the place the last one ended, by position, as the kernel does when
// the thread it meant to go on from has gone.
class ScriptedKernel::List final : public ThreadList {
 public:
  List(ScriptedKernel& kernel, pid_t pid, unsigned serial)
      : kernel_(kernel), pid_(pid), serial_(serial) {
    // OpenThreads refuses a new list once open_lists reaches descriptors; most_open keeps the peak
    // for tests to check.
    kernel_.most_open = std::max(kernel_.most_open, ++kernel_.open_lists);
  }
  ~List() override { kernel_.open_lists--; }

  // A read goes on from where the last one ended, by position, and ends
  // short, looking complete, where the thread it has just listed ended.
  Listed ReadMore(std::vector<pid_t>& ids, bool& complete) override {
    kernel_.Record(Op::kReadMore, pid_);
    // Mine compares serials, so a process ended and spawned again at the same pid, which SpawnAs
    // gives a fresh serial, reads as gone to a list opened on the old one.
    if (!Mine()) return Listed::kGone;
    complete = false;
    // Each read returns at most part tids. With threads 10, 11, 12 and while_listing ending 11
    // once it is listed, this read gives 10, 11 and leaves next_ at 2; the threads are now 10, 12,
    // so by position the list is complete and 12 is not read, as the kernel would do.
    for (std::size_t read = 0; read < kernel_.part; read++) {
      Process* process = Mine();
      if (!process || next_ >= process->threads.size()) {
        complete = true;
        break;
      }
      pid_t tid = process->threads[next_++].tid;
      ids.push_back(tid);
      if (!Listing(tid)) {
        complete = true;
        break;
      }
    }
    // Also marks the list complete when the part ran out exactly at its end, so the caller needs
    // no further, empty read.
    if (Process* process = Mine(); process && next_ >= process->threads.size()) complete = true;
    return Listed::kOk;
  }

  Listed ListFrom(std::size_t skip, std::vector<pid_t>& ids) override {
    kernel_.Record(Op::kListFrom, pid_, static_cast<long long>(skip));
    ids.clear();
    if (!Mine()) return Listed::kGone;
    // Unlike ReadMore, this has no per-read limit and starts afresh at skip; it too stops at a
    // thread that while_listing ended.
    for (std::size_t at = skip;; at++) {
      Process* process = Mine();
      if (!process || at >= process->threads.size()) break;
      pid_t tid = process->threads[at].tid;
      ids.push_back(tid);
      if (!Listing(tid)) break;
    }
    return Listed::kOk;
  }

  long Count() override {
    kernel_.Record(Op::kCount, pid_);
    Process* process = Mine();
    // -1 once the process is gone, the value CountThreads gives when it cannot tell.
    return process ? static_cast<long>(process->threads.size()) : -1;
  }

 private:
  Process* Mine() {
    Process* process = kernel_.FindProcess(pid_);
    return process && process->serial == serial_ ? process : nullptr;
  }
  // Whether the listing goes on past the thread it has just listed.
  bool Listing(pid_t tid) {
    if (!kernel_.while_listing) return true;
    kernel_.while_listing(pid_, tid);
    // The hook may end threads; the listing goes on only while the one just listed still lives.
    return kernel_.FindThread(tid) != nullptr;
  }

  ScriptedKernel& kernel_;
  pid_t pid_;
  unsigned serial_;
  std::size_t next_ = 0;
};

// The clock starts an hour past Time's epoch; At and Elapsed both measure from start_.
ScriptedKernel::ScriptedKernel(Mask everything)
    : everything_(everything), start_(Time{} + std::chrono::hours(1)), now_(start_) {}

pid_t ScriptedKernel::Spawn(int threads, std::optional<Mask> mask) {
  pid_t pid = next_pid_;
  return SpawnAs(pid, threads, mask);
}

pid_t ScriptedKernel::SpawnAs(pid_t pid, int threads, std::optional<Mask> mask) {
  // Any earlier process at pid is replaced, and the new serial makes lists opened on it read as
  // gone. The first thread's tid is the pid itself, which Maker relies on. Spawn(3) with next_pid_
  // 100 makes tids 100, 101 and 102, leaves next_pid_ at 103 and last_pid at 102, and adds 3 to
  // made.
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
  // This parent is what Maker reports for the new process's first thread.
  processes.at(pid).parent = parent;
  return pid;
}

pid_t ScriptedKernel::Reserve() {
  // Gives out a pid with no task yet; Given reports it until SpawnAs or MakeThread takes it off
  // in_making.
  last_pid = next_pid_++;
  in_making.insert(last_pid);
  return last_pid;
}

pid_t ScriptedKernel::MadeAndEnded() {
  // Counts a made process and moves last_pid, but leaves no process behind to find.
  made++;
  return last_pid = next_pid_++;
}

pid_t ScriptedKernel::MakeThread(pid_t pid, std::optional<Mask> mask, pid_t given) {
  pid_t tid = given;
  // A given tid is used as is and moves neither last_pid nor next_pid_; processes.at throws if pid
  // has no process.
  if (!tid) last_pid = tid = next_pid_++;
  in_making.erase(tid);
  processes.at(pid).threads.push_back({tid, mask.value_or(everything_)});
  made++;
  return tid;
}

void ScriptedKernel::EndThread(pid_t tid) {
  for (auto& [pid, process] : processes)
    std::erase_if(process.threads, [tid](const Task& thread) { return thread.tid == tid; });
  // A process left with no thread is dropped too, so ending its last thread ends it.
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
                                     pid_t& made_as) {
  // The holder must be a live thread both now and when the event runs; until then it shows as
  // waiting on a lock while forking. Then the new thread is made in pid with the holder's mask,
  // its tid is written to made_as, which must outlive the event, and the holder goes to sleep.
  Task* thread = FindThread(holder);
  thread->doing = Doing::kLock;
  thread->forking = true;
  Mask mask = thread->mask;
  At(when, [this, pid, holder, mask, &made_as] {
    made_as = MakeThread(pid, mask);
    Task* done = FindThread(holder);
    done->doing = Doing::kAsleep;
    done->forking = false;
  });
}

void ScriptedKernel::At(std::chrono::microseconds when, std::function<void()> action) {
  // when is an offset from start_, not from the current time.
  events_.emplace(start_ + when, std::move(action));
}

std::chrono::microseconds ScriptedKernel::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_);
}

int ScriptedKernel::Count(Op op) const {
  return static_cast<int>(std::ranges::count_if(calls, [&](const Call& call) { return call.op == op; }));
}

int ScriptedKernel::Count(Op op, long long first) const {
  return static_cast<int>(std::ranges::count_if(
      calls, [&](const Call& call) { return call.op == op && call.first == first; }));
}

int ScriptedKernel::Count(Op op, long long first, long long second) const {
  return static_cast<int>(std::ranges::count_if(calls, [&](const Call& call) {
    return call.op == op && call.first == first && call.second == second;
  }));
}

std::vector<Decision> ScriptedKernel::Noted(Step step) const {
  std::vector<Decision> noted;
  for (const Decision& decision : decisions)
    if (decision.step == step) noted.push_back(decision);
  return noted;
}

void ScriptedKernel::Forget() {
  // All three are cleared together because log_ holds indices into calls and decisions.
  calls.clear();
  decisions.clear();
  log_.clear();
}

std::string ScriptedKernel::Log() const {
  // Indexed by the Op's value, so the order must match Op's and every new Op needs a name here.
  static const char* const kNames[] = {
      "ListProcesses", "OpenThreads", "ReadMore", "ListFrom", "Count", "GetMask", "SetMask",
      "Machine", "LastPid", "Given", "Thread", "Children", "RunTime", "Maker", "Owner",
      "SleepUntil", "TakePriority"};
  std::string log;
  for (int at : log_) {
    // A negative entry is a decision: Note stores decision i as -(i + 1), so -1 stands for
    // decision 0.
    if (at < 0) {
      log += "  note: " + Describe(decisions[static_cast<std::size_t>(-1 - at)]) + "\n";
      continue;
    }
    const Call& call = calls[static_cast<std::size_t>(at)];
    log += std::string(kNames[static_cast<int>(call.op)]) + "(" + std::to_string(call.first) +
           ", " + std::to_string(call.second) + ")\n";
  }
  return log;
}

void ScriptedKernel::Note(const Decision& decision) {
  decisions.push_back(decision);
  log_.push_back(-static_cast<int>(decisions.size()));
}

Listed ScriptedKernel::ListProcesses(pid_t first, std::vector<pid_t>& pids) {
  Record(Op::kListProcesses, first);
  // The hook runs before the snapshot, so processes it makes or ends show in this listing; pids
  // come out in increasing order from first.
  if (before_listing) before_listing(first);
  pids.clear();
  for (auto found = processes.lower_bound(first); found != processes.end(); ++found)
    pids.push_back(found->first);
  return Listed::kOk;
}

std::unique_ptr<ThreadList> ScriptedKernel::OpenThreads(pid_t pid, Opened& why) {
  Record(Op::kOpenThreads, pid);
  Process* process = FindProcess(pid);
  // A gone process is reported before a lack of descriptors.
  why = !process ? Opened::kGone : open_lists >= descriptors ? Opened::kNoDescriptors : Opened::kOk;
  if (why != Opened::kOk) return nullptr;
  return std::make_unique<List>(*this, pid, process->serial);
}

std::optional<Mask> ScriptedKernel::GetMask(pid_t tid) {
  Record(Op::kGetMask, tid);
  if (before_get_mask) before_get_mask(tid);
  return MaskOf(tid);
}

SetResult ScriptedKernel::SetMask(pid_t tid, Mask mask) {
  Record(Op::kSetMask, tid, static_cast<long long>(mask));
  // Every call costs set_takes of simulated time, even one that fails.
  now_ += set_takes;
  if (before_set) before_set(tid);
  Task* thread = FindThread(tid);
  if (!thread) return SetResult::kGone;
  // The mask is cut to the thread's cpuset and refused if nothing is left: with cpuset 0b0011,
  // 0b0110 stores 0b0010 and 0b1100 is refused. after_set sees the mask asked for, not the one
  // stored.
  if (thread->refuses || !(mask & thread->cpuset)) return SetResult::kRefused;
  thread->mask = mask & thread->cpuset;
  if (after_set) after_set(tid, mask);
  return SetResult::kOk;
}

Activity ScriptedKernel::Machine() {
  Record(Op::kMachine);
  if (before_machine) before_machine();
  Activity machine;
  machine.made = made;
  // Running starts at one plus running_elsewhere and adds each thread in user or kernel mode; only
  // I/O counts as blocked, never a lock wait.
  machine.running = 1 + running_elsewhere;
  machine.blocked = 0;
  machine.processors = processors;
  machine.load_average = load_average;
  for (const auto& [pid, process] : processes)
    for (const Task& thread : process.threads) {
      if (thread.doing == Doing::kUser || thread.doing == Doing::kKernel) machine.running++;
      if (thread.doing == Doing::kIo) machine.blocked++;
    }
  return machine;
}

ThreadState ScriptedKernel::Thread(ThreadId id) {
  Record(Op::kThread, id.process, id.thread);
  if (before_thread_read) before_thread_read(id.thread);
  ThreadState state;
  Process* process = FindProcess(id.process);
  // An unknown process, or a tid not among its threads, leaves the state as default-constructed.
  if (!process) return state;
  for (const Task& thread : process->threads) {
    if (thread.tid != id.thread) continue;
    state.gone = false;
    state.user_time = thread.user_time;
    state.waiting = thread.doing == Doing::kLock || thread.doing == Doing::kIo;
    // may_fork covers threads in the kernel and waiting ones; forking is reported only where
    // may_fork holds.
    state.may_fork = thread.doing == Doing::kKernel || state.waiting;
    state.syscall = thread.syscall;
    state.forking = state.may_fork && thread.forking;
    state.threads = static_cast<long>(process->threads.size());
  }
  return state;
}

std::optional<unsigned long long> ScriptedKernel::RunTime(ThreadId id) {
  Record(Op::kRunTime, id.process, id.thread);
  Task* thread = FindThread(id.thread);
  // Nothing unless both the thread and the process are found.
  if (!thread || !FindProcess(id.process)) return std::nullopt;
  return thread->run_time;
}

std::vector<pid_t> ScriptedKernel::Children(ThreadId id) {
  Record(Op::kChildren, id.process, id.thread);
  Task* thread = FindThread(id.thread);
  return thread && FindProcess(id.process) ? thread->children : std::vector<pid_t>{};
}

pid_t ScriptedKernel::LastPid() {
  Record(Op::kLastPid);
  return last_pid;
}

bool ScriptedKernel::Given(pid_t pid) {
  Record(Op::kGiven, pid);
  // True for a pid reserved but not yet used as well as for any live tid.
  return in_making.count(pid) || FindThread(pid);
}

pid_t ScriptedKernel::OwnerOf(pid_t tid) const {
  for (const auto& [pid, process] : processes)
    for (const Task& thread : process.threads)
      if (thread.tid == tid) return pid;
  return 0;
}

// A thread other than the first was made by its own process; the first, by
// its process's parent, which every thread of it tells.
pid_t ScriptedKernel::Maker(pid_t task) {
  Record(Op::kMaker, task);
  pid_t owner = OwnerOf(task);
  // The first thread's tid equals its pid, so a different owner means a later thread, made by that
  // process. Process 100 with parent 50 and threads 100 and 101: Maker(101) is 100 and Maker(100)
  // is 50; an unknown task gives 0.
  if (owner != task) return owner;
  return owner ? processes.at(owner).parent : 0;
}

pid_t ScriptedKernel::Owner(pid_t tid) {
  Record(Op::kOwner, tid);
  return OwnerOf(tid);
}

void ScriptedKernel::SleepUntil(Time until) {
  // Records how far ahead it sleeps in microseconds, negative if until has passed.
  Record(Op::kSleepUntil,
         std::chrono::duration_cast<std::chrono::microseconds>(until - now_).count());
  // Events that an action schedules at or before until also run in this loop, and the clock never
  // moves backward for an event already overdue.
  while (!events_.empty() && events_.begin()->first <= until) {
    auto event = events_.extract(events_.begin());
    now_ = std::max(now_, event.key());
    event.mapped()();
  }
  now_ = std::max(now_, until);
}

}  // namespace engine
