// The Linux layer's tests on the real kernel set the masks of every process
// they can see: anywhere but as the first process of a PID namespace of
// their own, that is every process on the machine. They refuse to start
// there.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (getpid() != 1) {
    std::fprintf(stderr,
                 "%s sets every process it can see: run it as "
                 "unshare --pid --fork --mount-proc --kill-child %s\n",
                 argv[0], argv[0]);
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
