// The shipped build: a run's decisions are made, not told.
#include "proc_kernel.h"

namespace engine {

void ProcKernel::Note(const Decision&) {}

}  // namespace engine
