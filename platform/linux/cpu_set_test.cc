#include "cpu_set.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace engine {
namespace {

// A set read from the kernel holds the caller's processors, as wide as the
// kernel's own; one made from a mask holds that mask.
TEST(CpuSet, ConvertsBetweenMasksAndTheKernelsSets) {
  for (Mask mask : {Mask{0x1}, Mask{0x5}, Mask{1} << 31, Mask{1} << 63})
    EXPECT_EQ(mask, CpuSet(mask).mask());
  CpuSet own;
  ASSERT_TRUE(own.Get(0));
  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
  Mask expected = 0;
  for (int cpu = 0; cpu < 64; cpu++)
    if (CPU_ISSET(cpu, &set)) expected |= Mask{1} << cpu;
  EXPECT_EQ(expected, own.mask());
  EXPECT_FALSE(CpuSet().Get(-1)) << "no such thread";
}

}  // namespace
}  // namespace engine
