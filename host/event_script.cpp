// The event-script reader: text lines into event-mode MidiEvents with relative ticks.
#include "mediahost/event_script.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace mediahost {
namespace {

// Turns the text of an event script into a list of MIDI events plus an end tick. The file reader
// loads the whole text and hands it to the parser, which takes it line by line, checks each field
// through the number helper and collects events under their absolute ticks. Only after the last
// line are those ticks turned into distances, because an event's distance depends on the one after
// it. The first bad line ends parsing with an exception that names the script and line, so no
// partial script is returned.
std::optional<uint64_t> parse_number(const std::string& word) {
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  size_t i = 0;
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < word.size(); ++i) {
    const char c = word[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + static_cast<uint64_t>(digit);
    // Checked after each digit, so value is at most 32 bits wide before the next multiplication
    // and the 64-bit arithmetic cannot wrap, however long the word is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

}  // namespace

EventScript parse_event_script(std::string_view text, const std::string& name) {
  struct Timed {
    uint32_t tick;
    MidiEvent event;
  };
  std::vector<Timed> timed;
  std::optional<uint32_t> end;
  uint32_t last_tick = 0;
  size_t line_number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string line(text.substr(start, stop - start));
    start = stop + 1;
    ++line_number;
    // Cutting at the hash before splitting makes a comment-only line count as blank, so such lines
    // may even follow 'end'.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) {
      if (stop == text.size()) break;
      continue;
    }
    const std::string where = name + ":" + std::to_string(line_number) + ": ";
    auto fail = [&](const std::string& what) { throw EventScriptError(where + what); };
    // Reads w[i] unchecked: callers must know that the field exists. Since fail always throws, v
    // holds a value when it is dereferenced.
    auto number = [&](size_t i, const char* field, uint64_t max) {
      const std::optional<uint64_t> v = parse_number(w[i]);
      if (!v) fail(std::string(field) + " '" + w[i] + "' is not a number (decimal or 0x hex)");
      if (*v > max)
        fail(std::string(field) + " " + w[i] + " is out of range (0 to " + std::to_string(max) + ")");
      return static_cast<uint32_t>(*v);
    };
    if (end) fail("nothing may follow the 'end' line");
    const uint32_t tick = number(0, "tick", 0xFFFFFFFFull);
    if (tick < last_tick) {
      fail("tick " + std::to_string(tick) + " is earlier than the line before (" + std::to_string(last_tick) +
           "); ticks must not decrease");
    }
    last_tick = tick;
    // The order check above has already covered this tick, so the end is never earlier than the
    // last event.
    if (w.size() == 2 && w[1] == "end") {
      end = tick;
      continue;
    }
    if (w.size() < 4 || w.size() > 5) {
      fail("expected 'tick status channel data1 [data2]' or 'tick end', found " + std::to_string(w.size()) +
           " fields");
    }
    uint32_t status = number(1, "status", 0xFF);
    const uint32_t channel = number(2, "channel", 15);
    if (status < 0x80 || status > 0xEF) {
      fail("status " + w[1] + " is not a channel message (0x80 to 0xE0, or a full status byte 0x80 to 0xEF)");
    }
    // A low nibble of 0 fits any channel, so 0x90 goes with channel 3; 0x93 also does, but 0x93
    // with channel 4 is rejected.
    if ((status & 0x0F) != 0 && (status & 0x0F) != channel) {
      fail("status " + w[1] + " is for channel " + std::to_string(status & 0x0F) +
           " but the line says channel " + std::to_string(channel));
    }
    status &= 0xF0;
    const uint32_t data1 = number(3, "data1", 127);
    const uint32_t data2 = w.size() == 5 ? number(4, "data2", 127) : 0;
    MidiEvent event{};
    event.channel = static_cast<uint8_t>(channel);
    event.status = static_cast<uint8_t>(status);
    event.data1 = static_cast<uint8_t>(data1);
    event.data2 = static_cast<uint8_t>(data2);
    timed.push_back({tick, event});
    if (stop == text.size()) break;
  }
  if (timed.empty()) throw EventScriptError(name + ": the script holds no events");
  EventScript script;
  const uint32_t last = timed.back().tick;
  // Adding in 64 bits keeps a late last tick from wrapping; the clamp below then leaves the end at
  // or after that tick.
  const uint64_t end_tick = end ? *end : uint64_t{last} + EventScript::kDefaultTail;
  script.end_tick = static_cast<uint32_t>(std::min<uint64_t>(end_tick, 0xFFFFFFFFull));
  for (size_t i = 0; i < timed.size(); ++i) {
    MidiEvent e = timed[i].event;
    // Each event carries the distance to its successor, the last one to the end: ticks 0 and 96
    // with end 120 give 96 and 24. Non-decreasing ticks keep the subtraction from wrapping.
    const uint32_t next = i + 1 < timed.size() ? timed[i + 1].tick : script.end_tick;
    e.tick = next - timed[i].tick;
    script.events.push_back(e);
  }
  return script;
}

EventScript read_event_script(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw EventScriptError(path.string() + ": cannot open the event script (" + std::strerror(errno) + ")");
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream alone: an empty file sets the fail state on text instead, and is then
  // reported by the parser as holding no events.
  if (in.bad())
    throw EventScriptError(path.string() + ": cannot read the event script (" + std::strerror(errno) + ")");
  return parse_event_script(text.str(), path.string());
}

}  // namespace mediahost
