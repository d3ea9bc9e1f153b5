// The chorus on x86 with SSE2: eight frames of one side at a time, where the sweep keeps the whole
// delay over them. It computes exactly what the portable code does.
#include "effects/chorus_paths.h"

#if MIDI_SSE2
#include <emmintrin.h>

namespace {

// Whether `frames` (1 .. kChorusGroup) frames of one side from write slot `w` can be taken at
// once: the whole delay stays the same over the group (so the taps read two contiguous windows of
// eight), neither the windows nor the written slots wrap, and every tap reads a sample written
// before the group (delay 8 .. length - 1) that the group does not overwrite. `change` is at most
// half a sample a frame in size, so that the delay cannot wrap within the group unnoticed. Returns
// the slot of the first frame's newer sample (at least 1), or 0 when the group must go frame by
// frame.
inline int32_t chorus_group_slot(int32_t length, int32_t w, uint32_t delay, uint32_t change,
                                 uint32_t frames) {
  const auto first = static_cast<int32_t>(delay);
  const auto last = static_cast<int32_t>(delay + (frames - 1) * change);
  const int32_t whole = first >> 15;
  constexpr auto group = static_cast<int32_t>(kChorusGroup);
  if (first < 0 || last < 0 || last >> 15 != whole || whole < group || whole >= length) return 0;
  int32_t r = w - whole;
  if (r < 0) r += length;
  if (r < 1 || r + group > length || w + static_cast<int32_t>(frames) > length) return 0;
  return r;
}

// Runs group(r, n, k) for frames n .. n + k - 1 of `frames`, kChorusGroup at a time (the last group
// shorter), for as long as each group can be taken at once (chorus_group_slot gives r), with `w` and
// `delay` at the group's first frame; moves them past the groups and returns how many frames they
// took.
template <typename Group>
inline uint32_t chorus_groups_with(int32_t length, int32_t& w, uint32_t& delay, uint32_t change,
                                   uint32_t frames, Group group) {
  uint32_t n = 0;
  while (n < frames) {
    const uint32_t k = frames - n < kChorusGroup ? frames - n : kChorusGroup;
    const int32_t r = chorus_group_slot(length, w, delay, change, k);
    if (r == 0) break;
    group(r, n, k);
    delay += k * change;
    w += static_cast<int32_t>(k);  // a group never wraps: at most onto the length
    if (w == length) w = 0;
    n += k;
  }
  return n;
}

}  // namespace

uint32_t chorus_groups(int16_t* buffer, int32_t length, int32_t& w, uint32_t& delay, uint32_t change,
                       int16_t feedback, const int32_t* pairs, bool right, int32_t* taps, uint32_t frames) {
  const __m128i steps = _mm_set_epi32(static_cast<int32_t>(3 * change), static_cast<int32_t>(2 * change),
                                      static_cast<int32_t>(change), 0);
  const __m128i four_steps = _mm_set1_epi32(static_cast<int32_t>(4 * change));
  const __m128i mask = _mm_set1_epi32(0x7FFF);
  const __m128i round = _mm_set1_epi32(16384);
  const __m128i gain = fx::splat16(feedback);
  return chorus_groups_with(length, w, delay, change, frames, [&](int32_t r, uint32_t n, uint32_t k) {
    // A short group works on local copies of its sends, taps and new samples: only its own are
    // read and stored.
    const bool whole_group = k == kChorusGroup;
    alignas(16) int32_t local_send[2 * kChorusGroup];
    alignas(16) int32_t local_taps[kChorusGroup];
    alignas(16) int16_t local_written[kChorusGroup];
    const int32_t* from = pairs + 2 * n;
    if (!whole_group) {
      fx::zero_bytes(local_send, sizeof local_send);
      fx::copy_bytes(local_send, from, 2 * k * sizeof(int32_t));
      from = local_send;
    }
    int32_t* const taps_to = whole_group ? taps + n : local_taps;

    const __m128i newer = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + r));
    const __m128i older = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + r - 1));
    // The fractions of the eight delays, and their complements to 32767: (32768 - f) * s0 + f * s1
    // is s0 + (32767 - f) * s0 + f * s1, whose weights both fit 16 bits.
    const __m128i d_low = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(delay)), steps);
    const __m128i d_high = _mm_add_epi32(d_low, four_steps);
    const __m128i f = _mm_packs_epi32(_mm_and_si128(d_low, mask), _mm_and_si128(d_high, mask));
    const __m128i g = _mm_sub_epi16(_mm_set1_epi16(32767), f);
    auto tap = [&](__m128i pairs, __m128i weights, __m128i s0_twice) {
      const __m128i s0 = _mm_srai_epi32(s0_twice, 16);  // each sample widened with its sign
      return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, weights), s0), round), 15);
    };
    const __m128i tap_low =
        tap(_mm_unpacklo_epi16(newer, older), _mm_unpacklo_epi16(g, f), _mm_unpacklo_epi16(newer, newer));
    const __m128i tap_high =
        tap(_mm_unpackhi_epi16(newer, older), _mm_unpackhi_epi16(g, f), _mm_unpackhi_epi16(newer, newer));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(taps_to), tap_low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(taps_to + 4), tap_high);

    // This side's eight sends out of the interleaved pairs (the right ones moved down a lane first).
    auto side_of = [right](const int32_t* at) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      if (right) v = _mm_srli_si128(v, 4);
      return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
    };
    const __m128i send_low = _mm_unpacklo_epi64(side_of(from), side_of(from + 4));
    const __m128i send_high = _mm_unpacklo_epi64(side_of(from + 8), side_of(from + 12));
    // A tap lies between two samples, so it fits 16 bits, as does the feedback here: the product is exact.
    const __m128i taps16 = _mm_packs_epi32(tap_low, tap_high);
    const fx::Products16 product = fx::mul16_wide(taps16, gain);
    auto sum = [&](__m128i s, __m128i p) { return _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(s, 15), round), p); };
    const __m128i written = fx::shift_pack16<15>(sum(send_low, product.low), sum(send_high, product.high));
    if (whole_group) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer + w), written);
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(local_written), written);
      fx::copy_bytes(buffer + w, local_written, k * sizeof(int16_t));
      fx::copy_bytes(taps + n, local_taps, k * sizeof(int32_t));
    }
  });
}

#endif
