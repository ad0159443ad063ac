/*
 * Owns each registered Object in a static map keyed by its address, which is its HANDLE; Register
 * inserts, Find looks up, CloseHandle erases and destroys.
 */
#include "handles.h"

#include <unordered_map>

namespace handles {
namespace {

std::unordered_map<HANDLE, std::unique_ptr<Object>>& Open() {
  static std::unordered_map<HANDLE, std::unique_ptr<Object>> open;
  return open;
}

}  // namespace

HANDLE Register(std::unique_ptr<Object> object) {
  HANDLE handle = object.get();
  Open().emplace(handle, std::move(object));
  return handle;
}

Object* Find(HANDLE handle) {
  auto found = Open().find(handle);
  return found == Open().end() ? nullptr : found->second.get();
}

}  // namespace handles

BOOL WINAPI CloseHandle(HANDLE handle) {
  if (handle == handles::CurrentProcess()) return TRUE;
  auto found = handles::Open().find(handle);
  if (found == handles::Open().end()) return FALSE;
  // Taken from the map first, so the object is destroyed only after its entry is erased.
  std::unique_ptr<handles::Object> object = std::move(found->second);
  handles::Open().erase(found);
  return TRUE;
}
