// One step of the per-process loop the benchmark compares against, the
// way `taskset -a -p` works: read one process's threads, set each.
//   setpid CPU PID
#include <dirent.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  cpu_set_t set, current;
  CPU_ZERO(&set);
  CPU_SET(static_cast<unsigned>(std::atoi(argv[1])), &set);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/task", argv[2]);
  DIR* tasks = opendir(path);
  if (!tasks) return 1;
  while (struct dirent* task = readdir(tasks)) {
    int tid = std::atoi(task->d_name);
    if (tid > 0 && sched_getaffinity(tid, sizeof current, &current) == 0)
      sched_setaffinity(tid, sizeof set, &set);
  }
  closedir(tasks);
  return 0;
}
