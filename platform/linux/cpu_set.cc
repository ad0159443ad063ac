/*
 * Converts between a Mask of processors 0 to 63 and the array of unsigned long words the
 * sched_*affinity calls take. Get widens that array until the kernel accepts its size. Set hands
 * the kernel whatever width the set holds.
 */
#include "cpu_set.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace engine {
namespace {

// Processors per word: 64 where unsigned long is 64 bits.
constexpr std::size_t kWordBits = sizeof(unsigned long) * CHAR_BIT;
// glibc's cpu_set_t; the kernel asks for more where it was built for more
// processors than that (nr_cpu_ids, kernel/sched/core.c: EINVAL).
constexpr std::size_t kFirstWords = 1024 / kWordBits;
// Reads stop at 65536 processors: 1024 words of 64 bits.
constexpr std::size_t kMostWords = (1 << 16) / kWordBits;

}  // namespace

CpuSet::CpuSet(Mask mask) : words_(kFirstWords, 0) {
  // Only bits 0 to 63 can be set, so every word past the first 64 bits stays zero.
  for (std::size_t bit = 0; bit < 64; bit++)
    if (mask >> bit & 1) words_[bit / kWordBits] |= 1UL << (bit % kWordBits);
}

bool CpuSet::Get(pid_t tid) {
  // With 64-bit words the sizes tried are 16, 32, 64 and so on up to 1024 words. EINVAL means the
  // buffer is smaller than the kernel's set, so it doubles; any other error ends the loop.
  for (std::size_t words = kFirstWords; words <= kMostWords; words *= 2) {
    words_.assign(words, 0);
    if (sched_getaffinity(tid, words * sizeof(unsigned long),
                          reinterpret_cast<cpu_set_t*>(words_.data())) == 0)
      return true;
    if (errno != EINVAL) break;
  }
  // A failed read leaves no words, so mask() then gives 0.
  words_.clear();
  return false;
}

bool CpuSet::Set(pid_t tid) const {
  return sched_setaffinity(tid, words_.size() * sizeof(unsigned long),
                           reinterpret_cast<const cpu_set_t*>(words_.data())) == 0;
}

Mask CpuSet::mask() const {
  Mask mask = 0;
  for (std::size_t bit = 0; bit < 64 && bit / kWordBits < words_.size(); bit++)
    if (words_[bit / kWordBits] >> (bit % kWordBits) & 1) mask |= Mask{1} << bit;
  // Index of the first word past processor 63: 1 with 64-bit words, 2 with 32-bit ones.
  std::size_t first_beyond = 64 / kWordBits;
  if (std::any_of(words_.begin() + static_cast<long>(std::min(first_beyond, words_.size())),
                  words_.end(), [](unsigned long word) { return word != 0; }))
    return ~Mask{0};
  return mask;
}

}  // namespace engine
