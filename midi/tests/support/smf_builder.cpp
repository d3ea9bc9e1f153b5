// Standard MIDI Files for tests.
#include "smf_builder.h"

namespace midi_test::smf {

namespace {

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Writes the most significant byte first. The shift has to be signed so that the loop can end at
// -8 after the byte at shift 0.
void append_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void append_be16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Builds the number from its last byte forwards, seven bits per byte, with the top bit set on all
// but the last. 480 leaves 0x60 and then 3, giving 83 60. Zero still yields one byte, because the
// low group is stored before the loop.
Bytes varlen(uint32_t value) {
  Bytes groups{static_cast<uint8_t>(value & 0x7F)};
  while (value >>= 7) groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
  return groups;
}

Bytes event(uint32_t delta, std::initializer_list<uint8_t> bytes) {
  Bytes out = varlen(delta);
  out.insert(out.end(), bytes);
  return out;
}

// The channel is ORed in unmasked, so it must be 0 to 15; a larger value would change the event
// kind.
Bytes on(uint32_t delta, uint8_t channel, uint8_t key, uint8_t velocity) {
  return event(delta, {static_cast<uint8_t>(0x90 | channel), key, velocity});
}

Bytes off(uint32_t delta, uint8_t channel, uint8_t key, uint8_t velocity) {
  return event(delta, {static_cast<uint8_t>(0x80 | channel), key, velocity});
}

Bytes program(uint32_t delta, uint8_t channel, uint8_t number) {
  return event(delta, {static_cast<uint8_t>(0xC0 | channel), number});
}

Bytes control(uint32_t delta, uint8_t channel, uint8_t controller, uint8_t value) {
  return event(delta, {static_cast<uint8_t>(0xB0 | channel), controller, value});
}

// The tempo is stored in 24 bits, so higher bits are dropped; 500000 becomes 07 A1 20.
Bytes tempo(uint32_t delta, uint32_t us) {
  return event(delta, {0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8),
                       static_cast<uint8_t>(us)});
}

Bytes meta(uint32_t delta, uint8_t type, const Bytes& data) {
  Bytes out = event(delta, {0xFF, type});
  append(out, varlen(static_cast<uint32_t>(data.size())));
  append(out, data);
  return out;
}

Bytes sysex(uint32_t delta, const Bytes& data) {
  Bytes out = event(delta, {0xF0});
  append(out, varlen(static_cast<uint32_t>(data.size())));
  append(out, data);
  return out;
}

Bytes end_of_track(uint32_t delta) { return event(delta, {0xFF, 0x2F, 0x00}); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// The stored length counts the data alone, without the eight bytes of tag and length.
Bytes track_chunk(const Bytes& data) {
  Bytes out{'M', 'T', 'r', 'k'};
  append_be32(out, static_cast<uint32_t>(data.size()));
  append(out, data);
  return out;
}

Bytes track(std::initializer_list<Bytes> events) { return track_chunk(join(events)); }

// The header length and an override of 0 or more are written as given, even when they disagree
// with what follows, so tests can build inconsistent files. A negative override means the real
// chunk count.
Bytes file(uint16_t format, uint16_t division, const std::vector<Bytes>& track_chunks, uint32_t header_length,
           int32_t track_count_override) {
  Bytes out{'M', 'T', 'h', 'd'};
  append_be32(out, header_length);
  append_be16(out, format);
  const auto count = track_count_override >= 0 ? static_cast<uint16_t>(track_count_override)
                                               : static_cast<uint16_t>(track_chunks.size());
  append_be16(out, count);
  append_be16(out, division);
  // Format, count and division already fill six bytes, so padding starts at 6; a length of 8 adds
  // two bytes.
  for (uint32_t i = 6; i < header_length; ++i) out.push_back(0xAA);
  for (const Bytes& t : track_chunks) append(out, t);
  return out;
}

}  // namespace midi_test::smf
