// Small MIDI files and a sound bank for the host tests, built in code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "mediahost/bank_writer.h"
#include "mediahost/decoder.h"

namespace host_test {

using Bytes = std::vector<uint8_t>;

inline void put_varlen(Bytes& out, uint32_t value) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n-- > 0) out.push_back(static_cast<uint8_t>(groups[n] | (n != 0 ? 0x80 : 0)));
}

// One event: delta time, then its bytes.
inline Bytes ev(uint32_t delta, std::initializer_list<uint8_t> bytes) {
  Bytes out;
  put_varlen(out, delta);
  out.insert(out.end(), bytes);
  return out;
}
inline Bytes note_on(uint32_t delta, uint8_t channel, uint8_t key, uint8_t velocity = 100) {
  return ev(delta, {static_cast<uint8_t>(0x90 | channel), key, velocity});
}
inline Bytes note_off(uint32_t delta, uint8_t channel, uint8_t key) {
  return ev(delta, {static_cast<uint8_t>(0x80 | channel), key, 0});
}
inline Bytes program(uint32_t delta, uint8_t channel, uint8_t number) {
  return ev(delta, {static_cast<uint8_t>(0xC0 | channel), number});
}
inline Bytes end_of_track(uint32_t delta = 0) { return ev(delta, {0xFF, 0x2F, 0x00}); }

inline Bytes track(std::initializer_list<Bytes> events) {
  Bytes data;
  for (const Bytes& e : events) data.insert(data.end(), e.begin(), e.end());
  Bytes out = {'M', 'T', 'r', 'k'};
  const auto n = static_cast<uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline Bytes midi_file(uint16_t division, std::initializer_list<Bytes> tracks) {
  const auto count = static_cast<uint16_t>(tracks.size());
  Bytes out = {'M',
               'T',
               'h',
               'd',
               0,
               0,
               0,
               6,
               0,
               1,
               static_cast<uint8_t>(count >> 8),
               static_cast<uint8_t>(count),
               static_cast<uint8_t>(division >> 8),
               static_cast<uint8_t>(division)};
  for (const Bytes& t : tracks) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// About three seconds of music on three channels: program changes along the way on channel 0,
// a second instrument on channel 1, two drums on the percussion channel.
inline Bytes demo_song() {
  return midi_file(96, {track({program(0, 0, 0), note_on(0, 0, 60), note_off(96, 0, 60), note_on(0, 0, 64),
                               note_off(96, 0, 64), program(0, 0, 1), note_on(0, 0, 67), note_off(192, 0, 67),
                               program(0, 0, 0), note_on(0, 0, 72), note_off(192, 0, 72), end_of_track()}),
                        track({program(0, 1, 2), note_on(48, 1, 48), note_off(288, 1, 48), note_on(0, 1, 55),
                               note_off(192, 1, 55), end_of_track()}),
                        track({note_on(0, 9, 36), note_off(48, 9, 36), note_on(48, 9, 38),
                               note_off(48, 9, 38), note_on(48, 9, 36), note_off(48, 9, 36),
                               note_on(192, 9, 38), note_off(48, 9, 38), end_of_track()})});
}

// A sample of `n` signed 8-bit points: a triangle wave with a period of `period` points.
inline Bytes triangle(size_t n, uint32_t period, int amplitude = 100) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    const auto phase = static_cast<int>(i % period);
    const int half = static_cast<int>(period / 2);
    const int v = phase < half ? -amplitude + 2 * amplitude * phase / half
                               : amplitude - 2 * amplitude * (phase - half) / half;
    out[i] = static_cast<uint8_t>(static_cast<int8_t>(v));
  }
  return out;
}

// Every program and every percussion key, on four looped samples that they share: program p plays
// samples p % 4 (layer 0) and (p + 1) % 4 (layer 1), percussion key k plays sample k % 4.
inline mediahost::BankDescription full_bank_description(uint16_t bank_id = 2) {
  mediahost::BankDescription d;
  d.bankId = bank_id;
  for (uint32_t s = 0; s < 4; ++s) {
    d.samples.push_back({.number = s, .name = "tri" + std::to_string(s), .data = triangle(1200, 20 + 8 * s)});
  }
  for (uint32_t p = 0; p < 128; ++p) {
    mediahost::BankInstrument instrument{.program = p, .name = "program " + std::to_string(p)};
    const mediahost::BankRegion looped{.lowKey = 0,
                                       .interpolate = 1,
                                       .multiplyGain = 1,
                                       .level = 100,
                                       .loopStart = 200,
                                       .loopLength = 800,
                                       .envelope = {2, 40, 90, 20}};
    mediahost::BankRegion a = looped;
    a.sample = p % 4;
    mediahost::BankRegion b = looped;
    b.sample = (p + 1) % 4;
    b.level = 60;
    instrument.layers[0].push_back(a);
    instrument.layers[1].push_back(b);
    d.instruments.push_back(instrument);
  }
  for (uint32_t key = 35; key <= 81; ++key) {
    d.percussion.push_back(
        {.key = key, .name = "drum " + std::to_string(key), .rootKey = 60, .sample = key % 4});
  }
  return d;
}

inline Bytes full_bank(uint16_t bank_id = 2) {
  return mediahost::BankWriter(full_bank_description(bank_id)).build().bytes;
}

// The loudest 16-bit sample of the first `seconds` of `song` played on `bank` at the default
// settings (full master level, effects off), and how many samples sit at full scale.
struct Loudness {
  int peak = 0;
  uint64_t at_full_scale = 0;
};
inline Loudness loudness(mediahost::Source bank, mediahost::Source song, double seconds) {
  mediahost::Decoder decoder(std::move(bank));
  const uint64_t limit = static_cast<uint64_t>(seconds * decoder.options().sample_rate) * decoder.frame_bytes();
  Loudness out;
  uint64_t bytes = 0;
  decoder.open_song(std::move(song));
  while (!decoder.finished() && bytes < limit) {
    const std::span<const uint8_t> pcm = decoder.decode();
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
      const int v = static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8);
      out.peak = std::max(out.peak, std::abs(v));
      out.at_full_scale += v >= 32767 || v <= -32768;
    }
    bytes += pcm.size();
  }
  return out;
}

// Real songs of Debian's planetblupi-music-midi that play many loud voices at once: with a bank
// voiced without headroom they clip within their first minute.
inline constexpr const char* kDenseSongs[] = {"/usr/share/planetblupi/music/music009.mid",
                                              "/usr/share/planetblupi/music/music005.mid"};

// The first minute of each dense song on `bank` at default settings stays more than 1 dB below
// full scale.
inline void expect_dense_songs_below_full_scale(const mediahost::Source& bank) {
  for (const char* song : kDenseSongs) {
    if (!std::filesystem::exists(song)) GTEST_SKIP() << song << " is not installed (package planetblupi-music-midi)";
    const Loudness level = loudness(bank, mediahost::Source::file(song), 60);
    EXPECT_EQ(level.at_full_scale, 0u) << song;
    EXPECT_LT(level.peak, 29205) << song << ": less than 1 dB below full scale";
  }
}

}  // namespace host_test
