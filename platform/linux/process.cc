// The process services, over task directories and the pass in progress.
#include <sched.h>
#include <unistd.h>

#include <memory>

#include "handles.h"
#include "pass.h"
#include "processors.h"
#include "winapi.h"

namespace {

struct ProcessHandle : handles::Object {
  explicit ProcessHandle(std::shared_ptr<confine::Process> p) : process(std::move(p)) {}
  std::shared_ptr<confine::Process> process;
};

std::shared_ptr<confine::Process> ProcessOf(HANDLE handle) {
  if (handle == handles::CurrentProcess()) {
    pid_t self = getpid();
    if (pass::Pass* pass = pass::Pass::Current()) return pass->Open(self);
    procfs::Fd tasks = procfs::OpenTasks(self);
    return tasks ? std::make_shared<confine::Process>(self, std::move(tasks)) : nullptr;
  }
  auto* object = handles::Find<ProcessHandle>(handle);
  return object ? object->process : nullptr;
}

}  // namespace

HANDLE WINAPI GetCurrentProcess(void) { return handles::CurrentProcess(); }

// The desired access plays no part: a set that the caller's rights do not
// allow fails when it is tried. As on Windows, a handle keeps naming the
// process it was opened for, even once it has ended, and not a newer
// process the kernel may have given its pid.
HANDLE WINAPI OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id) {
  (void)desired_access;
  (void)inherit_handle;
  return handles::Guarded<HANDLE>(nullptr, [&]() -> HANDLE {
    auto pid = static_cast<pid_t>(process_id);
    if (pid <= 0) return nullptr;
    std::shared_ptr<confine::Process> process;
    if (pass::Pass* pass = pass::Pass::Current()) {
      process = pass->Open(pid);
    } else if (procfs::Fd tasks = procfs::OpenTasks(pid)) {
      process = std::make_shared<confine::Process>(pid, std::move(tasks));
    }
    if (!process) return nullptr;
    return handles::Register(std::make_unique<ProcessHandle>(std::move(process)));
  });
}

// The system mask is every processor that the machine offers the caller's
// processes, whatever the caller's own affinity: a process confined to
// processor 0 may still name processor 1. A process's own mask is its
// first thread's.
BOOL WINAPI GetProcessAffinityMask(HANDLE handle, DWORD_PTR* process_mask, DWORD_PTR* system_mask) {
  return handles::Guarded<BOOL>(FALSE, [&] {
    auto* object = handles::Find<ProcessHandle>(handle);
    if (!object && handle != handles::CurrentProcess()) return FALSE;
    pid_t pid = object ? object->process->pid() : 0;
    cpu_set_t set;
    if (sched_getaffinity(pid, sizeof set, &set) != 0 || (object && !object->process->alive()))
      return FALSE;
    DWORD_PTR mask = 0;
    for (unsigned cpu = 0; cpu < 8 * sizeof mask; cpu++)
      if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
    *process_mask = mask;
    *system_mask = static_cast<DWORD_PTR>(processors::Offered());
    return TRUE;
  });
}

// Sets every thread of the process, also those that appear meanwhile.
// Outside a pass it returns once the process is checked; during one, the
// pass finishes the checks.
BOOL WINAPI SetProcessAffinityMask(HANDLE handle, DWORD_PTR mask) {
  return handles::Guarded<BOOL>(FALSE, [&] {
    std::shared_ptr<confine::Process> process = ProcessOf(handle);
    if (!process) return FALSE;
    if (pass::Pass* pass = pass::Pass::Current()) return pass->Set(process, mask) ? TRUE : FALSE;
    pass::Pass own;
    bool set = own.Set(process, mask);
    own.Settle();
    return set && process->succeeded() ? TRUE : FALSE;
  });
}
