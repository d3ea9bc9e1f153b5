// Event scripts: MIDI events as plain text, for rendering through the decoder's event mode.
//
// One event per line: `tick status channel data1 [data2]`
//   - tick: absolute time in milliseconds from the start; ticks never decrease;
//   - status: the message kind 0x80 (note off), 0x90 (note on), 0xA0 (key pressure),
//     0xB0 (controller), 0xC0 (program), 0xD0 (channel pressure), 0xE0 (pitch bend); a full
//     status byte (0x93) is accepted too when its low nibble equals `channel`;
//   - channel 0..15 (9 is percussion), data1 and data2 0..127; data2 may be left out (0).
// A line `tick end` (at most one, after every event) sets where the rendering stops; without it,
// it stops one second after the last event so that released notes ring out.
// Numbers are decimal or 0x hex; `#` starts a comment; blank lines are ignored.
//
//   mediahost::EventScript script = mediahost::read_event_script("tune.events");
//   decoder.start_events(mediahost::EventScript::kDivision, mediahost::EventScript::kTempo);
//   for (const MidiEvent& e : script.events) decoder.send(e, sink);
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "midi_decoder.h"

namespace mediahost {

// A script that cannot be used; what() names the file and line ("tune.events:7: ...").
class EventScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EventScript {
  // Event-mode timing that makes one tick one millisecond: 1000 ticks per quarter note at
  // 1,000,000 microseconds per quarter note.
  static constexpr uint32_t kDivision = 1000;
  static constexpr uint32_t kTempo = 1000000;
  static constexpr uint32_t kDefaultTail = 1000;  // milliseconds rendered after the last event

  // Ready for DecodeEvent_MIDI: status is the kind (upper nibble), tick is the time that passes
  // after the event (the last one's runs to end_tick).
  std::vector<MidiEvent> events;
  uint32_t end_tick = 0;  // milliseconds: the length of the rendering
};

// Parses script text; `name` is used in messages.
EventScript parse_event_script(std::string_view text, const std::string& name);
// Reads and parses a file; a file that cannot be read gives EventScriptError as well.
EventScript read_event_script(const std::filesystem::path& path);

}  // namespace mediahost
