// The kernel itself, as the pass asks for it: through one open /proc and
// the sched_*affinity calls.
#ifndef COREPEN_PLATFORM_LINUX_PROC_KERNEL_H
#define COREPEN_PLATFORM_LINUX_PROC_KERNEL_H

#include "kernel.h"
#include "cpu_set.h"
#include "procfs.h"

namespace engine {

class ProcKernel final : public Kernel {
 public:
  ProcKernel();
  // Whether a procfs is mounted at /proc.
  bool mounted() { return proc() >= 0; }

  pid_t Self() override { return self_; }
  Mask Offered() override;
  Listed ListProcesses(pid_t first, std::vector<pid_t>& pids) override;
  std::unique_ptr<ThreadList> OpenThreads(pid_t pid, Opened& why) override;
  std::optional<Mask> GetMask(pid_t tid) override;
  SetResult SetMask(pid_t tid, Mask mask) override;
  Activity Machine() override;
  pid_t LastPid() override;
  bool Given(pid_t pid) override;
  ThreadState Thread(ThreadId thread) override;
  std::vector<pid_t> Children(ThreadId thread) override;
  std::optional<unsigned long long> RunTime(ThreadId thread) override;
  pid_t Owner(pid_t tid) override;
  pid_t Maker(pid_t task) override;
  Time Now() override { return Clock::now(); }
  void SleepUntil(Time until) override;
  void TakePriority() override;
  // Dropped, or written to standard error by the build that explains a
  // run: one of the files proc_notes_*.cc.
  void Note(const Decision& decision) override;

 private:
  // The text of a file of the thread's own directory, empty once it is gone.
  std::string ReadTaskFile(ThreadId thread, const char* file);
  // The same, from the process's own directory for its first thread.
  std::string ReadFirstThreadFile(ThreadId thread, const char* file);
  std::string ReadStatus(pid_t task);

  // /proc, opened at the first question that needs it; -1 if no procfs is
  // mounted there.
  int proc();

  procfs::Fd proc_;
  bool proc_opened_ = false;
  bool slack_set_ = false;
  bool load_read_ = false;
  pid_t self_;
  Time opened_at_;
  // The set for the mask last set, made once.
  Mask last_mask_ = 0;
  CpuSet last_set_;
};

}  // namespace engine

#endif
