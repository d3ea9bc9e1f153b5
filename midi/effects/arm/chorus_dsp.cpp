// The chorus on 32-bit ARM cores with the DSP instructions, with or without NEON: over frames whose
// whole delay stays the same, a tap's two samples are one word and its two weights another, so
// that the interpolation is one dual multiply-subtract, and no frame tests for a wrap. Without NEON, the
// mix too, frame by frame in one loop, and the tests for silence two frames a step. It computes
// exactly what the portable code does.
#include "effects/chorus_paths.h"

#if MIDI_ARM_DSP
#include <arm_acle.h>

namespace {

// How many of `frames` frames of one side from write slot `w` one loop can take, frame after frame
// (each tap read before its frame's sample is written, as the portable code does): the whole delay
// stays the same over them, so that the taps read two contiguous runs of slots, the newer from r
// on and the older from r - 1 on, and neither those runs nor the written slots pass the line's
// end. Returns at least 1 and sets r, which is 0 where the first frame's newer sample is the line's
// first slot (its older one the line's last: that frame goes on its own); returns 0 where the whole
// delay lies outside 1 .. length - 1. `change` is at most half a sample a frame in size.
uint32_t stretch_of(int32_t length, int32_t w, uint32_t delay, uint32_t change, uint32_t frames, int32_t& r) {
  const auto first = static_cast<int32_t>(delay);
  const int32_t whole = first >> 15;
  if (first < 0 || whole < 1 || whole >= length) return 0;
  r = w - whole;
  if (r < 0) r += length;
  uint32_t k = frames;
  const auto room = static_cast<uint32_t>(length - (r > w ? r : w));  // at least 1
  if (room < k) k = room;
  // The fraction moves by `change` a frame and must stay within 0 .. 32767.
  const uint32_t f = delay & 0x7FFF;
  const bool down = static_cast<int32_t>(change) < 0;
  const uint32_t size = down ? 0u - change : change;
  const uint32_t reach = down ? f : 32767 - f;
  if ((k - 1) * size > reach) k = reach / size + 1;  // k <= 64 and size <= 16384: no overflow
  return k;
}

// One side over k (at least 1) frames that stretch_of allows: the newer samples from `newer` on,
// the written ones from `to` on, the sends every other value from `send` on, the taps to `taps`;
// f is the fraction of the first frame's delay, which moves by `change` a frame.
inline void side_loop(const int16_t* newer, int16_t* to, const int32_t* send, int32_t* taps, uint32_t k,
                      uint32_t f, uint32_t change, int32_t feedback) {
  // The weights as a word: f in the low half, f - 32768 (-32768 .. -1) in the high one. Over the
  // frames f moves by `change` a frame and stays within 0 .. 32767 (the whole delay does not
  // change), so one addition moves both halves with no carry or borrow between them.
  auto weights = static_cast<uint32_t>(f | ((f - 32768u) << 16));
  const uint32_t weight_step = change + (change << 16);
  const int16_t* older = newer - 1;
#if defined(__ARM_FEATURE_UNALIGNED)
  // Per frame: the two samples as one (unaligned) word, the older (s1) in the low half and the
  // newer (s0) in the high one; tap = (f * s1 - (f - 32768) * s0 + 16384) >> 15, one dual
  // multiply-subtract whose result lies within 31 bits; then the sample written,
  // clamp16((send * 32768 + 16384 + feedback * tap) >> 15), the sum wrapping at 32 bits (feedback
  // and tap fit 16 bits, so their product is exact).
  int32_t* const tap_end = taps + k;
  const int32_t round = 16384;
  int32_t a, b;
  __asm__ volatile(
      "1:\n\t"
      "ldr %[a], [%[p]], #2\n\t"
      "smlsd %[b], %[a], %[x], %[h]\n\t"
      "ldr %[a], [%[s]], #8\n\t"
      "asr %[b], %[b], #15\n\t"
      "str %[b], [%[t]], #4\n\t"
      "add %[a], %[h], %[a], lsl #15\n\t"
      "mla %[a], %[g], %[b], %[a]\n\t"
      "add %[x], %[x], %[y]\n\t"
      "ssat %[a], #16, %[a], asr #15\n\t"
      "strh %[a], [%[o]], #2\n\t"
      "cmp %[t], %[e]\n\t"
      "bne 1b"
      : [a] "=&r"(a), [b] "=&r"(b), [p] "+r"(older), [s] "+r"(send), [t] "+r"(taps), [o] "+r"(to),
        [x] "+r"(weights)
      : [h] "r"(round), [g] "r"(feedback), [y] "r"(weight_step), [e] "r"(tap_end)
      : "cc", "memory");
#else
  for (uint32_t m = 0; m < k; ++m) {
    int32_t samples;
    __builtin_memcpy(&samples, older + m, sizeof samples);
    const int32_t tap = __smlsd(samples, static_cast<int32_t>(weights), 16384) >> 15;
    taps[m] = tap;
    const uint32_t sum =
        (static_cast<uint32_t>(send[2 * m]) << 15) + 16384u + static_cast<uint32_t>(feedback * tap);
    to[m] = static_cast<int16_t>(__ssat(static_cast<int32_t>(sum) >> 15, 16));
    weights += weight_step;
  }
#endif
}

}  // namespace

uint32_t chorus_groups(int16_t* buffer, int32_t length, int32_t& w, uint32_t& delay, uint32_t change,
                       int16_t feedback, const int32_t* pairs, bool right, int32_t* taps, uint32_t frames) {
  const int32_t* const send = pairs + (right ? 1 : 0);
  uint32_t n = 0;
  while (n < frames) {
    int32_t r = 0;
    uint32_t k = stretch_of(length, w, delay, change, frames - n, r);
    if (k == 0) break;
    if (r != 0) {
      side_loop(buffer + r, buffer + w, send + 2 * n, taps + n, k, delay & 0x7FFF, change, feedback);
    } else {  // the newer sample in the line's first slot
      taps[n] = side_frame(buffer, length, w, delay, send[2 * n], feedback);
      k = 1;
    }
    delay += k * change;
    w += static_cast<int32_t>(k);  // at most onto the length
    if (w == length) w = 0;
    n += k;
  }
  return n;
}

namespace {

// Whether all `count` frames of one side (delay and phase as given) can go as chorus_groups takes
// them: the line is longer than `count`, the sweep keeps one run over them (its change a frame goes
// to `change`) and the whole delay stays within 1 .. length - 1. `slot` gets the first frame's
// newer sample where one loop takes them all (the whole delay stays, and neither the read slots nor
// the written ones wrap), else 0.
inline bool side_fits(const VDLine& line, int32_t delay, int32_t phase, uint32_t count, uint32_t& change,
                      int32_t& slot) {
  const Run run = run_at(phase, line.lfoPeriod, line.sweepStep);
  if (run.frames < count || line.length <= static_cast<int32_t>(count)) return false;
  change = run.change;
  const auto last = static_cast<int32_t>(static_cast<uint32_t>(delay) + (count - 1) * run.change);
  if (delay < 0 || last < 0) return false;  // a change of at most half a sample: no wrap between
  const int32_t whole = delay >> 15;
  const int32_t other = last >> 15;
  if ((whole < other ? whole : other) < 1 || (whole > other ? whole : other) >= line.length) return false;
  const int32_t w = line.writeIndex;
  int32_t from = w - whole;
  if (from < 0) from += line.length;
  const auto n = static_cast<int32_t>(count);
  slot = whole == other && from >= 1 && from + n <= line.length && w + n <= line.length ? from : 0;
  return true;
}

// One side's `count` frames that side_fits allows: in one loop where it gave the slot, else as
// chorus_groups takes them (all of them: the whole delay stays inside the line).
inline void side_stretches(const VDLine& line, int16_t* buffer, int32_t& delay_io, int32_t& phase_io,
                           uint32_t change, int32_t slot, const int32_t* send, bool right, int32_t* taps,
                           uint32_t count) {
  auto delay = static_cast<uint32_t>(delay_io);
  if (slot != 0) {
    side_loop(buffer + slot, buffer + line.writeIndex, send + (right ? 1 : 0), taps, count, delay & 0x7FFF,
              change, line.feedback);
    delay += count * change;
  } else {
    int32_t w = line.writeIndex;
    chorus_groups(buffer, line.length, w, delay, change, static_cast<int16_t>(line.feedback), send, right,
                  taps, count);
  }
  delay_io = static_cast<int32_t>(delay);
  phase_io = phase_after(phase_io, line.lfoPeriod, count);
}

}  // namespace

bool chorus_lines(MidiChorusState& state, const int32_t* send, int32_t (&taps)[2][2][kChorusBlock],
                  uint32_t count) {
  uint32_t changes[2][2];
  int32_t slots[2][2];
  for (int j = 0; j < 2; ++j) {
    const VDLine& line = state.lines[j];
    if (!takes_groups(line) ||
        !side_fits(line, line.delayLeft, line.phaseLeft, count, changes[j][0], slots[j][0]) ||
        !side_fits(line, line.delayRight, line.phaseRight, count, changes[j][1], slots[j][1])) {
      return false;
    }
  }
  for (int j = 0; j < 2; ++j) {
    VDLine& line = state.lines[j];
    side_stretches(line, line.bufferLeft, line.delayLeft, line.phaseLeft, changes[j][0], slots[j][0], send,
                   false, taps[j][0], count);
    side_stretches(line, line.bufferRight, line.delayRight, line.phaseRight, changes[j][1], slots[j][1], send,
                   true, taps[j][1], count);
    const int32_t next = line.writeIndex + static_cast<int32_t>(count);  // count < length: one wrap
    line.writeIndex = next >= line.length ? next - line.length : next;
  }
  return true;
}

#endif

#if !MIDI_NEON && MIDI_ARM_DSP && MIDI_ARM_PAIRS
#include "effects/arm/quad_arm.h"

// Both loops take two frames a step, four values in one LDM (and one STM; effects/arm/quad_arm.h),
// an odd count's first frame on its own. Each loop is one statement, so that the post-indexed load
// or store steps the pointer.
void chorus_send_bits(const int32_t* send, uint32_t count, int32_t (&heard)[2]) {
  int32_t left = 0, right = 0;
  if ((count & 1u) != 0) {
    left = send[0];
    right = send[1];
    send += 2;
  }
  const int32_t* const end = send + 2 * (count & ~1u);
  if (send != end) {
    MIDI_QUAD(a, b, c, d);
    __asm__(
        "1:\n\t"
        "ldmia %[p]!, {%[a], %[b], %[c], %[d]}\n\t"
        "orr %[l], %[l], %[a]\n\t"
        "orr %[r], %[r], %[b]\n\t"
        "orr %[l], %[l], %[c]\n\t"
        "orr %[r], %[r], %[d]\n\t"
        "cmp %[p], %[e]\n\t"
        "bne 1b"
        : [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d), [p] "+r"(send), [l] "+r"(left),
          [r] "+r"(right)
        : [e] "r"(end)
        : "cc", "memory");
  }
  heard[0] = left;
  heard[1] = right;
}

uint32_t chorus_mix_even(int32_t* out, int32_t dry_level, int32_t half,
                         const int32_t (&taps)[2][2][kChorusBlock], uint32_t count) {
  // Per frame and side: (dry * dry_level + half * (tap0 + tap1) + 512) >> 10, each step wrapping
  // at 32 bits as the portable code's do. The taps of frame n lie at taps[line][side] + n: one
  // pointer and the byte offsets of the three others.
  static_assert(sizeof taps[0][0] == 256 && sizeof taps[0] == 512);
  const int32_t* p = taps[0][0];
  int32_t* const end = out + 2 * count;
  const int32_t round = 512;
  int32_t left, right, a, b, c, d;
  __asm__ volatile(
      "1:\n\t"
      "ldrd %[l], %[r], [%[o]]\n\t"
      "ldr %[b], [%[p], #512]\n\t"
      "ldr %[c], [%[p], #256]\n\t"
      "ldr %[d], [%[p], #768]\n\t"
      "ldr %[a], [%[p]], #4\n\t"
      "add %[c], %[c], %[d]\n\t"
      "add %[a], %[a], %[b]\n\t"
      "mla %[c], %[c], %[h], %[k]\n\t"
      "mla %[a], %[a], %[h], %[k]\n\t"
      "mla %[r], %[r], %[g], %[c]\n\t"
      "mla %[l], %[l], %[g], %[a]\n\t"
      "asr %[r], %[r], #10\n\t"
      "asr %[l], %[l], #10\n\t"
      "strd %[l], %[r], [%[o]], #8\n\t"
      "cmp %[o], %[e]\n\t"
      "bne 1b"
      : [l] "=&r"(left), [r] "=&r"(right), [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d),
        [o] "+r"(out), [p] "+r"(p)
      : [h] "r"(half), [g] "r"(dry_level), [k] "r"(round), [e] "r"(end)
      : "cc", "memory");
  return count;
}

void chorus_scale_dry(int32_t* out, int32_t dry_level, uint32_t count) {
  const auto level = static_cast<uint32_t>(dry_level);
  if ((count & 1u) != 0) {
    for (int k = 0; k < 2; ++k) {
      out[k] = static_cast<int32_t>(static_cast<uint32_t>(out[k]) * level + 512u) >> 10;
    }
    out += 2;
  }
  int32_t* const end = out + 2 * (count & ~1u);
  if (out == end) return;
  const int32_t round = 512;
  MIDI_QUAD(a, b, c, d);
  __asm__ volatile(
      "1:\n\t"
      "ldm %[p], {%[a], %[b], %[c], %[d]}\n\t" MIDI_QUAD_MLA MIDI_QUAD_ASR10
      "stmia %[p]!, {%[a], %[b], %[c], %[d]}\n\t"
      "cmp %[p], %[e]\n\t"
      "bne 1b"
      : [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d), [p] "+r"(out)
      : [g] "r"(dry_level), [h] "r"(round), [e] "r"(end)
      : "cc", "memory");
}
#endif
