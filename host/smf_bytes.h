// Reading the numbers of a Standard MIDI File's bytes, for the host's own looks at a file (its
// length for the progress bar, the diagnosis of a damaged one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mediahost::smf {

// `bytes` bytes at `at`, big-endian; the caller has checked they are there.
inline uint32_t read_be(std::span<const uint8_t> d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | d[at + i];
  return v;
}

// A variable-length quantity (at most four bytes) at `p`, which moves past it; false when it runs
// to `end` or past four bytes.
inline bool read_varlen(std::span<const uint8_t> d, size_t& p, size_t end, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= end) return false;
    const uint8_t b = d[p++];
    v = v << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace mediahost::smf
