// A set of processors as the sched_*affinity calls take it, as wide as the
// kernel's own: the one conversion between a thread's processors and a
// Mask.
#ifndef COREPEN_PLATFORM_LINUX_CPU_SET_H
#define COREPEN_PLATFORM_LINUX_CPU_SET_H

#include <sys/types.h>

#include <vector>

#include "kernel.h"

namespace engine {

class CpuSet {
 public:
  CpuSet() = default;
  explicit CpuSet(Mask mask);

  // Reads the thread's processors (0: the caller's); false, with errno,
  // if it cannot.
  bool Get(pid_t tid);
  // Puts the thread on these processors; false, with errno, if it cannot.
  bool Set(pid_t tid) const;

  // Bit n for processor n, for processors 0 to 63; every bit if it holds
  // one past 63, which no Mask can name.
  Mask mask() const;

 private:
  std::vector<unsigned long> words_;
};

}  // namespace engine

#endif
