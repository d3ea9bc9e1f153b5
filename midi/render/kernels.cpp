// The 64 voice kernels, all instances of one loop over the feature bits, and gVoiceTable.
#include <cstddef>
#include <type_traits>

#include "fixed.h"
#include "render/arm/pair_arm.h"
#include "render/render.h"
#include "synth/instance.h"

namespace {

using namespace voice_bits;

// Where the instance keeps the send buffers, in bytes after its dry buffer.
constexpr int kReverbBeside = offsetof(MidiDecoder, reverbBuffer) - offsetof(MidiDecoder, dryBuffer);
constexpr int kChorusBeside = offsetof(MidiDecoder, chorusBuffer) - offsetof(MidiDecoder, dryBuffer);

// Shift code c (0..255) as a left shift: 8 - c up to code 7, else 0 (gain 1: never silent).
constexpr uint32_t shift_amount(uint8_t code) { return code <= 7 ? 8u - code : 0u; }

#if MIDI_ARM_PAIRS
// A frame's value s into the dry sums in one statement whose store steps `dry`
// (render/arm/pair_arm.h): multiplied by the gains (Ml), else shifted left.
template <bool kMultiply>
[[gnu::always_inline]] inline void add_dry_advance(int32_t* __restrict& dry, int32_t s, int32_t gain_left,
                                                   int32_t gain_right, uint32_t shift_left,
                                                   uint32_t shift_right) {
  if constexpr (kMultiply) {
    arm_pair::multiply_add_advance(dry, s, gain_left, gain_right);
  } else {
    arm_pair::add_advance(dry, fx::shl(s, shift_left), fx::shl(s, shift_right));
  }
}
#endif

// p[0] = f(p[0], a) and p[1] = f(p[1], b); with kPaired the two are read and written together.
template <bool kPaired, typename F>
[[gnu::always_inline]] inline void update_pair(int32_t* p, int32_t a, int32_t b, F f) {
#if MIDI_ARM_PAIRS
  if constexpr (kPaired) {
    int32_t first, second;
    arm_pair::load(p, first, second);
    arm_pair::store(p, f(first, a), f(second, b));
    return;
  }
#endif
  p[0] = f(p[0], a);
  p[1] = f(p[1], b);
}

// A position p.f (32.32) at or past the loop's end moves back by the loop's length (32.32: whole,
// fraction), subtracting with borrow, as often as needed.
[[gnu::always_inline]] inline void wrap_loop(uintptr_t& p, uint32_t& f, uintptr_t loop_end, uint32_t whole,
                                             uint32_t fraction) {
  while (p >= loop_end) {
    p -= whole + (fraction > f ? 1u : 0u);
    f -= fraction;
  }
}

// A batch of `v` whose gains' top bytes are both 0 adds 0 to every sum (the sends take their share of
// the gained values), so only its position moves: by the frames' steps in one 32.32 sum, then back
// by the loop's length while it lies at or past the loop's end. The frames would each step and wrap
// in turn, which leaves the same point: after any wrap the point lies within one loop length before
// the end, and there is one such point for a given sum. Without frames nothing moves, not even a
// point past the loop's end. Out of line, one for each kind of movement: few batches are silent.
template <bool kPitched, bool kLoop>
[[gnu::noinline]] void skip_silent(MidiVoice& v) {
  const uint32_t frames = v.frameCount;
  if (frames == 0) return;  // no frame steps, so none wraps either
  auto p = reinterpret_cast<uintptr_t>(v.position);
  uint32_t f = v.positionFrac;
  if constexpr (kPitched) {
    const Stepped moved = stepped_by<uintptr_t>(frames, v.stepInt, v.stepFrac, f);
    p += moved.bytes;
    f = moved.fraction;
  } else {
    p += frames;
  }
  if constexpr (kLoop) wrap_loop(p, f, reinterpret_cast<uintptr_t>(v.loopEnd), v.loopLength, v.loopFrac);
  v.position = reinterpret_cast<const int8_t*>(p);
  v.positionFrac = f;
}

template <uint16_t kBits>
[[gnu::noinline]] void render_halves(MidiVoice& v);

// Renders one batch of `v`, every frame exactly as the frame arithmetic says. Everything the loop
// needs is read into locals first: the buffers are int32 and the wave data int8, either of which
// could otherwise alias the record and force reloads in every frame. Positions are handled as
// addresses (uintptr_t), since the position after the last frame may lie past the wave data, where
// it is never read. kHalvesOnly: render_halves's instance, which takes the frames in pairs only.
template <uint16_t kBits, bool kHalvesOnly = false>
[[gnu::always_inline]] inline void render_voice(MidiVoice& v) {
  constexpr bool kLoop = (kBits & Lp) != 0;
  constexpr bool kMultiply = (kBits & Ml) != 0;
  constexpr bool kInterpolate = (kBits & In) != 0;
  constexpr bool kPitched = (kBits & Pi) != 0;
  constexpr bool kReverb = (kBits & Rv) != 0;
  constexpr bool kChorus = (kBits & Cr) != 0;
  static_assert(kernel_present(kBits));
  // With sends on ARM cores with the DSP instructions, the gained values are kept 2^9 times larger
  // (|value| <= 2^24), so that each send is one multiply-accumulate of the top bits (SMLAWB), and
  // the dry mix takes them shifted back down.
  constexpr uint32_t kSendScale = MIDI_ARM_DSP && (kReverb || kChorus) ? 9 : 0;
  // Each frame's sums as pairs (render/arm/pair_arm.h). Not where NEON is there, the pitch is fixed
  // and nothing is sent: the compiler vectorises that plain loop, in fewer instructions still.
  constexpr bool kPaired = MIDI_ARM_PAIRS && !(MIDI_NEON && !kPitched && !kReverb && !kChorus);
  // Paired and without sends: the dry sums' load, additions (or multiply-adds) and store as one
  // statement whose store steps the pointer (render/arm/pair_arm.h). Not in the looping kernels,
  // which then run short of registers.
  constexpr bool kFusedDry = kPaired && !kReverb && !kChorus && !kLoop;
  // Paired and with sends, with the DSP instructions: where the voice's send buffers are the
  // instance's own, at fixed distances after its dry buffer, all of a frame's sums are reached
  // through the dry pointer (one step a frame, and two registers fewer), and the dry sums take the
  // gained values' shift in their additions.
  constexpr bool kSendsBeside = kPaired && (kReverb || kChorus) && kSendScale == 9;
  // Both sends beside the dry sums, with the DSP instructions and shifted gains: the gained values
  // 2^7 and the sends 2^2 times larger (the same 2^9 in their products), the two sends in the
  // halves of one word, so that each send is a multiply-accumulate of a half (SMLAWB, SMLAWT): the
  // loop keeps its step in registers.
  constexpr bool kHalfwords = kSendsBeside && kReverb && kChorus;
  constexpr uint32_t kHalfwordGainScale = 7;
  // One send beside the dry sums, with multiplied gains: no gained value is formed. The dry sums
  // take the value times each gain (MLA), and the send the value times the gain's product with
  // the send, kept 2^9 times larger (SMLAWB: the top bits of a 32 x 16-bit product, added).
  constexpr bool kSendProducts = kSendsBeside && kMultiply && kReverb != kChorus;
  // Both sends beside the dry sums, with multiplied gains: every sum is a multiply-accumulate of a
  // half (SMLAWB, SMLAWT) of the value 2^9 times larger, by the gains 2^7 times larger or by their
  // products with a send, two to a word.
  constexpr bool kProductHalves = kHalfwords && kMultiply;
  // Elsewhere with sends: a frame's sums are found by one index from the buffers' starts, which
  // leaves the compiler a shorter loop on x86-64 than three pointers stepped in the source.
  constexpr bool kIndexed = !MIDI_ARM_PAIRS && (kReverb || kChorus);

  if constexpr (kMultiply && !kHalvesOnly) {  // render_halves's caller has tested it
    if (((v.gainLeft | v.gainRight) >> 24) == 0) {
      skip_silent<kPitched, kLoop>(v);
      return;
    }
  }
  uintptr_t p = reinterpret_cast<uintptr_t>(v.position);
  uint32_t f = v.positionFrac;
  const uintptr_t end = reinterpret_cast<uintptr_t>(v.sampleEnd);
  const uintptr_t loop_end = reinterpret_cast<uintptr_t>(v.loopEnd);
  const uint32_t loop_whole = v.loopLength;
  const uint32_t loop_frac = v.loopFrac;
  const uint32_t step_whole = v.stepInt;
  const uint32_t step_frac = v.stepFrac;
  // Ml: the top byte of each gain as a multiplier 0..255 (plain, and times the scale); otherwise a
  // left shift 0..8.
  const auto plain_left = static_cast<int32_t>(v.gainLeft >> 24);
  const auto plain_right = static_cast<int32_t>(v.gainRight >> 24);
  const int32_t gain_left = fx::shl(plain_left, kSendScale);
  const int32_t gain_right = fx::shl(plain_right, kSendScale);
  const uint32_t shift_left = shift_amount(v.shiftLeft) + kSendScale;
  const uint32_t shift_right = shift_amount(v.shiftRight) + kSendScale;
  const int32_t reverb_send = v.reverbSend;
  const int32_t chorus_send = v.chorusSend;
  // send < 2^8 << 2 (kHalfwords): 16-bit values.
  [[maybe_unused]] const uint32_t sends16 =
      kHalfwords ? fx::pack16(fx::shl(reverb_send, kSendScale - kHalfwordGainScale),
                              fx::shl(chorus_send, kSendScale - kHalfwordGainScale))
                 : 0u;
  // kSendProducts: the plain gains, and their products with the send 2^9 times larger (gain <= 255
  // and send < 2^7: below 2^24).
  [[maybe_unused]] const int32_t send_left =
      kSendProducts ? fx::shl(fx::mul(plain_left, kReverb ? reverb_send : chorus_send), 9) : 0;
  [[maybe_unused]] const int32_t send_right =
      kSendProducts ? fx::shl(fx::mul(plain_right, kReverb ? reverb_send : chorus_send), 9) : 0;
  // kProductHalves: the gains 2^7 times larger (<= 255 << 7) and their products with each send
  // (< 255 x 2^7): 16-bit values.
  [[maybe_unused]] const uint32_t dry_halves =
      kProductHalves ? fx::pack16(fx::shl(plain_left, 7), fx::shl(plain_right, 7)) : 0u;
  [[maybe_unused]] const uint32_t reverb_halves =
      kProductHalves ? fx::pack16(fx::mul(plain_left, reverb_send), fx::mul(plain_right, reverb_send)) : 0u;
  [[maybe_unused]] const uint32_t chorus_halves =
      kProductHalves ? fx::pack16(fx::mul(plain_left, chorus_send), fx::mul(plain_right, chorus_send)) : 0u;
  int32_t* __restrict dry = v.dryBuffer;
  int32_t* __restrict reverb = v.reverbBuffer;
  int32_t* __restrict chorus = v.chorusBuffer;
  int32_t* const dry_end = dry + 2 * v.frameCount;
  // A send's share of a gained value: (value * send) >> 7 at the gain's own scale.
  const auto sent = [](int32_t acc, int32_t value, int32_t send) {
    if constexpr (kSendScale == 9) return fx::add_mul_hi16(acc, value, send);  // send < 2^8
    return fx::add(acc, fx::asr(fx::mul(value, send), 7));                     // |value| <= 2^15, send < 2^8
  };

  // One pass over the batch. `kCheckEnd`: whether a frame must ask if its point is the data's last
  // (which interpolates with itself: the byte after it is not read). `kBeside`: the send sums are
  // reached through the dry pointer. `kHalves`: the frames in pairs at a step of one half (below).
  const auto run = [&]<bool kCheckEnd, bool kBeside, bool kHalves>(std::bool_constant<kCheckEnd>,
                                                                   std::bool_constant<kBeside>,
                                                                   std::bool_constant<kHalves>) {
    [[maybe_unused]] size_t i = 0;  // with kIndexed: the frame's first sum in every buffer
    // One frame's sums of the value s, the pointers (or the index) stepped past them.
    const auto add_frame = [&](int32_t s) {
      [[maybe_unused]] int32_t left = 0, right = 0;  // the gained values, where the path forms them
      if constexpr (kBeside && (kSendProducts || kProductHalves)) {
        // None: the sums take s itself (below).
      } else if constexpr (kBeside && kHalfwords) {  // the gained values 2^7 times larger
        left = fx::shl(s, shift_left - (kSendScale - kHalfwordGainScale));
        right = fx::shl(s, shift_right - (kSendScale - kHalfwordGainScale));
      } else if constexpr (kMultiply) {
        left = fx::mul(s, gain_left);  // |s| <= 128, gain <= 255 (times the scale)
        right = fx::mul(s, gain_right);
      } else {
        left = fx::shl(s, shift_left);  // |s| << 8 at most (times the scale)
        right = fx::shl(s, shift_right);
      }
      // The mix of a whole pool stays far inside 32 bits: 128 voices of |value| <= 2^15.
      if constexpr (kBeside && kSendProducts) {
#if MIDI_ARM_PAIRS
        constexpr int kBytes = kReverb ? kReverbBeside : kChorusBeside;
        int32_t first, second;
        arm_pair::load_at<kBytes>(dry, first, second);
        arm_pair::store_at<kBytes>(dry, fx::add_mul_hi16(first, send_left, s),
                                   fx::add_mul_hi16(second, send_right, s));
        arm_pair::multiply_add_advance(dry, s, plain_left, plain_right);
#endif
      } else if constexpr (kBeside && kProductHalves) {
#if MIDI_ARM_PAIRS && MIDI_ARM_DSP
        const int32_t scaled = fx::shl(s, 9);  // |s| <= 128
        const auto send_beside = [&]<int kBytes>(std::integral_constant<int, kBytes>, uint32_t halves) {
          int32_t first, second;
          arm_pair::load_at<kBytes>(dry, first, second);
          arm_pair::store_at<kBytes>(dry, fx::add_mul_hi16_half<0>(first, scaled, halves),
                                     fx::add_mul_hi16_half<1>(second, scaled, halves));
        };
        send_beside(std::integral_constant<int, kReverbBeside>{}, reverb_halves);
        send_beside(std::integral_constant<int, kChorusBeside>{}, chorus_halves);
        arm_pair::add_mul_hi16_halves_advance(dry, scaled, dry_halves);
#endif
      } else if constexpr (kBeside) {
#if MIDI_ARM_PAIRS
        // Send kHalf (0 the reverb, 1 the chorus) into the sums kBytes past the dry ones.
        const auto send_beside = [&]<int kBytes, int kHalf>(std::integral_constant<int, kBytes>,
                                                            std::integral_constant<int, kHalf>,
                                                            int32_t send) {
          int32_t first, second;
          arm_pair::load_at<kBytes>(dry, first, second);
          if constexpr (kHalfwords) {
            arm_pair::store_at<kBytes>(dry, fx::add_mul_hi16_half<kHalf>(first, left, sends16),
                                       fx::add_mul_hi16_half<kHalf>(second, right, sends16));
          } else {
            arm_pair::store_at<kBytes>(dry, sent(first, left, send), sent(second, right, send));
          }
        };
        if constexpr (kReverb) {
          send_beside(std::integral_constant<int, kReverbBeside>{}, std::integral_constant<int, 0>{},
                      reverb_send);
        }
        if constexpr (kChorus) {
          send_beside(std::integral_constant<int, kChorusBeside>{}, std::integral_constant<int, 1>{},
                      chorus_send);
        }
        // Last, the dry sums, whose store steps the pointer.
        arm_pair::add_shifted_advance<kHalfwords ? kHalfwordGainScale : kSendScale>(dry, left, right);
#endif
      } else if constexpr (kFusedDry) {
#if MIDI_ARM_PAIRS
        add_dry_advance<kMultiply>(dry, s, gain_left, gain_right, shift_left, shift_right);
#endif
      } else if constexpr (kIndexed) {
        const auto send_indexed = [&](int32_t* sums, int32_t send) {
          sums[i] = sent(sums[i], left, send);
          sums[i + 1] = sent(sums[i + 1], right, send);
        };
        dry[i] = fx::add(dry[i], left);
        dry[i + 1] = fx::add(dry[i + 1], right);
        if constexpr (kReverb) send_indexed(reverb, reverb_send);
        if constexpr (kChorus) send_indexed(chorus, chorus_send);
        i += 2;
      } else {
        update_pair<kPaired>(dry, fx::asr(left, kSendScale), fx::asr(right, kSendScale),
                             [](int32_t acc, int32_t value) { return fx::add(acc, value); });
        dry += 2;
      }
      if constexpr (kReverb && !kBeside && !kIndexed) {
        update_pair<kPaired>(reverb, left, right,
                             [&](int32_t acc, int32_t value) { return sent(acc, value, reverb_send); });
        reverb += 2;
      }
      if constexpr (kChorus && !kBeside && !kIndexed) {
        update_pair<kPaired>(chorus, left, right,
                             [&](int32_t acc, int32_t value) { return sent(acc, value, chorus_send); });
        chorus += 2;
      }
    };
    if constexpr (kHalves) {
      // A pitched voice at a step of exactly one half (a 22050 Hz sample at its own pitch in
      // 44100 Hz output) from a fraction of 0 or one half: its frames come in pairs on one point,
      // the point itself (fraction 0) and the point plus half the way to the next, rounded down (at
      // one half, f >> 17 is 2^14, and the product shifted by 15 is the difference shifted by 1).
      // Each pair reads its two points once and steps once.
      const auto* at = reinterpret_cast<const int8_t*>(p);
      if (f != 0 && dry != dry_end) {  // the first frame at one half
        add_frame(at[0] + fx::asr(at[1] - at[0], 1));
        ++at;
        f = 0;
      }
      while (dry_end - dry >= 4) {
        const int32_t s0 = at[0];
        add_frame(s0);
        add_frame(s0 + fx::asr(at[1] - s0, 1));
        ++at;
      }
      if (dry != dry_end) {  // the last frame at fraction 0
        add_frame(at[0]);
        f = 0x80000000u;
      }
      p = reinterpret_cast<uintptr_t>(at);
      return;
    }
    const size_t sums = 2 * size_t{v.frameCount};
    while (kIndexed ? i != sums : dry != dry_end) {
      const auto* at = reinterpret_cast<const int8_t*>(p);
      int32_t s = at[0];
      if constexpr (kInterpolate) {
        const int8_t* next = !kCheckEnd || p + 1 != end ? at + 1 : at;
        s += fx::asr(fx::mul(*next - s, static_cast<int32_t>(f >> 17)), 15);  // |product| < 2^23
      }
      add_frame(s);
      if constexpr (kPitched) {
        const uint32_t sum = f + step_frac;
        p += step_whole + (sum < f ? 1u : 0u);
        f = sum;
      } else {
        p += 1;
      }
      if constexpr (kLoop) wrap_loop(p, f, loop_end, loop_whole, loop_frac);
    }
  };
  // Where the sums are paired and no frame loops (ARM cores with Thumb-2; the index of the other
  // cores' sends steps once a frame), a pitched voice at a step of one half takes its frames in
  // pairs (never with Up: its step is 1 or more). With sends, that loop is a function of its own
  // (render_halves): beside the frame loop in one function, it leaves that loop short of registers.
  constexpr bool kHalfSteps = kPaired && kInterpolate && kPitched && !kLoop && (kBits & Up) == 0;
  constexpr bool kHalvesApart = kHalfSteps && !kFusedDry;
  // The batch with or without the sends beside the dry sums.
  const auto run_sends = [&](auto check_end, auto halves) {
    if constexpr (kSendsBeside) {
      const auto distance = [&](const int32_t* buffer) {
        return reinterpret_cast<uintptr_t>(buffer) - reinterpret_cast<uintptr_t>(dry);
      };
      if ((!kReverb || distance(reverb) == uintptr_t{kReverbBeside}) &&
          (!kChorus || distance(chorus) == uintptr_t{kChorusBeside})) {
        run(check_end, std::true_type{}, halves);
        return;
      }
    }
    run(check_end, std::false_type{}, halves);
  };
  if constexpr (kHalvesOnly) {
    run_sends(std::false_type{}, std::true_type{});
  } else if constexpr (kInterpolate) {
    // No frame of the batch reads the data's last point when a loop ends before it (every point
    // read lies before the loop's end), or when even the largest steps stay two points short of it.
    bool clear;
    if constexpr (kLoop) {
      clear = p < loop_end && loop_end < end;
    } else {
      // The last frame reads no further than (frames - 1) x (whole step + 1) + 1 points on, which
      // is exact in 64 bits for any frame count and step (one multiply-accumulate).
      const uint32_t frames = v.frameCount;
      const uint64_t reach = uint64_t{frames} + uint64_t{frames - 1} * (kPitched ? step_whole : 0u);
      clear = p < end && reach < end - p;
    }
    if (kHalfSteps && clear && step_whole == 0 && step_frac == 0x80000000u && (f & 0x7FFFFFFFu) == 0) {
      if constexpr (kHalvesApart) {
        render_halves<kBits>(v);
        return;
      } else {
        run_sends(std::false_type{}, std::bool_constant<kHalfSteps>{});
      }
    } else if (clear) {
      run_sends(std::false_type{}, std::false_type{});
    } else {
      run_sends(std::true_type{}, std::false_type{});
    }
  } else {
    run_sends(std::false_type{}, std::false_type{});
  }
  v.position = reinterpret_cast<const int8_t*>(p);
  v.positionFrac = f;
}

// The batch of a voice with sends at a step of one half from a fraction of 0 or one half, with
// nothing to check at the data's end.
template <uint16_t kBits>
[[gnu::noinline]] void render_halves(MidiVoice& v) {
  render_voice<kBits, true>(v);
}

}  // namespace

extern "C" {

#define DEFINE_KERNEL5(a, b, c, d, e)                                 \
  MIDI_API void MIDI_KERNEL_NAME5(a, b, c, d, e)(MidiVoice * voice) { \
    render_voice<MIDI_KERNEL_BITS5(a, b, c, d, e)>(*voice);           \
  }
#define DEFINE_KERNEL7(a, b, c, d, e, f, g)                                 \
  MIDI_API void MIDI_KERNEL_NAME7(a, b, c, d, e, f, g)(MidiVoice * voice) { \
    render_voice<MIDI_KERNEL_BITS7(a, b, c, d, e, f, g)>(*voice);           \
  }
MIDI_VOICE_KERNELS(DEFINE_KERNEL5, DEFINE_KERNEL7)
#undef DEFINE_KERNEL5
#undef DEFINE_KERNEL7

}  // extern "C"

namespace {

// The kernel for one table index, or null where the combination has none.
constexpr MidiKernel kernel_at(uint32_t index) {
  switch (index) {
#define KERNEL_CASE5(a, b, c, d, e)      \
  case MIDI_KERNEL_BITS5(a, b, c, d, e): \
    return &MIDI_KERNEL_NAME5(a, b, c, d, e);
#define KERNEL_CASE7(a, b, c, d, e, f, g)      \
  case MIDI_KERNEL_BITS7(a, b, c, d, e, f, g): \
    return &MIDI_KERNEL_NAME7(a, b, c, d, e, f, g);
    MIDI_VOICE_KERNELS(KERNEL_CASE5, KERNEL_CASE7)
#undef KERNEL_CASE5
#undef KERNEL_CASE7
    default:
      return nullptr;
  }
}

// The list names a kernel for exactly the present combinations.
constexpr bool table_matches_rule() {
  for (uint32_t i = 0; i < kVoiceTableSize; ++i) {
    if ((kernel_at(i) != nullptr) != kernel_present(i)) return false;
  }
  return true;
}
static_assert(table_matches_rule());

}  // namespace

#define TABLE4(i) kernel_at(i), kernel_at((i) + 1), kernel_at((i) + 2), kernel_at((i) + 3)
#define TABLE16(i) TABLE4(i), TABLE4((i) + 4), TABLE4((i) + 8), TABLE4((i) + 12)
#define TABLE64(i) TABLE16(i), TABLE16((i) + 16), TABLE16((i) + 32), TABLE16((i) + 48)

extern "C" MIDI_API const MidiKernel gVoiceTable[kVoiceTableSize] = {TABLE64(0), TABLE64(64), TABLE64(128),
                                                                     TABLE64(192)};

#undef TABLE4
#undef TABLE16
#undef TABLE64
