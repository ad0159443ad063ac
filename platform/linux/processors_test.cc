/*
 * Checks the three parsers behind processors::Offered on literal kernel text: processor lists,
 * /proc/stat, and /proc/self/cgroup paired with mountinfo. Offered itself, which reads the live
 * machine, is not called here.
 */
#include "processors.h"

#include <gtest/gtest.h>

namespace {

// A list parses to its bits, as "0-1,6" to 1 + 2 + 64 = 0x43; a range past processor 63 stops
// there, so "0-70" sets every bit, while a reversed range, an empty item or a sign yields 0.
TEST(ParseList, ReadsTheKernelsListsAndRefusesAnythingElse) {
  struct Case {
    const char* list;
    std::uint64_t mask;
  } cases[] = {
      {"0\n", 0x1},          {"0-3\n", 0xF},       {"0-1,6\n", 0x43},
      {"2,4-5,63", 0x34ull | 1ull << 63},          {"0-70", ~0ull},
      {"", 0},               {"\n", 0},            {"3-1", 0},
      {"0-", 0},             {"a", 0},             {"1,,2", 0},
      {"-1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mask, processors::ParseList(c.list)) << '"' << c.list << '"';
}

TEST(ParseStat, TakesTheProcessorsThatHaveALine) {
  // The aggregate "cpu  " line and "cpux" name no processor, so only cpu0 and cpu2 count: 0x5.
  EXPECT_EQ(0x5u, processors::ParseStat("cpu  10 20 30\ncpu0 1 2 3\ncpu2 4 5 6\nintr 7\n"
                                        "ctxt 8\ncpux 9\n"));
  EXPECT_EQ(0u, processors::ParseStat(""));
}

TEST(CpusetFiles, GoFromTheOwnCgroupUpToTheRootOfItsHierarchy) {
  // The v1 cpuset mount's "\040" is mountinfo's escape for a space, which the expected paths show
  // decoded; the memory-only hierarchy gives no file.
  const char v2_and_v1_mounts[] =
      "24 30 0:22 / /sys rw - sysfs sysfs rw\n"
      "35 24 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
      "36 24 0:31 / /sys/fs/cgroup/cpu\\040set rw - cgroup cgroup rw,cpuset,cpu\n"
      "37 24 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  EXPECT_EQ((std::vector<std::string>{
                "/sys/fs/cgroup/system.slice/job.service/cpuset.cpus.effective",
                "/sys/fs/cgroup/system.slice/cpuset.cpus.effective",
                "/sys/fs/cgroup/cpuset.cpus.effective",
                "/sys/fs/cgroup/cpu set/batch/cpuset.effective_cpus",
                "/sys/fs/cgroup/cpu set/cpuset.effective_cpus",
            }),
            processors::CpusetFiles("4:memory:/m\n3:cpuset,cpu:/batch\n0::/system.slice/job.service\n",
                                    v2_and_v1_mounts));
  // A container: its cgroup namespace shows "/", its mount the cgroup's own.
  EXPECT_EQ((std::vector<std::string>{"/sys/fs/cgroup/cpuset.cpus.effective"}),
            processors::CpusetFiles("0::/\n",
                                    "50 40 0:30 / /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"));
  // A mount of part of the hierarchy serves only the cgroups below it.
  EXPECT_EQ((std::vector<std::string>{"/mnt/b/cpuset.cpus.effective", "/mnt/cpuset.cpus.effective"}),
            processors::CpusetFiles("0::/a/b\n", "50 40 0:30 /a /mnt rw - cgroup2 cgroup2 rw\n"));
  // A mount root of "/a" does not cover "/ab": the cgroup must lie below it by whole path
  // components.
  EXPECT_TRUE(processors::CpusetFiles("0::/ab\n", "50 40 0:30 /a /mnt rw - cgroup2 cgroup2 rw\n")
                  .empty());
  EXPECT_TRUE(processors::CpusetFiles("", v2_and_v1_mounts).empty());
  EXPECT_TRUE(processors::CpusetFiles("0::/x\n", "").empty());
}

}  // namespace
