// Pitch steps scaled by bend positions and cents, and gains turned into shift codes.
#include "fixed.h"
#include "synth/synth.h"

extern "C" {

void _midiBendPitch(uint32_t whole, uint32_t fraction, uint32_t* resultWhole, uint32_t* resultFraction,
                    uint8_t position, uint8_t range) {
  if (position >= 128) return;
  if (position == 64) {
    *resultWhole = whole;
    *resultFraction = fraction;
    return;
  }
  const uint64_t factor = gBendTable[range > 12 ? 12 : range][position];  // 4.12, at most 8192
  if (whole != 0) {
    // The step in 18.14 times a 4.12 factor gives 6.26. Both are formed in 64 bits so that steps
    // whose product would not fit in 32 (above 57.01 at range 2) keep their true value; below
    // that the result is the same as from 32-bit words.
    const uint64_t x = (static_cast<uint64_t>(whole) << 14) + (fraction >> 18);
    const uint64_t p = fx::umul64(x, factor);  // x < 2^46, factor <= 2^13
    *resultWhole = static_cast<uint32_t>(p >> 26);
    *resultFraction = static_cast<uint32_t>(p << 6);
  } else {
    // 0.19 times 4.12 gives 1.31, below 2^32: steps under 1 keep more precision.
    const uint32_t p = fx::umul(fraction >> 13, static_cast<uint32_t>(factor));  // < 2^19 * 2^13
    *resultWhole = p >> 31;
    *resultFraction = p << 1;
  }
}

void _midiRetune(uint32_t whole, uint32_t fraction, int16_t cents, uint32_t* resultWhole,
                 uint32_t* resultFraction) {
  if (cents < -100 || cents > 100) return;
  const uint32_t factor = cents >= 0 ? gCentUpTable[cents] : gCentDownTable[-cents];
  _midiRetuneTablesEntry(whole, fraction, factor, resultWhole, resultFraction);
}

void _midiRetuneTablesEntry(uint32_t whole, uint32_t fraction, uint32_t factor, uint32_t* resultWhole,
                            uint32_t* resultFraction) {
  // (W + F/2^32) * 2M / 2^32 from 16-bit pieces of F and 2M; the piece Fl * Ml and the low
  // halves of p3 and p4 are dropped, so the result is at most 2 units below the exact product.
  const uint64_t mh = factor >> 15;  // 2M = mh * 65536 + ml; mh has up to 17 bits
  const uint64_t ml = (factor << 1) & 0xFFFFu;
  const uint64_t fh = fraction >> 16;
  const uint64_t fl = fraction & 0xFFFFu;
  const uint64_t p1 = fx::umul64(whole, mh);  // < 2^49
  const uint64_t p2 = fx::umul64(fh, mh);     // < 2^33
  const uint64_t p3 = fx::umul64(fl, mh);     // < 2^33
  const uint64_t p4 = fx::umul64(fh, ml);     // < 2^32
  const uint64_t p5 = fx::umul64(whole, ml);  // < 2^48
  const uint64_t lo = (p2 & 0xFFFFu) + (p3 >> 16) + (p4 >> 16) + (p5 & 0xFFFFu);
  const uint64_t mid = (p1 & 0xFFFFu) + (p2 >> 16) + (p5 >> 16) + (lo >> 16);
  *resultWhole = static_cast<uint32_t>((p1 >> 16) + (mid >> 16));
  *resultFraction = static_cast<uint32_t>(((mid & 0xFFFFu) << 16) | (lo & 0xFFFFu));
}

uint8_t _midiToPower(uint32_t reference, uint32_t gain, uint32_t extra) {
  const uint64_t limit = 1 + fx::bit_length(reference) + static_cast<uint64_t>(extra);
  uint32_t n = fx::bit_length(gain);
  if (n >= 2 && ((gain >> (n - 2)) & 1) != 0) ++n;  // round the length at the bit below the top
  if (n >= limit) return 0;
  const uint64_t code = limit - n;
  return static_cast<uint8_t>(code > 31 ? 31 : code);
}

}  // extern "C"
