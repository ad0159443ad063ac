// The thread snapshot services, over a walk of /proc.
#include <memory>

#include "handles.h"
#include "walk.h"
#include "winapi.h"

namespace {

struct Snapshot : handles::Object {
  std::unique_ptr<walk::Walk> walk;
};

void WriteEntry(pid_t owner, pid_t thread, THREADENTRY32* entry) {
  *entry = THREADENTRY32{};
  entry->dwSize = sizeof *entry;
  entry->th32ThreadID = static_cast<DWORD>(thread);
  entry->th32OwnerProcessID = static_cast<DWORD>(owner);
  entry->tpBasePri = 8;
}

template <typename Step>
BOOL Enumerate(HANDLE handle, THREADENTRY32* entry, Step step) {
  return handles::Guarded<BOOL>(FALSE, [&] {
    auto* snapshot = handles::Find<Snapshot>(handle);
    if (!snapshot || entry->dwSize < sizeof *entry) return FALSE;
    pid_t owner = 0, thread = 0;
    if (!step(*snapshot->walk, owner, thread)) return FALSE;
    WriteEntry(owner, thread, entry);
    return TRUE;
  });
}

}  // namespace

// Threads only; the process identifier plays no part, as on Windows.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
  (void)process_id;
  return handles::Guarded<HANDLE>(INVALID_HANDLE_VALUE, [&] {
    if (!(flags & TH32CS_SNAPTHREAD)) return INVALID_HANDLE_VALUE;
    auto snapshot = std::make_unique<Snapshot>();
    snapshot->walk = walk::Walk::Take();
    if (!snapshot->walk) return INVALID_HANDLE_VALUE;
    return handles::Register(std::move(snapshot));
  });
}

BOOL WINAPI Thread32First(HANDLE handle, THREADENTRY32* entry) {
  return Enumerate(handle, entry, [](walk::Walk& walk, pid_t& owner, pid_t& thread) {
    return walk.First(owner, thread);
  });
}

BOOL WINAPI Thread32Next(HANDLE handle, THREADENTRY32* entry) {
  return Enumerate(handle, entry, [](walk::Walk& walk, pid_t& owner, pid_t& thread) {
    return walk.Next(owner, thread);
  });
}
