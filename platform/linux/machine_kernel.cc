// The services run on the machine's own kernel.
#include "proc_kernel.h"
#include "session.h"

namespace session {

// Without a procfs mounted it lists no process, but still tells the
// processors the machine offers.
KernelPtr OpenKernel() {
  return KernelPtr(new engine::ProcKernel, [](engine::Kernel* opened) { delete opened; });
}

}  // namespace session
