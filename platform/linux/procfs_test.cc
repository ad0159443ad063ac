#include "procfs.h"

#include <gtest/gtest.h>

#include "linux_testing.h"

namespace {

TEST(ParseForks, ReadsTheProcessesLineAndNothingElse) {
  struct Case {
    const char* stat;
    long long forks;
  } cases[] = {
      {"cpu  1 2 3\nintr 5 6\nctxt 7\nbtime 8\nprocesses 9020210\nprocs_running 2\n", 9020210},
      {"processes 0", 0},
      {"xprocesses 5\nprocesses 6\n", 6},
      {"cpu 1\nctxt 2\n", -1},
      {"", -1},
      {"processes \n", -1},
      {"processes 12x\n", -1},
      {"processes 99999999999999999999\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.forks, procfs::ParseForks(c.stat)) << '"' << c.stat << '"';
}

TEST(ForksSoFar, CountsAThreadMadeMeanwhile) {
  long long before = procfs::ForksSoFar();
  ASSERT_GE(before, 0);
  pid_t pid = Spawn("1");
  EXPECT_GT(procfs::ForksSoFar(), before);
  KillAndReap(pid);
}

// A list read in parts, with other reads of the same directory between
// them, is the whole list, once.
TEST(TaskList, ReadsAManyThreadedProcessInPartsWhateverElseReadsItsDirectory) {
  pid_t pid = Spawn("3000");
  procfs::TaskList list(procfs::OpenTasks(pid));
  int reads = 0;
  std::vector<pid_t> again;
  while (!list.complete()) {
    ASSERT_EQ(procfs::Listed::kOk, list.ReadMore());
    reads++;
    EXPECT_TRUE(list.Alive());
    EXPECT_EQ(procfs::Listed::kOk, list.ListAgain(10, again));
  }
  EXPECT_GT(reads, 1);
  ASSERT_EQ(procfs::Listed::kOk, list.ListAgain(0, again));
  EXPECT_EQ(again, list.ids());
  EXPECT_EQ(list.ThreadCount(), static_cast<long>(list.ids().size()));
  KillAndReap(pid);
  EXPECT_FALSE(list.Alive());
  EXPECT_EQ(procfs::Listed::kGone, list.ListAgain(0, again));
}

}  // namespace
