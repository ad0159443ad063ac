// The build that explains a run: each decision goes to standard error as
// it is made, with the time since the kernel was opened for the pass.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "proc_kernel.h"

namespace engine {

void ProcKernel::Note(const Decision& decision) {
  auto since = std::chrono::duration<double, std::milli>(Clock::now() - opened_at_).count();
  char line[224];
  int length = std::snprintf(line, sizeof line, "corepen: %9.3f ms  %s\n", since,
                             Describe(decision).c_str());
  if (length > 0 && write(STDERR_FILENO, line, static_cast<std::size_t>(length)) < 0) return;
}

}  // namespace engine
