// The floor a run can get down to: one walk over /proc, one
// sched_setaffinity per thread, nothing else; and, like Corepen, it loads
// the C library only (no C++ library is used, none is linked).
//   floor CPU...   put every thread in /proc on these processors
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

// The machine's own PID namespace (PROC_PID_INIT_INO,
// include/linux/proc_ns.h): there it would move every process on it. The
// benchmark starts it in a namespace of its own.
bool InInitialPidNamespace() {
  struct stat ns;
  return stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino == 0xEFFFFFFCu;
}

int main(int argc, char** argv) {
  if (InInitialPidNamespace()) {
    std::fputs("floor: sets every process it sees; run it in a PID namespace of its own\n", stderr);
    return 2;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 1; i < argc; i++) CPU_SET(static_cast<unsigned>(std::atoi(argv[i])), &set);
  DIR* proc = opendir("/proc");
  if (!proc) return 1;
  char path[sizeof "/proc//task" + sizeof(dirent::d_name)];
  while (struct dirent* process = readdir(proc)) {
    if (std::atoi(process->d_name) <= 0) continue;
    std::snprintf(path, sizeof path, "/proc/%s/task", process->d_name);
    DIR* tasks = opendir(path);
    while (struct dirent* task = tasks ? readdir(tasks) : nullptr)
      if (int tid = std::atoi(task->d_name); tid > 0) sched_setaffinity(tid, sizeof set, &set);
    if (tasks) closedir(tasks);
  }
  closedir(proc);
  return 0;
}
