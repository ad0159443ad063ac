// Processes for the tests and the benchmark to confine, and a view of
// where every thread may run.
//
//   thread_helper spawn N [chain|spawner]  start a process of N sleeping threads
//                                        and return once they all exist; chain
//                                        adds a thread that keeps replacing
//                                        itself, spawner one that keeps adding
//                                        sleeping threads
//   thread_helper idle N                 start N processes of one sleeping thread
//   thread_helper forker                 start a process that keeps forking
//                                        short-lived children
//   thread_helper pchain MICROSECONDS    start a chain of processes: each forks
//                                        the next and ends after that long
//   thread_helper pspawner MICROSECONDS COUNT [MILLISECONDS]
//                                        start a process that forks a sleeping
//                                        child that often, COUNT times; each
//                                        child lives that long, or for ever
//   thread_helper resetter MICROSECONDS  start a process whose thread puts
//                                        itself back on every processor that
//                                        often, and makes a thread each time
//   thread_helper pulser MICROSECONDS    start a process whose only thread
//                                        makes a thread that lives that long,
//                                        waits for it to end, and again
//   thread_helper execer MICROSECONDS [DELAY]
//                                        start a process that forks a child that
//                                        often; in each, a thread other than
//                                        the first calls execve DELAY us (300)
//                                        after it starts, and the new program
//                                        sleeps 50 ms
//   thread_helper readers THREADS MIB    start a process of THREADS threads, each
//                                        reading MIB MiB from /dev/zero per
//                                        call, for ever: long calls on a
//                                        processor, which starve other tasks
//   thread_helper rspawner MICROSECONDS MIB
//                                        start a process that forks such a
//                                        reader of one thread that often;
//                                        the readers pile up
//   thread_helper cgmover MICROSECONDS   start a process that writes its pid to
//                                        its own cgroup.procs that often
//   thread_helper report                 one line per thread in /proc that
//                                        is still there once its mask is
//                                        read: pid tid uid mask(hex)
//   thread_helper show                   the same as a table for people, this
//                                        process aside
//   thread_helper check MASK [PID...]    list the threads not on MASK (hex),
//                                        zombies and those of the PIDs aside;
//                                        status 1 if any
//   thread_helper as UID CMD...          run CMD as that user
//   thread_helper pin CPU CMD...         run CMD confined to that processor
//   thread_helper cpuset CPUS CMD...     run CMD in a new cpuset of those
//                                        processors ("0" or "0-1"), removed after
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSpawnerLimit = 3000;

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

void* Sleep(void*) { SleepForever(); }

int Start(void* (*body)(void*)) {
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int error = pthread_create(&thread, &attributes, body, nullptr);
  pthread_attr_destroy(&attributes);
  return error;
}

void* Chain(void*) {
  while (Start(Chain) != 0) usleep(100);
  return nullptr;
}

void* Spawner(void*) {
  for (int i = 0; i < kSpawnerLimit; i++) {
    Start(Sleep);
    usleep(200);
  }
  SleepForever();
}

void* Forker(void*) {
  for (;;) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
  }
}

// Forks a detached process that runs `body` once its standard streams are
// /dev/null, and returns its pid once it says it is ready (or -1).
pid_t Detach(const std::function<void(int ready)>& body) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(ready[0]);
    setsid();
    // Whoever waits for the output of the command need not wait for it.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    body(ready[1]);
    _exit(0);
  }
  close(ready[1]);
  char byte;
  bool ok = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return ok ? child : -1;
}

void Ready(int ready) {
  if (write(ready, "r", 1) != 1) _exit(1);
  close(ready);
}

int Print(pid_t pid) {
  if (pid < 0) return 1;
  std::printf("%d\n", static_cast<int>(pid));
  return 0;
}

// A process of `threads` sleeping threads in all, and `extra` if given.
int Spawn(int threads, void* (*extra)(void*)) {
  return Print(Detach([&](int ready) {
    for (int i = 1; i < threads; i++)
      if (Start(Sleep) != 0) _exit(1);
    if (extra && Start(extra) != 0) _exit(1);
    Ready(ready);
    SleepForever();
  }));
}

int Idle(int count) {
  for (int i = 0; i < count; i++)
    if (Detach([](int ready) {
          Ready(ready);
          SleepForever();
        }) < 0)
      return 1;
  return 0;
}

// Reaps whatever ends below it: the chain's members are orphaned as they
// go, and must not linger as zombies.
[[noreturn]] void Reap() {
  for (;;)
    if (wait(nullptr) < 0) pause();
}

int ProcessChain(useconds_t life) {
  return Print(Detach([&](int ready) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (fork() == 0) {
      Ready(ready);
      for (;;) {
        usleep(life);
        pid_t next = fork();
        if (next != 0) _exit(next < 0 ? 1 : 0);
      }
    }
    Reap();
  }));
}

int ProcessSpawner(useconds_t interval, int count, int life_ms) {
  return Print(Detach([&](int ready) {
    Ready(ready);
    for (int i = 0; i < count; i++) {
      pid_t child = fork();
      if (child == 0) {
        if (life_ms > 0) {
          usleep(static_cast<useconds_t>(life_ms) * 1000);
          _exit(0);
        }
        SleepForever();
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      usleep(interval);
    }
    Reap();
  }));
}

// Reads `bytes` from /dev/zero into one buffer that every reader forked
// after it shares, so that memory stays one buffer's.
class ZeroReads {
 public:
  explicit ZeroReads(std::size_t bytes) : bytes_(bytes) {
    buffer_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (buffer_ == MAP_FAILED) _exit(1);
  }
  [[noreturn]] void ForEver() const {
    int zero = open("/dev/zero", O_RDONLY);
    for (;;)
      if (read(zero, buffer_, bytes_) < 0) usleep(1000);
  }

 private:
  std::size_t bytes_;
  void* buffer_;
};

int Readers(int threads, std::size_t bytes) {
  return Print(Detach([&](int ready) {
    static const ZeroReads* reads = new ZeroReads(bytes);
    for (int i = 1; i < threads; i++)
      if (Start([](void*) -> void* { reads->ForEver(); }) != 0) _exit(1);
    Ready(ready);
    reads->ForEver();
  }));
}

int ReaderSpawner(useconds_t interval, std::size_t bytes) {
  return Print(Detach([&](int ready) {
    ZeroReads reads(bytes);
    Ready(ready);
    for (;;) {
      if (fork() == 0) reads.ForEver();
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      usleep(interval);
    }
  }));
}

// Its thread puts itself back where it started, and makes a thread that
// ends at once, every `interval`.
int Resetter(useconds_t interval) {
  return Print(Detach([&](int ready) {
    cpu_set_t every;
    sched_getaffinity(0, sizeof every, &every);
    Ready(ready);
    for (;;) {
      sched_setaffinity(0, sizeof every, &every);
      pthread_t thread;
      if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
        pthread_join(thread, nullptr);
      usleep(interval);
    }
  }));
}

// The only thread of a process makes a thread that lives `life`, waits for
// it to end, and does it again.
int Pulser(useconds_t life) {
  return Print(Detach([&](int ready) {
    Ready(ready);
    for (;;) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, [](void* lasts) -> void* {
            usleep(static_cast<useconds_t>(reinterpret_cast<std::uintptr_t>(lasts)));
            return nullptr;
          }, reinterpret_cast<void*>(static_cast<std::uintptr_t>(life))) == 0)
        pthread_join(thread, nullptr);
    }
  }));
}

char self_path[4096];

useconds_t exec_delay = 300;

void* ExecSoon(void*) {
  usleep(exec_delay);
  char* argv[] = {self_path, const_cast<char*>("sleepms"), const_cast<char*>("50"), nullptr};
  execv(self_path, argv);
  _exit(127);
}

int Execer(useconds_t interval) {
  ssize_t length = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
  if (length <= 0) return 1;
  self_path[length] = 0;
  return Print(Detach([&](int ready) {
    Ready(ready);
    for (;;) {
      if (fork() == 0) {
        Start(ExecSoon);
        SleepForever();
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      usleep(interval);
    }
  }));
}

std::string ReadFile(const std::string& path);

// The cgroup.procs file of the process's own cgroup in some hierarchy,
// v2 or v1, or "".
std::string OwnCgroupProcs() {
  std::istringstream mounts(ReadFile("/proc/self/mountinfo"));
  std::istringstream cgroups(ReadFile("/proc/self/cgroup"));
  std::vector<std::vector<std::string>> mount_fields;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    mount_fields.emplace_back(std::istream_iterator<std::string>(fields),
                              std::istream_iterator<std::string>());
  }
  for (std::string line; std::getline(cgroups, line);) {
    std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::string controller = controllers.substr(0, controllers.find(','));
    for (const auto& field : mount_fields) {
      std::size_t dash = 6;
      while (dash < field.size() && field[dash] != "-") dash++;
      if (dash + 3 >= field.size()) continue;
      bool v2 = controllers.empty() && field[dash + 1] == "cgroup2";
      bool v1 = !controllers.empty() && field[dash + 1] == "cgroup" &&
                ("," + field[dash + 3] + ",").find("," + controller + ",") != std::string::npos;
      if (v2 || v1) return field[4] + (path == "/" ? "" : path) + "/cgroup.procs";
    }
  }
  return "";
}

// Writing a pid to cgroup.procs takes the lock that every fork and exit
// also takes (cgroup_threadgroup_rwsem, kernel/cgroup/cgroup.c), even when
// the cgroup is the process's own.
int CgroupMover(useconds_t interval) {
  std::string path = OwnCgroupProcs();
  if (path.empty()) return 1;
  return Print(Detach([&](int ready) {
    Ready(ready);
    std::string pid = std::to_string(getpid());
    for (;;) {
      int file = open(path.c_str(), O_WRONLY);
      if (file < 0 || write(file, pid.c_str(), pid.size()) < 0) _exit(1);
      close(file);
      usleep(interval);
    }
  }));
}

unsigned long long MaskOf(pid_t tid) {
  cpu_set_t set;
  unsigned long long mask = 0;
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < 64; cpu++)
    if (CPU_ISSET(cpu, &set)) mask |= 1ull << cpu;
  return mask;
}

// The processors of a mask as a list: "0-2,5".
std::string ListOf(unsigned long long mask) {
  std::string list;
  for (int cpu = 0; cpu < 64; cpu++) {
    if (!(mask >> cpu & 1)) continue;
    int last = cpu;
    while (last + 1 < 64 && mask >> (last + 1) & 1) last++;
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
    if (last > cpu) {
      list += '-';
      list += std::to_string(last);
    }
    cpu = last;
  }
  return list;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool IsZombie(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// Calls `visit(pid, tid)` for every thread in /proc.
void ForEachThread(const std::function<void(int pid, int tid)>& visit) {
  DIR* proc = opendir("/proc");
  while (struct dirent* process = proc ? readdir(proc) : nullptr) {
    int pid = std::atoi(process->d_name);
    DIR* tasks = pid > 0 ? opendir(("/proc/" + std::to_string(pid) + "/task").c_str()) : nullptr;
    while (struct dirent* task = tasks ? readdir(tasks) : nullptr)
      if (int tid = std::atoi(task->d_name); tid > 0) visit(pid, tid);
    if (tasks) closedir(tasks);
  }
  if (proc) closedir(proc);
}

// For people, the threads but its own, which no table before or after
// would show the same.
int Report(bool for_people) {
  if (for_people) std::printf("%7s %7s  %-8s %s\n", "PID", "TID", "CPUS", "COMMAND");
  ForEachThread([&](int pid, int tid) {
    if (for_people && pid == getpid()) return;
    struct stat owner;
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0) owner.st_uid = -1;
    unsigned long long mask = MaskOf(tid);
    if (!mask) return;  // gone since it was listed
    if (!for_people) {
      std::printf("%d %d %d %llx\n", pid, tid, static_cast<int>(owner.st_uid), mask);
      return;
    }
    std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    std::printf("%7d %7d  %-8s %s", pid, tid, ListOf(mask).c_str(),
                name.empty() ? "?\n" : name.c_str());
  });
  return 0;
}

int Check(unsigned long long mask, const std::vector<int>& aside) {
  int off = 0;
  ForEachThread([&](int pid, int tid) {
    unsigned long long on = MaskOf(tid);
    if (on && on != mask && !IsZombie(pid) &&
        std::find(aside.begin(), aside.end(), pid) == aside.end()) {
      std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
      std::printf("thread %d of %d (%s) is on %llx\n", tid, pid,
                  name.empty() ? "?" : name.substr(0, name.size() - 1).c_str(), on);
      off++;
    }
  });
  return off ? 1 : 0;
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// A new cgroup of its own, in the cgroup v2 hierarchy if its cpuset
// controller is there, else in cgroup v1's cpuset hierarchy; "" if none.
std::string NewCpuset(const std::string& cpus) {
  std::istringstream mounts(ReadFile("/proc/self/mountinfo"));
  std::string v2, v1;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    std::size_t dash = 6;
    while (dash < field.size() && field[dash] != "-") dash++;
    if (dash + 3 >= field.size()) continue;
    if (field[dash + 1] == "cgroup2" &&
        ReadFile(field[4] + "/cgroup.controllers").find("cpuset") != std::string::npos)
      v2 = field[4];
    if (field[dash + 1] == "cgroup" && ("," + field[dash + 3] + ",").find(",cpuset,") != std::string::npos)
      v1 = field[4];
  }
  std::string name = "/corepen-test-" + std::to_string(getpid());
  if (!v2.empty()) {
    Write(v2 + "/cgroup.subtree_control", "+cpuset");
    std::string dir = v2 + name;
    if (mkdir(dir.c_str(), 0755) == 0 && Write(dir + "/cpuset.cpus", cpus)) return dir;
  }
  if (!v1.empty()) {
    std::string dir = v1 + name;
    if (mkdir(dir.c_str(), 0755) == 0 && Write(dir + "/cpuset.cpus", cpus) &&
        Write(dir + "/cpuset.mems", ReadFile(v1 + "/cpuset.effective_mems")))
      return dir;
  }
  return "";
}

int InCpuset(const std::string& cpus, char** command) {
  std::string dir = NewCpuset(cpus);
  if (dir.empty()) {
    std::fprintf(stderr, "thread_helper: no cpuset hierarchy to make a cpuset in\n");
    return 125;
  }
  pid_t child = fork();
  if (child == 0) {
    if (!Write(dir + "/cgroup.procs", std::to_string(getpid()))) _exit(126);
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  rmdir(dir.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  auto is = [&](const char* verb, int least) { return argc >= least && std::strcmp(argv[1], verb) == 0; };
  if (is("spawn", 3)) {
    void* (*extra)(void*) = nullptr;
    if (argc >= 4) extra = std::strcmp(argv[3], "chain") == 0 ? Chain : Spawner;
    return Spawn(std::atoi(argv[2]), extra);
  }
  if (is("idle", 3)) return Idle(std::atoi(argv[2]));
  if (is("forker", 2)) return Spawn(1, Forker);
  if (is("pchain", 3)) return ProcessChain(static_cast<useconds_t>(std::atoi(argv[2])));
  if (is("pspawner", 4))
    return ProcessSpawner(static_cast<useconds_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                          argc >= 5 ? std::atoi(argv[4]) : 0);
  if (is("report", 2)) return Report(false);
  if (is("show", 2)) return Report(true);
  if (is("resetter", 3)) return Resetter(static_cast<useconds_t>(std::atoi(argv[2])));
  if (is("pulser", 3)) return Pulser(static_cast<useconds_t>(std::atoi(argv[2])));
  if (is("execer", 3)) {
    if (argc >= 4) exec_delay = static_cast<useconds_t>(std::atoi(argv[3]));
    return Execer(static_cast<useconds_t>(std::atoi(argv[2])));
  }
  if (is("cgmover", 3)) return CgroupMover(static_cast<useconds_t>(std::atoi(argv[2])));
  if (is("readers", 4))
    return Readers(std::atoi(argv[2]), static_cast<std::size_t>(std::atoi(argv[3])) << 20);
  if (is("rspawner", 4))
    return ReaderSpawner(static_cast<useconds_t>(std::atoi(argv[2])),
                         static_cast<std::size_t>(std::atoi(argv[3])) << 20);
  if (is("sleepms", 3)) return usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
  if (is("check", 3)) {
    std::vector<int> aside;
    for (int i = 3; i < argc; i++) aside.push_back(std::atoi(argv[i]));
    return Check(std::strtoull(argv[2], nullptr, 16), aside);
  }
  if (is("as", 4)) {
    auto user = static_cast<uid_t>(std::atoi(argv[2]));
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) return 126;
    execvp(argv[3], argv + 3);
    return 127;
  }
  if (is("pin", 4)) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(argv[2]), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 126;
    execvp(argv[3], argv + 3);
    return 127;
  }
  if (is("cpuset", 4)) return InCpuset(argv[2], argv + 3);
  std::fprintf(stderr, "usage: see the comment at the top of thread_helper.cc\n");
  return 2;
}
