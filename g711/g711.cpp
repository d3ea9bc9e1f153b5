// The five exports of the G.711 library: argument checks, then one companding form of
// companding.h per direction applied over the caller's buffers.
#include "g711.h"

#include "companding.h"

namespace {

constexpr char kVersion[] = "g711_TRESKA_TAG_TRESKA_12_WW07_REV2945_BUILD_Feb 15 2012";
static_assert(sizeof kVersion == G711_VERSION_BUFFER_SIZE, "56 characters and the NUL");

// Encoding through the top-bits tables (4 + 16 KiB): within 10-25% of the 2 x 64 KiB full tables in
// bench/g711_bench.cpp, 4-5x the bit-scan form and 10-15x the direct form, at a fifth of the
// library's size, which matters more on the device. Decoding through the 512-byte tables (3x the
// direct form). Every form gives identical results: g711_tests checks each against the reference
// for every input, so switching is a one-line change here.
constexpr auto kALawEncode = g711::alaw_encode_top_bits_table;
constexpr auto kULawEncode = g711::ulaw_encode_top_bits_table;
constexpr auto kALawDecode = g711::alaw_decode_table;
constexpr auto kULawDecode = g711::ulaw_decode_table;

// The law is tested as unsigned so that negative selectors are rejected too.
bool valid_law(int law) { return static_cast<unsigned>(law) <= G711_LAW_ULAW; }

}  // namespace

extern "C" int Encode_G711(const int16_t input[], int count, int law, uint8_t output[]) {
  if (count < 1 || input == nullptr || !valid_law(law) || output == nullptr) return G711_ERR_ARGUMENT;
  if (law == G711_LAW_ALAW) {
    g711::apply<kALawEncode>(input, count, output);
  } else {
    g711::apply<kULawEncode>(input, count, output);
  }
  return G711_OK;
}

extern "C" int Decode_G711(const uint8_t input[], int count, int law, int16_t output[]) {
  if (count < 1 || input == nullptr || !valid_law(law) || output == nullptr) return G711_ERR_ARGUMENT;
  if (law == G711_LAW_ALAW) {
    g711::apply<kALawDecode>(input, count, output);
  } else {
    g711::apply<kULawDecode>(input, count, output);
  }
  return G711_OK;
}

extern "C" int ALawToULaw_G711(const uint8_t input[], int count, uint8_t output[]) {
  if (count < 1 || input == nullptr || output == nullptr) return G711_ERR_ARGUMENT;
  g711::apply<g711::alaw_to_ulaw>(input, count, output);
  return G711_OK;
}

extern "C" int ULawToALaw_G711(const uint8_t input[], int count, uint8_t output[]) {
  if (count < 1 || input == nullptr || output == nullptr) return G711_ERR_ARGUMENT;
  g711::apply<g711::ulaw_to_alaw>(input, count, output);
  return G711_OK;
}

extern "C" int GetLibVersion_G711(char buffer[], int size) {
  if (buffer == nullptr || size < G711_VERSION_BUFFER_SIZE) return G711_ERR_BUFFER_SIZE;
  for (int i = 0; i < G711_VERSION_BUFFER_SIZE; ++i) buffer[i] = kVersion[i];
  return G711_OK;
}
