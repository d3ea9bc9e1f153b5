// Fuzz target: every entry point of the G.711 codec on arbitrary buffers, lengths and laws.
//
// Input: law byte, count byte (scaled to the buffer; some counts are invalid on purpose), version
// buffer size, then the samples (as 16-bit linear for encoding, as codes for the rest).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "g711.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  fuzz::Reader in(data, size);
  const uint8_t law_code = in.u8();
  const int law = law_code < 200 ? law_code & 1 : static_cast<int8_t>(law_code);
  const bool valid_law = law == G711_LAW_ALAW || law == G711_LAW_ULAW;
  const uint8_t count_code = in.u8();
  const int version_size = in.u8() % 64;
  const std::span<const uint8_t> rest = in.rest();

  // Exactly sized copies, so that any access past `count` is caught.
  const int available = static_cast<int>(rest.size());
  int count = count_code >= 250 ? 248 - count_code : available;  // 0, -1, ... -5: rejected
  const std::vector<uint8_t> codes(rest.begin(), rest.end());
  std::vector<int16_t> linear(rest.size() / 2);
  if (!linear.empty()) std::memcpy(linear.data(), rest.data(), linear.size() * 2);

  // Encoding: count linear samples.
  {
    const int n = count > 0 ? count / 2 : count;
    std::vector<uint8_t> out(n > 0 ? n : 0, 0x5A);
    const int rc = Encode_G711(n > 0 ? linear.data() : nullptr, n, law, n > 0 ? out.data() : nullptr);
    FUZZ_CHECK(rc == ((n > 0 && valid_law) ? G711_OK : G711_ERR_ARGUMENT));
    if (rc == G711_OK) {
      // Decoding what was encoded and encoding again gives the same codes.
      std::vector<int16_t> back(n);
      FUZZ_CHECK(Decode_G711(out.data(), n, law, back.data()) == G711_OK);
      std::vector<uint8_t> again(n);
      FUZZ_CHECK(Encode_G711(back.data(), n, law, again.data()) == G711_OK);
      for (int i = 0; i < n; ++i) FUZZ_CHECK(again[i] == (law == G711_LAW_ULAW && out[i] == 0x7F ? 0xFF : out[i]));
    }
  }
  if (count > 0 && valid_law) {
    // Null buffers are rejected without writing anything.
    std::vector<uint8_t> out(count, 0x5A);
    FUZZ_CHECK(Encode_G711(nullptr, count / 2 + 1, law, out.data()) == G711_ERR_ARGUMENT);
    FUZZ_CHECK(Decode_G711(codes.data(), count, law, nullptr) == G711_ERR_ARGUMENT);
    FUZZ_CHECK(ALawToULaw_G711(nullptr, count, out.data()) == G711_ERR_ARGUMENT);
    FUZZ_CHECK(ULawToALaw_G711(codes.data(), count, nullptr) == G711_ERR_ARGUMENT);
    FUZZ_CHECK(out == std::vector<uint8_t>(count, 0x5A));
  }

  // Decoding and conversion: count codes.
  {
    std::vector<int16_t> decoded(count > 0 ? count : 0);
    const int rc = Decode_G711(count > 0 ? codes.data() : nullptr, count, law, count > 0 ? decoded.data() : nullptr);
    FUZZ_CHECK(rc == ((count > 0 && valid_law) ? G711_OK : G711_ERR_ARGUMENT));
    if (rc == G711_OK) {
      // Every A-law code survives a round trip; of mu-law only negative zero (0x7F) does not.
      std::vector<uint8_t> encoded(count);
      FUZZ_CHECK(Encode_G711(decoded.data(), count, law, encoded.data()) == G711_OK);
      for (int i = 0; i < count; ++i) {
        const bool negative_zero = law == G711_LAW_ULAW && codes[i] == 0x7F;
        FUZZ_CHECK(encoded[i] == (negative_zero ? 0xFF : codes[i]));
      }
    }
  }
  for (auto convert : {ALawToULaw_G711, ULawToALaw_G711}) {
    std::vector<uint8_t> out(count > 0 ? count : 0);
    const int rc = convert(count > 0 ? codes.data() : nullptr, count, count > 0 ? out.data() : nullptr);
    FUZZ_CHECK(rc == (count > 0 ? G711_OK : G711_ERR_ARGUMENT));
    if (rc == G711_OK) {
      // In place gives the same codes as out of place.
      std::vector<uint8_t> in_place = codes;
      FUZZ_CHECK(convert(in_place.data(), count, in_place.data()) == G711_OK);
      FUZZ_CHECK(std::equal(out.begin(), out.end(), in_place.begin()));
    }
  }

  // The version text.
  std::vector<char> version(version_size > 0 ? version_size : 1, 'x');
  const int rc = GetLibVersion_G711(version_size > 0 ? version.data() : nullptr, version_size);
  if (version_size >= G711_VERSION_BUFFER_SIZE) {
    FUZZ_CHECK(rc == G711_OK);
    FUZZ_CHECK(std::strlen(version.data()) == G711_VERSION_BUFFER_SIZE - 1);
  } else {
    FUZZ_CHECK(rc == G711_ERR_BUFFER_SIZE);
  }
  return 0;
}
