// Runs a command and prints its wall time in microseconds and its peak
// resident memory in KiB: "usec maxrss_kib status".
//   timed CMD ARGS...
// The clock starts once the caller that started this stopwatch is asleep
// (waiting for it, as a shell does), or after 100 ms: the harness's own
// work after starting it is not part of what is timed, and a tool that
// watches what runs beside it must not see it either.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// The state letter of /proc/PID/stat, after the command's closing
// parenthesis; 0 if it cannot be read.
char StateOf(pid_t pid) {
  char path[32], line[512];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (!file) return 0;
  bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  return end && end[1] == ' ' ? end[2] : 0;
}

void AwaitCallerAsleep() {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + 100ms;
  for (char state; ((state = StateOf(getppid())) == 'R' || state == 'D') &&
                   std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20us);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  AwaitCallerAsleep();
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
