/*
 * Gives the services the lent scripted kernel, under a deleter that frees nothing.
 */
#include "scripted_session.h"

namespace session {

KernelPtr OpenKernel() {
  engine::ScriptedKernel* kernel = engine::ScriptedSession::kernel;
  if (!kernel) return KernelPtr(nullptr, nullptr);
  return KernelPtr(kernel, [](engine::Kernel*) {});
}

}  // namespace session
