// The floor a run can get down to: one walk over /proc, one
// sched_setaffinity per thread, nothing else.
//   floor CPU...   put every thread in /proc on these processors
#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 1; i < argc; i++) CPU_SET(std::atoi(argv[i]), &set);
  DIR* proc = opendir("/proc");
  if (!proc) return 1;
  while (struct dirent* process = readdir(proc)) {
    if (std::atoi(process->d_name) <= 0) continue;
    DIR* tasks = opendir(("/proc/" + std::string(process->d_name) + "/task").c_str());
    while (struct dirent* task = tasks ? readdir(tasks) : nullptr)
      if (int tid = std::atoi(task->d_name); tid > 0) sched_setaffinity(tid, sizeof set, &set);
    if (tasks) closedir(tasks);
  }
  closedir(proc);
  return 0;
}
