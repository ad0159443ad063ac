// The services, for their tests, run on a scripted kernel that a test lends
// them for as long as it lives.
#ifndef COREPEN_PLATFORM_LINUX_SCRIPTED_SESSION_H
#define COREPEN_PLATFORM_LINUX_SCRIPTED_SESSION_H

#include "scripted_kernel.h"
#include "session.h"

namespace engine {

class ScriptedSession {
 public:
  explicit ScriptedSession(ScriptedKernel& lent) { kernel = &lent; }
  ~ScriptedSession() { kernel = nullptr; }
  ScriptedSession(const ScriptedSession&) = delete;
  ScriptedSession& operator=(const ScriptedSession&) = delete;

  // What session::OpenKernel gives; null: none can be reached.
  static inline ScriptedKernel* kernel = nullptr;
};

}  // namespace engine

#endif
