// What the fuzz targets share: a reader that takes settings from the front of an input, heap
// callbacks, the small bank every program and drum plays from, and a bounded decode loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "mediahost/bank_writer.h"
#include "mediahost/streams.h"
#include "midi_decoder.h"

namespace fuzz {

// A check that holds for every input; a failure is reported like a crash.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Takes bytes from the front of an input; past its end every read yields zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u16() { return static_cast<uint32_t>(u8()) | static_cast<uint32_t>(u8()) << 8; }
  uint32_t u24() { return u16() | static_cast<uint32_t>(u8()) << 16; }
  uint32_t u32() { return u16() | u16() << 16; }
  bool empty() const { return pos_ >= size_; }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;  // never past size_
};

// A host with a modest memory: a damaged bank can ask for blocks of up to 4 GiB, which it refuses.
inline constexpr uint32_t kLargestBlock = 32u << 20;

inline int32_t heap_alloc(void** block, uint32_t size, MidiAllocRecord* record) {
  if (record) record->alreadyLoaded = 0;
  *block = size <= kLargestBlock ? std::calloc(1, size ? size : 1) : nullptr;
  return 0;
}
inline int32_t heap_free(void* block, MidiAllocRecord*) {
  std::free(block);
  return 0;
}

// Output settings from one byte: bit 0 channels, bit 1 bits, bit 2 rate, bits 3 and 4 the effects.
inline MidiDecoderParams params_from(uint8_t settings, uint32_t batches_per_call, int32_t polyphony) {
  MidiDecoderParams params{};
  params.channels = (settings & 1) ? 2 : 1;
  params.bitsPerSample = (settings & 2) ? 16 : 8;
  params.rateCode = (settings & 4) ? MIDI_RATE_44100 : MIDI_RATE_22050;
  params.batchesPerCall = batches_per_call;
  params.polyphony = polyphony;
  params.leftLevel = 127;
  params.rightLevel = 100;
  params.reverbOn = (settings & 8) ? 1 : 0;
  params.chorusOn = (settings & 16) ? 1 : 0;
  params.callbacks.alloc = heap_alloc;
  params.callbacks.free = heap_free;
  return params;
}

// Bytes one batch writes: a thousandth of a second of frames.
inline uint32_t batch_bytes(const MidiOutputInfo& out) {
  return out.sampleRate / 1000 * out.channels * out.bitsPerSample / 8;
}

// A bank stream of either kind over `bytes`; `source` serves the callback kind and must outlive it.
inline MidiStream bank_stream(std::span<const uint8_t> bytes, bool callbacks, mediahost::MemorySource& source,
                              MidiDecoderParams& params) {
  if (!callbacks) return mediahost::memory_stream(bytes);
  source = {bytes.data(), static_cast<uint32_t>(bytes.size())};
  params.callbacks.bankOps = mediahost::memory_source_ops();
  return mediahost::callback_stream(&source);
}

// FNV-1a over PCM, to compare two renderings of the same input.
inline uint64_t digest(uint64_t h, const void* data, uint32_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
inline constexpr uint64_t kDigestStart = 0xCBF29CE484222325ull;

inline std::vector<uint8_t> wave(uint32_t length, uint32_t period, bool decaying) {
  std::vector<uint8_t> data(length);
  uint32_t noise = 0x12345678u;
  for (uint32_t i = 0; i < length; ++i) {
    const int32_t phase = static_cast<int32_t>(i % period);
    int32_t v = phase < static_cast<int32_t>(period / 2) ? -100 + 400 * phase / static_cast<int32_t>(period)
                                                         : 300 - 400 * phase / static_cast<int32_t>(period);
    if (decaying) {
      noise = noise * 1664525u + 1013904223u;
      v = static_cast<int32_t>(noise >> 25) - 64;
      v = v * static_cast<int32_t>(length - i) / static_cast<int32_t>(length);
    }
    data[i] = static_cast<uint8_t>(static_cast<int8_t>(v));
  }
  return data;
}

// Every program and every drum key: looping and one-shot samples, both layers on some programs,
// and the region switches (interpolation, gain, tuning table, key offset) spread over programs.
inline mediahost::BankDescription fuzz_bank_description() {
  mediahost::BankDescription d;
  d.bankId = 3;
  d.samples.push_back({.number = 0, .name = "loop", .data = wave(256, 32, false)});
  d.samples.push_back({.number = 1, .name = "hit", .data = wave(400, 1, true)});
  d.samples.push_back({.number = 2, .name = "tiny", .data = wave(8, 4, false)});
  for (uint32_t p = 0; p < 128; ++p) {
    mediahost::BankInstrument instrument{.program = p, .name = "p" + std::to_string(p)};
    const mediahost::BankRegion low{.lowKey = 0,
                                    .interpolate = static_cast<uint16_t>(p & 1),
                                    .multiplyGain = static_cast<uint16_t>((p >> 1) & 1),
                                    .tuningTable = static_cast<uint16_t>(p % 7),
                                    .level = static_cast<uint8_t>(127 - p % 64),
                                    .loopStart = 32,
                                    .loopLength = 192,
                                    .loopFraction = p % 3 == 0 ? 128u : 0u,
                                    .envelope = {static_cast<uint16_t>(p % 5), 30, 80, static_cast<uint16_t>(p % 40)},
                                    .sample = 0,
                                    .keyOffset = static_cast<int8_t>(static_cast<int>(p % 25) - 12)};
    mediahost::BankRegion high = low;
    high.lowKey = 72;
    high.oneShot = 1;
    high.sample = 1;
    high.startOffset = p % 4 * 10;
    instrument.layers[0] = {low, high};
    if (p % 4 == 3) {
      mediahost::BankRegion second = low;
      second.sample = 2;
      second.loopStart = 0;
      second.loopLength = 8;
      instrument.layers[1] = {second};
    }
    d.instruments.push_back(instrument);
  }
  for (uint32_t key = 35; key <= 81; ++key) {
    d.percussion.push_back({.key = key,
                            .name = "k" + std::to_string(key),
                            .level = static_cast<uint8_t>(60 + key),
                            .pan = static_cast<uint8_t>(key * 5 % 128),
                            .rootKey = static_cast<uint8_t>(key % 3 == 0 ? 0 : key),
                            .sample = key % 3});
  }
  return d;
}

// The bank, built once.
inline const std::vector<uint8_t>& fuzz_bank() {
  static const std::vector<uint8_t> bytes = mediahost::BankWriter(fuzz_bank_description()).build().bytes;
  return bytes;
}

}  // namespace fuzz
