// The G.711 companding rules, per sample, in a direct form (our defining arithmetic) and
// in table-driven forms generated from it at compile time. The library uses one form of each; the
// benchmark measures all of them and the exhaustive tests prove that they agree.
#ifndef G711_COMPANDING_H
#define G711_COMPANDING_H

#include <array>
#include <bit>
#include <cstdint>

namespace g711 {

// ---- Direct forms -------------------------------------------------------------------------------

// Upper ends of segments 0-6; a magnitude above the last one is in segment 7.
inline constexpr std::array<unsigned, 7> kSegmentEnd = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF};

// Segment of a magnitude 0..32767 by searching the segment ends, as our definition states it.
constexpr unsigned segment_search(unsigned v) {
  unsigned s = 0;
  while (s < kSegmentEnd.size() && v > kSegmentEnd[s]) ++s;
  return s;
}

// Segment of a magnitude 0..32767 by bit scan: the ends are 2^(8+s) - 1, so s is the bit width of
// v >> 8 (at most 7 because v < 2^15). One CLZ instruction on ARMv5 and later.
constexpr unsigned segment_bitscan(unsigned v) { return static_cast<unsigned>(std::bit_width(v >> 8)); }

// µ-law magnitude: biased by 132, negative samples taken in one's complement, clipped to 32767.
constexpr unsigned ulaw_magnitude(int x) {
  if (x < 0) return x < -32635 ? 32767u : static_cast<unsigned>(131 - x);
  return x > 32634 ? 32767u : static_cast<unsigned>(x + 132);
}

template <unsigned (*Segment)(unsigned)>
constexpr uint8_t ulaw_encode_with(int16_t sample) {
  const unsigned mask = sample < 0 ? 0x7Fu : 0xFFu;
  const unsigned v = ulaw_magnitude(sample);
  const unsigned s = Segment(v);
  return static_cast<uint8_t>(((s << 4) | ((v >> (s + 3)) & 0x0F)) ^ mask);
}

template <unsigned (*Segment)(unsigned)>
constexpr uint8_t alaw_encode_with(int16_t sample) {
  const int x = sample;
  const unsigned mask = x < 0 ? 0x55u : 0xD5u;
  const unsigned v = static_cast<unsigned>(x < 0 ? -x - 1 : x);  // one's complement magnitude
  const unsigned s = Segment(v);
  const unsigned mantissa = (v >> (s <= 1 ? 4 : s + 3)) & 0x0F;
  return static_cast<uint8_t>(((s << 4) | mantissa) ^ mask);
}

constexpr uint8_t ulaw_encode_direct(int16_t x) { return ulaw_encode_with<segment_search>(x); }
constexpr uint8_t alaw_encode_direct(int16_t x) { return alaw_encode_with<segment_search>(x); }
constexpr uint8_t ulaw_encode_bitscan(int16_t x) { return ulaw_encode_with<segment_bitscan>(x); }
constexpr uint8_t alaw_encode_bitscan(int16_t x) { return alaw_encode_with<segment_bitscan>(x); }

constexpr int16_t alaw_decode_direct(uint8_t code) {
  const unsigned t = code ^ 0x55u;
  const int m = static_cast<int>(t & 0x0F);
  const unsigned s = (t >> 4) & 7;
  const int v = s == 0 ? (m << 4) + 8 : ((m << 4) + 0x108) << (s - 1);
  return static_cast<int16_t>((t & 0x80) ? v : -v);
}

constexpr int16_t ulaw_decode_direct(uint8_t code) {
  const unsigned t = static_cast<uint8_t>(~code);
  const int m = static_cast<int>(t & 0x0F);
  const unsigned s = (t >> 4) & 7;
  const int v = ((m << 3) + 132) << s;
  return static_cast<int16_t>((t & 0x80) ? 132 - v : v - 132);
}

// ---- Table-driven forms, generated from the direct forms ----------------------------------------

// Segment of every magnitude 0..32767 by its top seven bits (v >> 8), 128 bytes.
inline constexpr auto kSegmentByHighBits = [] {
  std::array<uint8_t, 128> t{};
  for (unsigned i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(segment_search(i << 8));
  return t;
}();

constexpr unsigned segment_table(unsigned v) { return kSegmentByHighBits[v >> 8]; }

constexpr uint8_t ulaw_encode_segment_table(int16_t x) { return ulaw_encode_with<segment_table>(x); }
constexpr uint8_t alaw_encode_segment_table(int16_t x) { return alaw_encode_with<segment_table>(x); }

// The code of every sample, indexed by the sample's 16 bits taken as unsigned: 64 KiB per law.
template <uint8_t (*Encode)(int16_t)>
constexpr std::array<uint8_t, 65536> make_encode_table() {
  std::array<uint8_t, 65536> t{};
  for (unsigned i = 0; i < t.size(); ++i) t[i] = Encode(static_cast<int16_t>(i));
  return t;
}

// The sample of every code, 512 bytes per law.
template <int16_t (*Decode)(uint8_t)>
constexpr std::array<int16_t, 256> make_decode_table() {
  std::array<int16_t, 256> t{};
  for (unsigned i = 0; i < t.size(); ++i) t[i] = Decode(static_cast<uint8_t>(i));
  return t;
}

inline constexpr auto kALawDecodeTable = make_decode_table<alaw_decode_direct>();
inline constexpr auto kULawDecodeTable = make_decode_table<ulaw_decode_direct>();

constexpr int16_t alaw_decode_table(uint8_t code) { return kALawDecodeTable[code]; }
constexpr int16_t ulaw_decode_table(uint8_t code) { return kULawDecodeTable[code]; }

// The direct encoder of a law (0 A-law, 1 µ-law), from which the encode tables are generated.
template <int Law>
inline constexpr auto kDirectEncode = Law == 0 ? alaw_encode_direct : ulaw_encode_direct;

// The 64 KiB tables live in a template so that only a translation unit that uses them builds them.
template <int Law>
struct FullEncodeTable {
  static constexpr auto kTable = make_encode_table<kDirectEncode<Law>>();
};

constexpr uint8_t alaw_encode_full_table(int16_t x) {
  return FullEncodeTable<0>::kTable[static_cast<uint16_t>(x)];
}
constexpr uint8_t ulaw_encode_full_table(int16_t x) {
  return FullEncodeTable<1>::kTable[static_cast<uint16_t>(x)];
}

// The codes depend only on the top bits of the sample: A-law on the top 12 (its finest step is 16,
// and the one's complement of a negative sample keeps the low four bits apart), µ-law on the top 14
// (its bias 132 is a multiple of 4 and its finest step is 8). So a table indexed by those bits,
// 4 KiB and 16 KiB, gives every code; the exhaustive test checks it against the direct form.
template <uint8_t (*Encode)(int16_t), int DroppedBits>
constexpr std::array<uint8_t, (65536 >> DroppedBits)> make_top_bits_table() {
  std::array<uint8_t, (65536 >> DroppedBits)> t{};
  for (unsigned i = 0; i < t.size(); ++i) t[i] = Encode(static_cast<int16_t>(i << DroppedBits));
  return t;
}

template <int Law>
struct TopBitsEncodeTable {
  static constexpr int kDroppedBits = Law == 0 ? 4 : 2;
  static constexpr auto kTable = make_top_bits_table<kDirectEncode<Law>, kDroppedBits>();
};

constexpr uint8_t alaw_encode_top_bits_table(int16_t x) {
  return TopBitsEncodeTable<0>::kTable[static_cast<uint16_t>(x) >> TopBitsEncodeTable<0>::kDroppedBits];
}
constexpr uint8_t ulaw_encode_top_bits_table(int16_t x) {
  return TopBitsEncodeTable<1>::kTable[static_cast<uint16_t>(x) >> TopBitsEncodeTable<1>::kDroppedBits];
}

// ---- Code-to-code conversion (the defining tables) ------------------------------------------------

inline constexpr std::array<uint8_t, 128> kALawToULaw = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,   //
    24,  25,  26,  27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,   //
    36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  48,  49,  49,   //
    50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,   //
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,   //
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,   //
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,  //
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

inline constexpr std::array<uint8_t, 128> kULawToALaw = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,    //
    9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,   //
    25,  27,  29,  31,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,   //
    46,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,   //
    64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,   //
    81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,   //
    97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112,  //
    113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};

constexpr uint8_t alaw_to_ulaw(uint8_t c) {
  return static_cast<uint8_t>((c & 0x80) ? 0xFF ^ kALawToULaw[c ^ 0xD5] : 0x7F ^ kALawToULaw[c ^ 0x55]);
}

constexpr uint8_t ulaw_to_alaw(uint8_t c) {
  return static_cast<uint8_t>((c & 0x80) ? 0xD5 ^ (kULawToALaw[c ^ 0xFF] - 1)
                                         : 0x55 ^ (kULawToALaw[c ^ 0x7F] - 1));
}

// One kernel over a whole buffer; output element i depends only on input element i, so the
// buffers may be the same when the element types are.
template <auto Kernel, typename In, typename Out>
inline void apply(const In* input, int count, Out* output) {
  for (int i = 0; i < count; ++i) output[i] = Kernel(input[i]);
}

}  // namespace g711

#endif  // G711_COMPANDING_H
