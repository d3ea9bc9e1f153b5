// Named fixed-point operations of the effects: 32-bit two's complement arithmetic without undefined
// behaviour. Private to this room until the library has one shared header of them.
#pragma once

#include <cstdint>

namespace effects_fixed {

// a + b modulo 2^32: any inputs; the sum wraps as on a 32-bit machine.
constexpr int32_t add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// a - b modulo 2^32: any inputs.
constexpr int32_t sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// a * b modulo 2^32: any inputs; the low 32 bits of the product, as a signed value.
constexpr int32_t mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// v >> n, rounding toward minus infinity (arithmetic shift); 0 <= n <= 31.
constexpr int32_t asr(int32_t v, int n) { return v >> n; }

// v limited to -32768..32767: what may be stored in a 16-bit delay line.
constexpr int16_t clamp16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Weighted sum in 1/1024 with the rounding term: (a * ga + b * gb + 512) >> 10, wrapping.
constexpr int32_t mix_q10(int32_t a, int32_t ga, int32_t b, int32_t gb) {
  return asr(add(add(mul(a, ga), mul(b, gb)), 512), 10);
}

}  // namespace effects_fixed
