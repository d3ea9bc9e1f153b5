// The chorus: two delay lines per side with one swept, linearly interpolated tap each, driven by
// triangle oscillators a quarter cycle apart, on 16-bit buffers carved from the chorus memory region.
#include "effects/chorus_paths.h"
#include "effects/effects.h"
#include "fixed.h"

using fx::add_wrap;
using fx::asr;
using fx::mul_wrap;

extern "C" {
constexpr uint32_t VDLine_MaxDelay[2] = {706, 882};
constexpr uint32_t VDLine_SwpDepth[2] = {185, 212};
constexpr uint32_t VDLine_MinDelay[2] = {521, 670};
constexpr uint32_t VDLine_LfoCycle[2] = {73500, 73500};
constexpr uint32_t VDLine_Feedback[2] = {1966, 1966};
}

namespace {

// Four buffers, left and right of each line, fill the region exactly.
static_assert(2 * 2 * (VDLine_MaxDelay[0] + VDLine_MaxDelay[1]) == kChorusMemoryBytes22050);
// No delay sweeps past its buffer: the tap and the sample after it stay inside.
static_assert(VDLine_MinDelay[0] + VDLine_SwpDepth[0] <= VDLine_MaxDelay[0]);
static_assert(VDLine_MinDelay[1] + VDLine_SwpDepth[1] <= VDLine_MaxDelay[1]);

constexpr int32_t kDryLevel = 717;
constexpr int32_t kWetLevel = 2048;

// Calls body(run, first, frames) for each run the sweep goes through over `count` frames from
// `phase` (frames first .. first + frames - 1 of the pass), and returns the phase after them.
template <typename Body>
inline int32_t for_each_run(int32_t phase, int32_t period, int32_t step, uint32_t count, Body body) {
  for (uint32_t n = 0; n < count;) {
    const Run run = run_at(phase, period, step);
    const uint32_t frames = run.frames < count - n ? run.frames : count - n;
    body(run, n, frames);
    phase = phase_after(phase, period, frames);
    n += frames;
  }
  return phase;
}

// The bits of `n` slots ORed, as 32-bit words (the slots need not be aligned): eight samples at a
// time, and from eight samples on the last eight read where they end, over some read before (an OR
// does not mind), so that no shorter step follows.
inline uint32_t any_in(const int16_t* slots, uint32_t n) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(slots);
  const auto word = [&](uint32_t at) {
    uint32_t value;
    __builtin_memcpy(&value, bytes + at, sizeof value);
    return value;
  };
  const auto eight = [&](uint32_t at) { return (word(at) | word(at + 4)) | (word(at + 8) | word(at + 12)); };
  uint32_t any = 0;
  if (n < 8) {
    fx::in_chunks(2 * n, [&](uint32_t i, auto size) {
      if constexpr (size() == 16) {
        any |= eight(i);
      } else if constexpr (size() == 8) {
        any |= word(i) | word(i + 4);
      } else if constexpr (size() == 4) {
        any |= word(i);
      } else if constexpr (size() == 2) {
        uint16_t sample;
        __builtin_memcpy(&sample, bytes + i, sizeof sample);
        any |= sample;
      }
    });
    return any;
  }
  for (uint32_t i = 0; i + 8 < n; i += 8) any |= eight(2 * i);
  return any | eight(2 * (n - 8));
}

// Sets `n` slots to zero: the same steps of eight, the last eight where the slots end.
inline void zero_slots(int16_t* slots, uint32_t n) {
  if (n < 8) {
    fx::zero_bytes(slots, n * sizeof(int16_t));
    return;
  }
  for (uint32_t i = 0; i + 8 < n; i += 8) __builtin_memset(slots + i, 0, 8 * sizeof(int16_t));
  __builtin_memset(slots + (n - 8), 0, 8 * sizeof(int16_t));
}

// Whether the `count` slots of a line from `from` on (wrapping at its end) all hold zero.
bool silent_slots(const int16_t* buffer, int32_t length, int32_t from, uint32_t count) {
  const auto to_end = static_cast<uint32_t>(length - from);
  const uint32_t first = count < to_end ? count : to_end;
#if MIDI_CHORUS_ANY_BITS
  const bool silent = chorus_any_bits(buffer + from, first, buffer, count - first) == 0;
#if MIDI_CHECK_VECTORS
  const bool reference = (any_in(buffer + from, first) | any_in(buffer, count - first)) == 0;
  check_same(&silent, &reference, 1);
#endif
  return silent;
#else
  if (first == count) return any_in(buffer + from, count) == 0;
  return (any_in(buffer + from, first) | any_in(buffer, count - first)) == 0;
#endif
}

// A side fed silence whose taps can only read silence: then every tap is zero and so is every
// sample written (silence plus feedback of silence rounds to zero), and the pass only clears the
// slots it writes and moves the sweep on. The delay moves by at most the sweep step a frame (at
// most half a sample), so that over the pass the whole delay stays within `reach` of where it
// starts (a tuned sweep moves it by a tenth of a sample in a batch: a reach of 2), and every slot
// a tap reads lies in one window before the written ones; that window must hold only zeros, and
// the delays must stay within the line as the frame-by-frame reads assume. False, with nothing
// touched, when the side must be run in full. Returns the slot after the last one written
// through `w_io`; the side's taps are all zero and are not written.
bool quiet_pass(const VDLine& line, int16_t* buffer, int32_t& delay_io, int32_t& phase_io, uint32_t count,
                int32_t& w_io) {
  const int32_t length = line.length;
  const int32_t first = delay_io;
  if (line.sweepStep < -16384 || line.sweepStep > 16384 || first < 0) return false;
  const int32_t whole = first >> 15;
  const auto step = static_cast<uint32_t>(line.sweepStep < 0 ? -line.sweepStep : line.sweepStep);
  const auto reach = static_cast<int32_t>((count * step >> 15) + 2);  // count <= 64: no overflow
  const int32_t window = static_cast<int32_t>(count) + 2 * reach + 1;
  if (whole - reach < 0 || whole + reach > length || window > length) return false;
  const int32_t w = line.writeIndex;
  int32_t from = w - whole - reach - 1;  // the oldest slot a tap can read
  while (from < 0) from += length;
  if (!silent_slots(buffer, length, from, static_cast<uint32_t>(window))) return false;

  const auto to_end = static_cast<uint32_t>(length - w);
  if (count <= to_end) {
    zero_slots(buffer + w, count);
  } else {
    zero_slots(buffer + w, to_end);
    zero_slots(buffer, count - to_end);
  }
  auto delay = static_cast<uint32_t>(first);
  phase_io = for_each_run(phase_io, line.lfoPeriod, line.sweepStep, count,
                          [&](const Run& run, uint32_t, uint32_t frames) { delay += frames * run.change; });
  delay_io = static_cast<int32_t>(delay);
  const int32_t next = w + static_cast<int32_t>(count);  // count < length: wraps at most once
  w_io = next >= length ? next - length : next;
  return true;
}

#if MIDI_CHORUS_GROUPS
// The target's groups; in the checking build the frame-by-frame reference runs beside them on a
// copy of the line (one that fits the longest tuned line) and must give the same taps, line,
// write slot and delay.
uint32_t checked_groups(int16_t* buffer, int32_t length, int32_t& w, uint32_t& delay, uint32_t change,
                        int32_t feedback, const int32_t* pairs, bool right, int32_t* taps, uint32_t frames) {
#if MIDI_CHECK_VECTORS
  constexpr int32_t kSpace = 2 * static_cast<int32_t>(VDLine_MaxDelay[1]);
  int16_t line[kSpace];
  const bool fits = length > 0 && length <= kSpace;
  if (fits) fx::copy_bytes(line, buffer, static_cast<uint32_t>(length) * sizeof(int16_t));
  int32_t w_reference = w;
  uint32_t delay_reference = delay;
#endif
  const uint32_t taken =
      chorus_groups(buffer, length, w, delay, change, static_cast<int16_t>(feedback), pairs, right, taps, frames);
#if MIDI_CHECK_VECTORS
  if (fits) {
    int32_t reference[kChorusBlock];
    for (uint32_t n = 0; n < taken; ++n) {
      reference[n] = side_frame(line, length, w_reference, delay_reference, pairs[2 * n + (right ? 1 : 0)], feedback);
      delay_reference += change;
      w_reference = w_reference + 1 == length ? 0 : w_reference + 1;
    }
    check_same(taps, reference, taken);
    check_same(buffer, line, static_cast<uint32_t>(length));
    check_same(&w, &w_reference, 1);
    check_same(&delay, &delay_reference, 1);
  }
#endif
  return taken;
}
#endif

// One side of a line over `count` frames from the line's write slot: each frame reads the tap,
// then moves the delay and writes the new sample, as one frame after another must. The frames are
// taken in runs over which the delay moves steadily, so that the sweep is one addition per frame,
// and as many at a time as the target's groups take where they can. The two sides share the write
// slot and nothing else: returns the slot after the last one written.
int32_t side_pass(const VDLine& line, int16_t* buffer, int32_t& delay_io, int32_t& phase_io,
                  const int32_t* send, bool right, int32_t* taps, uint32_t count) {
  const int32_t length = line.length;
  const int32_t feedback = line.feedback;
  auto delay = static_cast<uint32_t>(delay_io);
  int32_t w = line.writeIndex;
  const int32_t* const side_send = send + (right ? 1 : 0);
#if MIDI_CHORUS_GROUPS
  const bool grouped = takes_groups(line);
#endif
  const auto each_run = [&](const Run& run, uint32_t n, uint32_t frames) {
    const uint32_t end = n + frames;
    while (n < end) {
#if MIDI_CHORUS_GROUPS
      if (grouped) {
        n += checked_groups(buffer, length, w, delay, run.change, feedback, send + 2 * n, right, taps + n,
                            end - n);
        if (n == end) break;
      }
#endif
      const uint32_t k = end - n < kChorusGroup ? end - n : kChorusGroup;
      for (const uint32_t group_end = n + k; n < group_end; ++n) {
        taps[n] = side_frame(buffer, length, w, delay, side_send[2 * n], feedback);
        delay += run.change;
        w = w + 1 == length ? 0 : w + 1;
      }
    }
  };
  phase_io = for_each_run(phase_io, line.lfoPeriod, line.sweepStep, count, each_run);
  delay_io = static_cast<int32_t>(delay);
  return w;
}

// Each side of both lines over `count` frames in turn: a side fed silence (heard[side] zero) whose
// taps can only read silence takes its quiet pass, any other its full pass. Returns the sides that
// took the quiet pass, bit 2 * line + side.
uint32_t side_passes(MidiChorusState& state, const int32_t (&heard)[2], const int32_t* send,
                     int32_t (&taps)[2][2][kChorusBlock], uint32_t count) {
  uint32_t quiet_sides = 0;
  for (int j = 0; j < 2; ++j) {
    VDLine& line = state.lines[j];
    int32_t next = line.writeIndex;  // the same for both sides
    const auto run_side = [&](int side, int16_t* buffer, int32_t& delay, int32_t& phase) {
      if (heard[side] == 0 && quiet_pass(line, buffer, delay, phase, count, next)) {
        quiet_sides |= 1u << (2 * j + side);
      } else {
        next = side_pass(line, buffer, delay, phase, send, side == 1, taps[j][side], count);
      }
    };
    run_side(0, line.bufferLeft, line.delayLeft, line.phaseLeft);
    run_side(1, line.bufferRight, line.delayRight, line.phaseRight);
    line.writeIndex = next;
  }
  return quiet_sides;
}

#if MIDI_CHORUS_LINES
// The target's pass over both lines; in the checking build the full passes of side_passes run
// beside it on a copy of the state and of its lines (where they fit the longest tuned line) and
// must give the same taps, lines and state.
bool checked_lines(MidiChorusState& state, const int32_t* send, int32_t (&taps)[2][2][kChorusBlock],
                   uint32_t count) {
#if MIDI_CHECK_VECTORS
  constexpr int32_t kSpace = 2 * static_cast<int32_t>(VDLine_MaxDelay[1]);
  int16_t copies[2][2][kSpace];
  MidiChorusState reference = state;
  bool fits = true;
  for (const VDLine& line : state.lines) fits = fits && line.length > 0 && line.length <= kSpace;
  if (fits) {
    for (int j = 0; j < 2; ++j) {
      const auto bytes = static_cast<uint32_t>(state.lines[j].length) * sizeof(int16_t);
      fx::copy_bytes(copies[j][0], state.lines[j].bufferLeft, bytes);
      fx::copy_bytes(copies[j][1], state.lines[j].bufferRight, bytes);
      reference.lines[j].bufferLeft = copies[j][0];
      reference.lines[j].bufferRight = copies[j][1];
    }
  }
#endif
  const bool took = chorus_lines(state, send, taps, count);
#if MIDI_CHECK_VECTORS
  if (took && fits) {
    int32_t reference_taps[2][2][kChorusBlock];
    constexpr int32_t kFed[2] = {1, 1};  // full passes on both sides
    side_passes(reference, kFed, send, reference_taps, count);
    for (int j = 0; j < 2; ++j) {
      const VDLine& line = state.lines[j];
      const VDLine& expected = reference.lines[j];
      check_same(taps[j][0], reference_taps[j][0], count);
      check_same(taps[j][1], reference_taps[j][1], count);
      check_same(line.bufferLeft, copies[j][0], static_cast<uint32_t>(line.length));
      check_same(line.bufferRight, copies[j][1], static_cast<uint32_t>(line.length));
      const int32_t got[5] = {line.writeIndex, line.delayLeft, line.delayRight, line.phaseLeft,
                              line.phaseRight};
      const int32_t want[5] = {expected.writeIndex, expected.delayLeft, expected.delayRight,
                               expected.phaseLeft, expected.phaseRight};
      check_same(got, want, 5);
    }
  }
#endif
  return took;
}
#endif

// dry * dryLevel plus each tap at wetLevel / 2 (halved toward zero), rounded, in 1/1024.
inline int32_t mix(int32_t dry, int32_t dry_level, int32_t wet_level, int32_t tap0, int32_t tap1) {
  return asr(add_wrap(add_wrap(mul_wrap(dry, dry_level),
                               add_wrap(mul_wrap(wet_level, tap0) / 2, mul_wrap(wet_level, tap1) / 2)),
                      512),
             10);
}

// The same for an even wet level 2 * half within 16 bits and the sum of two taps (each within 16
// bits): half * (tap0 + tap1) is exact.
inline int32_t mix_even(int32_t dry, int32_t dry_level, int32_t half, int32_t taps) {
  return asr(add_wrap(add_wrap(mul_wrap(dry, dry_level), half * taps), 512), 10);
}

}  // namespace

extern "C" {

MIDI_API void _midiInitChorus(MidiChorusState* state, void* memory, uint32_t sampleRate) {
  const auto k = static_cast<int32_t>(sampleRate / 22050);
  auto* const first = static_cast<int16_t*>(memory);
  int16_t* next = first;

  state->dryLevel = kDryLevel;
  state->wetLevel = kWetLevel;
  for (int j = 0; j < 2; ++j) {
    VDLine& line = state->lines[j];
    const auto min_delay = static_cast<int32_t>(VDLine_MinDelay[j]);
    const auto depth = static_cast<int32_t>(VDLine_SwpDepth[j]);
    const int32_t period = static_cast<int32_t>(VDLine_LfoCycle[j]) * k;

    line.length = static_cast<int32_t>(VDLine_MaxDelay[j]) * k;
    line.bufferLeft = next;
    line.bufferRight = next + line.length;
    next += 2 * line.length;
    line.writeIndex = line.length - 1;
    line.lfoPeriod = period;
    // Per frame, so that a half period covers the depth; the doubled period at 44100 Hz doubles it.
    line.sweepStep = static_cast<int32_t>(VDLine_SwpDepth[j] * 65536 / VDLine_LfoCycle[j]);
    line.feedback = static_cast<int32_t>(VDLine_Feedback[j]);
    // Line 0 starts at the bottom of its sweep, line 1 half a cycle later at the top; each right
    // tap is a quarter cycle ahead of its left one, halfway along the sweep.
    line.delayLeft = (j == 0 ? min_delay : min_delay + depth) * 32768 * k;
    line.delayRight = (min_delay + depth / 2) * 32768 * k;
    line.phaseLeft = j == 0 ? 0 : period / 2;
    line.phaseRight = line.phaseLeft + period / 4;
  }
  const int32_t samples = k * static_cast<int32_t>(kChorusMemoryBytes22050 / 2);
  fx::zero_bytes(first, static_cast<uint32_t>(samples) * sizeof(int16_t));
}

MIDI_API void _midiProcessChorus(int32_t* dry, const int32_t* send, MidiChorusState* state, uint32_t frames) {
  // The two lines and the two sides of each are independent of each other within a frame: each
  // runs over a block in turn, and the taps meet in the mix.
  for (uint32_t done = 0; done < frames; done += kChorusBlock) {
    const uint32_t count = frames - done < kChorusBlock ? frames - done : kChorusBlock;
    int32_t taps[2][2][kChorusBlock];  // line, side, frame
    // Songs that use no chorus feed it silence: then a side whose line is silent too has nothing
    // to compute. A side is fed (heard non-zero) where any frame sends to it: where the first frame
    // sends to both, that settles it. Else each frame's pair of sends is ORed in as one 64-bit
    // word, then taken apart in the same layout.
    int32_t heard[2] = {send[2 * done], send[2 * done + 1]};
    if (heard[0] == 0 || heard[1] == 0) {
      [[maybe_unused]] uint64_t pairs = 0;
#if !MIDI_CHORUS_PAIRS || MIDI_CHECK_VECTORS
      for (uint32_t n = 0; n < count; ++n) {
        uint64_t pair;
        __builtin_memcpy(&pair, send + 2 * (done + n), sizeof pair);
        pairs |= pair;
      }
#endif
#if MIDI_CHORUS_PAIRS
      chorus_send_bits(send + 2 * done, count, heard);
#if MIDI_CHECK_VECTORS
      int32_t heard_reference[2];
      __builtin_memcpy(heard_reference, &pairs, sizeof heard_reference);
      check_same(heard, heard_reference, 2);
#endif
#else
      __builtin_memcpy(heard, &pairs, sizeof heard);
#endif
    }
    // A chorus that is fed on both sides mostly runs its four sides in one go on the target.
#if MIDI_CHORUS_LINES
    const bool together =
        heard[0] != 0 && heard[1] != 0 && checked_lines(*state, send + 2 * done, taps, count);
#else
    constexpr bool together = false;
#endif
    const uint32_t quiet_sides = together ? 0u : side_passes(*state, heard, send + 2 * done, taps, count);
    int32_t* const out = dry + 2 * done;
    const int32_t dry_level = state->dryLevel;
    const int32_t wet_level = state->wetLevel;
    if (quiet_sides == 0xF) {
      // Every tap is zero: the mix of no taps, the scaled dry signal alone.
      uint32_t i = 0;
#if MIDI_CHORUS_PAIRS
#if MIDI_CHECK_VECTORS
      int32_t reference[2 * kChorusBlock];
      for (uint32_t k = 0; k < 2 * count; ++k) reference[k] = mix_even(out[k], dry_level, 0, 0);
#endif
      chorus_scale_dry(out, dry_level, count);
      i = 2 * count;
#if MIDI_CHECK_VECTORS
      check_same(out, reference, 2 * count);
#endif
#endif
      for (; i < 2 * count; ++i) out[i] = mix_even(out[i], dry_level, 0, 0);
      continue;
    }
    for (uint32_t k = 0; k < 4; ++k) {
      if ((quiet_sides >> k & 1u) != 0) fx::zero_bytes(taps[k / 2][k % 2], count * sizeof(int32_t));
    }
    if (wet_level % 2 == 0 && fx::fits16(wet_level)) {
      // An even wet level within 16 bits (the tuned one): each tap's product is exact and even, so
      // halving it is exact, and both taps take one multiplication by half the level.
      const int32_t half = wet_level / 2;
      const auto mix_frames = [&](int32_t* to, uint32_t from, uint32_t until) {
        for (uint32_t n = from; n < until; ++n) {
          to[2 * n] = mix_even(to[2 * n], dry_level, half, taps[0][0][n] + taps[1][0][n]);
          to[2 * n + 1] = mix_even(to[2 * n + 1], dry_level, half, taps[0][1][n] + taps[1][1][n]);
        }
      };
      uint32_t n = 0;
#if MIDI_CHORUS_MIX
#if MIDI_CHECK_VECTORS
      int32_t reference[2 * kChorusBlock];
      fx::copy_bytes(reference, out, 2 * count * sizeof(int32_t));
#endif
      n = chorus_mix_even(out, dry_level, half, taps, count);
#if MIDI_CHECK_VECTORS
      mix_frames(reference, 0, n);
      check_same(out, reference, 2 * n);
#endif
#endif
      mix_frames(out, n, count);
    } else {
      for (uint32_t n = 0; n < count; ++n) {
        out[2 * n] = mix(out[2 * n], dry_level, wet_level, taps[0][0][n], taps[1][0][n]);
        out[2 * n + 1] = mix(out[2 * n + 1], dry_level, wet_level, taps[0][1][n], taps[1][1][n]);
      }
    }
  }
}

}  // extern "C"
