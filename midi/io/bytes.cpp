// Byte helpers: the library's own memset, memcpy, memcmp, strcpy and case helpers.
#include "io/bytes.h"

extern "C" {

MIDI_API void _midiMemSet(void* dst, int32_t value, int32_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  // Only the low eight bits count: -1 stores 0xFF and 0x1234 stores 0x34.
  const auto byte = static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xFFu);
  for (int32_t i = 0; i < n; ++i) d[i] = byte;
}

MIDI_API void _midiMemCpy(void* dst, const void* src, int32_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // With overlapping ranges the order matters: if dst is src + 1, the first byte spreads through
  // the whole range.
  for (int32_t i = 0; i < n; ++i) d[i] = s[i];
}

MIDI_API int32_t _midiMemCmp(const void* a, const void* b, int32_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] > y[i]) return 1;
    if (x[i] < y[i]) return -1;
  }
  return 0;
}

// Bytes of dst past the copied text stay as they were: "ab" over "wxyz" leaves "abyz".
MIDI_API void _midiStrCpy(char* dst, const char* src) {
  while (*src != '\0') *dst++ = *src++;
}

MIDI_API int32_t _midiIsLower(int32_t c) { return (c >= 'a' && c <= 'z') ? 1 : 0; }

// ASCII cases lie 32 apart: 'a' (97) gives 'A' (65).
MIDI_API int32_t _midiToUpper(int32_t c) { return _midiIsLower(c) != 0 ? c - 32 : c; }

}  // extern "C"
