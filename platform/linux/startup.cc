// Where the Linux program starts, before main: a run must not end, nor
// write where it should not, because of what its output is.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Startup {
  Startup() {
    // A reader that has gone makes a write fail with EPIPE instead of
    // killing the run, as a failed write on Windows does.
    signal(SIGPIPE, SIG_IGN);
    // A standard stream the caller closed takes /dev/null, so that no
    // descriptor the run opens is taken for it.
    for (int fd = 0; fd <= 2; fd++)
      if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
  }
} startup;

}  // namespace
