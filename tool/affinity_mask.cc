#include <cstdio>

#include "corepen.h"
#include "winapi.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t ParseProcessorNumber(const char* word) {
  while (IsSpace(*word)) word++;
  bool negative = *word == '-';
  if (*word == '-' || *word == '+') word++;
  std::uint32_t value = 0;
  for (; *word >= '0' && *word <= '9'; word++)
    value = value * 10u + static_cast<std::uint32_t>(*word - '0');
  if (negative) value = 0u - value;
  // Two's complement, as C++20 defines the conversion.
  return static_cast<std::int32_t>(value);
}

AffinityMask BuildAffinityMask(int argc, char** argv) {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  auto available = static_cast<AffinityMask>(system_mask);

  AffinityMask mask = 0;
  for (int i = 1; i < argc; i++) {
    std::int32_t number = ParseProcessorNumber(argv[i]);
    AffinityMask bit = AffinityMask{1} << (static_cast<std::uint32_t>(number) & 31u);
    if (available & bit)
      mask |= bit;
    else
      std::printf("Processor ID: %d is not valid, and will be ignored.\n", static_cast<int>(number));
  }
  return mask;
}
