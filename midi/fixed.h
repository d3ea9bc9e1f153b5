// Named fixed-point operations for every room of the synthesizer. Each states the range it
// assumes; where a result may leave that range it wraps through unsigned types (never undefined).
#pragma once

#include <cstdint>

namespace fx {

// Any a, b: a + b modulo 2^32, as two's complement.
constexpr int32_t add_wrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Any a, b: a - b modulo 2^32, as two's complement.
constexpr int32_t sub_wrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Any a, b: a * b modulo 2^32, as two's complement (exact while |a * b| < 2^31).
constexpr int32_t mul_wrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// n in 0..31: v * 2^n modulo 2^32, as two's complement (exact while the product fits).
constexpr int32_t shl_wrap(int32_t v, uint32_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}

// n in 0..31: v / 2^n rounded toward minus infinity (arithmetic shift right).
constexpr int32_t asr(int32_t v, uint32_t n) { return v >> n; }

// Any v: v saturated to the signed 16-bit range.
constexpr int16_t clamp16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Gain g in 1/1024 applied to v with rounding: (v * g + 512) >> 10; exact while |v * g| < 2^31 - 512.
constexpr int32_t mul_q10_round(int32_t v, int32_t g) { return asr(add_wrap(mul_wrap(v, g), 512), 10); }

// Any v: number of significant bits, 0 for 0, else 1 + the index of the highest set bit (1..32).
constexpr uint32_t bit_length(uint32_t v) {
  return v == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(v));
}

// Any whole, fraction: the 32.32 value as one 64-bit word (whole part high).
constexpr uint64_t join32_32(uint32_t whole, uint32_t fraction) {
  return (static_cast<uint64_t>(whole) << 32) | fraction;
}

}  // namespace fx
