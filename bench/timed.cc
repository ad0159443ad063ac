// Runs a command and prints its wall time in microseconds and its peak
// resident memory in KiB: "usec maxrss_kib status".
//   timed CMD ARGS...
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t child;
  if (posix_spawn(&child, argv[1], &actions, nullptr, argv + 1, environ) != 0) return 1;
  int status;
  struct rusage usage;
  wait4(child, &status, 0, &usage);
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start).count();
  std::printf("%lld %ld %d\n", static_cast<long long>(usec), usage.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
