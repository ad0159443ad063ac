// Where the Linux program starts, before main: a run must not end, nor
// write where it should not, because of what its output is; and it must
// have the descriptors it needs to reach the processes, or say so.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "policy.h"

namespace {

constexpr rlim_t kFewest = engine::policy::kFewestDescriptors;
constexpr rlim_t kWanted = engine::policy::kWantedDescriptors;

void Streams() {
  // A reader that has gone makes a write fail with EPIPE instead of
  // killing the run, as a failed write on Windows does.
  signal(SIGPIPE, SIG_IGN);
  // A standard stream the caller closed takes /dev/null, so that no
  // descriptor the run opens is taken for it; one question tells which.
  pollfd streams[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (poll(streams, 3, 0) < 0) return;
  for (const pollfd& stream : streams)
    if (stream.revents & POLLNVAL) open("/dev/null", O_RDWR);
}

// The soft limit goes up to what the run wants, as far as the hard one
// lets it. Below the fewest a run works with, it could reach no process
// and report success all the same: it stops, with status 1.
void Descriptors(int argc) {
  struct rlimit limit;
  if (argc < 2 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  rlim_t wanted = std::min(kWanted, limit.rlim_max);
  if (wanted > limit.rlim_cur) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= kFewest) return;
  const char message[] =
      "corepen: too few open files allowed (ulimit -n): it needs at least 6\n";
  if (write(STDERR_FILENO, message, sizeof message - 1) < 0) _exit(1);
  _exit(1);
}

// glibc calls a program's constructors with its command line.
__attribute__((constructor)) void Startup(int argc, char**, char**) {
  Streams();
  Descriptors(argc);
}

}  // namespace
