#include <sys/utsname.h>

#include <charconv>
#include <cstring>

#include "winapi.h"

namespace {

// The number at the start of `text`, and `text` moved past it and past the
// dot after it; 0 if there is none.
unsigned TakeNumber(const char*& text, const char* end) {
  unsigned number = 0;
  auto [after, failed] = std::from_chars(text, end, number);
  if (failed != std::errc()) return 0;
  text = after < end && *after == '.' ? after + 1 : end;
  return number;
}

}  // namespace

// Linux answers as the NT family, with the kernel's release as its
// version: 6.1.0 is major 6, minor 1, build 0.
BOOL WINAPI GetVersionExA(OSVERSIONINFOA* info) {
  struct utsname system;
  if (info->dwOSVersionInfoSize != sizeof *info || uname(&system) != 0) return FALSE;
  const char* text = system.release;
  const char* end = text + strnlen(system.release, sizeof system.release);
  unsigned major = TakeNumber(text, end);
  unsigned minor = TakeNumber(text, end);
  unsigned build = TakeNumber(text, end);
  *info = OSVERSIONINFOA{};
  info->dwOSVersionInfoSize = sizeof *info;
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return TRUE;
}
