// Standard MIDI Files for tests, assembled from readable pieces:
//
//   using namespace midi_test::smf;
//   auto song = file(1, 480, {track({on(0, 0, 60, 100), off(480, 0, 60), end_of_track(0)})});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace midi_test::smf {

using Bytes = std::vector<uint8_t>;

// A variable-length number.
Bytes varlen(uint32_t value);

// Events: a delta time followed by the event's bytes.
Bytes event(uint32_t delta, std::initializer_list<uint8_t> bytes);
Bytes on(uint32_t delta, uint8_t channel, uint8_t key, uint8_t velocity);
Bytes off(uint32_t delta, uint8_t channel, uint8_t key, uint8_t velocity = 0);
Bytes program(uint32_t delta, uint8_t channel, uint8_t number);
Bytes control(uint32_t delta, uint8_t channel, uint8_t controller, uint8_t value);
Bytes tempo(uint32_t delta, uint32_t microseconds_per_quarter);
Bytes meta(uint32_t delta, uint8_t type, const Bytes& data);
Bytes sysex(uint32_t delta, const Bytes& data);
Bytes end_of_track(uint32_t delta);

// Concatenates events into a track's data (no chunk header).
Bytes join(std::initializer_list<Bytes> parts);
// A "MTrk" chunk around the given events.
Bytes track(std::initializer_list<Bytes> events);
Bytes track_chunk(const Bytes& data);
// A whole file: "MThd" (length 6, or header_length with padding bytes) and the track chunks.
Bytes file(uint16_t format, uint16_t division, const std::vector<Bytes>& track_chunks,
           uint32_t header_length = 6, int32_t track_count_override = -1);

}  // namespace midi_test::smf
