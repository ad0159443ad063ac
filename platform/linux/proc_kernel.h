// The kernel itself, as the pass asks for it: through one open /proc and
// the sched_*affinity calls.
#ifndef COREPEN_PLATFORM_LINUX_PROC_KERNEL_H
#define COREPEN_PLATFORM_LINUX_PROC_KERNEL_H

#include <sched.h>

#include "kernel.h"
#include "procfs.h"

namespace engine {

class ProcKernel final : public Kernel {
 public:
  // Opens /proc; mounted() says whether a procfs is there.
  ProcKernel();
  bool mounted() const { return mounted_; }

  pid_t Self() override { return self_; }
  Listed ListProcesses(pid_t first, std::vector<pid_t>& pids) override;
  std::unique_ptr<ThreadList> OpenThreads(pid_t pid, Opened& why) override;
  std::optional<Mask> GetMask(pid_t tid) override;
  SetResult SetMask(pid_t tid, Mask mask) override;
  Activity Machine() override;
  pid_t LastPid() override;
  bool Given(pid_t pid) override;
  ThreadState Thread(pid_t pid, pid_t tid) override;
  std::vector<pid_t> Children(pid_t pid, pid_t tid) override;
  std::optional<unsigned long long> RunTime(pid_t pid, pid_t tid) override;
  pid_t Parent(pid_t pid) override;
  pid_t Owner(pid_t tid) override;
  Time Now() override { return Clock::now(); }
  void SleepUntil(Time until) override;

 private:
  // The text of a file of the thread's own directory, empty once it is gone.
  std::string ReadTaskFile(pid_t pid, pid_t tid, const char* file);

  procfs::Fd proc_;
  bool mounted_ = false;
  pid_t self_;
  // The set for the mask last set, made once.
  Mask last_mask_ = 0;
  cpu_set_t last_set_;
};

}  // namespace engine

#endif
