// Diagnoses of damaged MIDI files and sound banks, read byte by byte the way the decoder reads them.
#include "mediahost/diagnose.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "smf_bytes.h"

namespace mediahost {
namespace {

using Bytes = std::span<const uint8_t>;

std::string num(uint64_t n) { return std::to_string(n); }

using smf::read_be;

uint32_t le32(Bytes d, size_t at) {
  // Does no bounds check, so the caller must know that four bytes exist at `at`. The top byte is
  // cast before its shift because 0x80 and above would not fit a signed int. Bytes 04 03 02 01
  // give 0x01020304.
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

bool tag_at(Bytes d, size_t at, const char* tag) { return at + 4 <= d.size() && std::memcmp(&d[at], tag, 4) == 0; }

// Four bytes as text for a message: printable characters as they are, others as \xNN.
std::string quoted(Bytes d, size_t at) {
  std::string text = "\"";
  for (size_t i = at; i < at + 4 && i < d.size(); ++i) {
    // The quote and the backslash are escaped too, so the text cannot be misread: the bytes 4D 54
    // 00 6B come out as "MT\x00k".
    if (d[i] >= 0x20 && d[i] < 0x7F && d[i] != '"' && d[i] != '\\') {
      text += static_cast<char>(d[i]);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", d[i]);
      text += hex;
    }
  }
  return text + "\"";
}

// Walks one track's events from `p` to `end`; the first fault, or empty.
std::string walk_track(Bytes d, size_t p, size_t end, const std::string& track) {
  uint8_t running = 0;
  const auto cut = [&](size_t at) {
    return track + " ends in the middle of an event at byte " + num(at) +
           " (its chunk length is too short, or the file is damaged)";
  };
  const auto varlen = [&](uint32_t& v) { return smf::read_varlen(d, p, end, v); };
  while (p < end) {
    // Remembers where the event starts, at its delta time, so that a message points there and not
    // at the byte where reading stopped.
    const size_t event = p;
    uint32_t delta = 0;
    // A delta time with nothing after it is a cut event too, hence the second test.
    if (!varlen(delta) || p >= end) return cut(event);
    uint8_t status = d[p];
    if (status & 0x80) {
      ++p;
    } else if (running == 0) {
      return track + ": a data byte (0x" + [&] {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", status);
        return std::string(hex);
      }() + ") at byte " + num(p) + " where an event's status byte is due";
    } else {
      // Running status: the byte at p is already the first data byte, so p stays put. After 90 3C
      // 40, the bytes 00 3C 00 are a delta of 0 and another 0x90 event with data 3C 00.
      status = running;
    }
    uint32_t length = 0;
    if (status == 0xFF) {
      if (p >= end) return cut(event);
      const uint8_t type = d[p++];
      // Comparing with end - p instead of adding to p keeps a huge length from wrapping past the
      // check.
      if (!varlen(length) || length > end - p) return cut(event);
      p += length;
      // End of track: what is left in the chunk is not looked at. A track that reaches its end
      // without this event is not reported either.
      if (type == 0x2F) return {};
    } else if (status == 0xF0 || status == 0xF7) {
      if (!varlen(length) || length > end - p) return cut(event);
      p += length;
    } else {
      // Only this branch sets the running status, so meta and system exclusive events leave it as
      // it was. Statuses 0xC0 to 0xDF carry one data byte, the others here two.
      running = status;
      const size_t data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      if (data > end - p) return cut(event);
      p += data;
    }
  }
  return {};
}

struct Chunk {
  size_t at = 0;    // the header's first byte
  size_t data = 0;  // the data's first byte
  uint64_t size = 0;
};

// The first chunk from `at` up to `end` whose id is `id` (and, for "RIFF" or "LIST", whose type is
// `type`), skipping whole chunks with no pad byte, as the decoder does.
std::optional<Chunk> find_chunk(Bytes d, size_t at, size_t end, const char* id, const char* type = nullptr) {
  // `end` must not exceed the size of d, since le32() does not check. The chunk returned may
  // itself run past `end`, so callers compare its size with the file before relying on its data.
  while (at + 8 <= end) {
    const Chunk c{at, at + 8, le32(d, at + 4)};
    if (tag_at(d, at, id) && (type == nullptr || tag_at(d, at + 8, type))) return c;
    at = static_cast<size_t>(c.data + c.size);
    if (c.data + c.size > end) break;
  }
  return std::nullopt;
}

}  // namespace

std::string diagnose_midi_file(Bytes d) {
  const size_t n = d.size();
  if (n == 0) return "the file is empty";
  if (!tag_at(d, 0, "MThd")) {
    if (tag_at(d, 0, "RIFF") && tag_at(d, 8, "RMID")) {
      return "a RIFF MIDI file (RMID), not a Standard MIDI File; extract its \"data\" chunk";
    }
    // A file of one to three bytes that match the start of "MThd" is called cut short, not a
    // foreign format.
    if (n < 4 && std::memcmp(d.data(), "MThd", n) == 0) return "the header is cut short after " + num(n) + " bytes";
    return "not a Standard MIDI File (it does not start with \"MThd\")";
  }
  // With 14 bytes present, the fixed reads up to the division at bytes 12 and 13 stay in bounds.
  if (n < 14) return "the header is cut short: the file ends after " + num(n) + " bytes, 14 are needed";
  const uint32_t header = read_be(d, 4, 4);
  if (header < 6) return "the header's length is " + num(header) + ", less than 6";
  const uint32_t format = read_be(d, 8, 2);
  // The count is taken as a signed 16-bit number, so 0x8000 and above turn negative and end at the
  // test for fewer than one track, not at the limit of 100.
  const auto tracks = static_cast<int16_t>(read_be(d, 10, 2));
  const uint32_t division = read_be(d, 12, 2);
  if (division & 0x8000) {
    return "SMPTE timing (division 0x" + [&] {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", division);
      return std::string(hex);
    }() + ") is not supported, only ticks per quarter note";
  }
  if (division == 0) return "the division is 0 ticks per quarter note";
  if (format > 2) return "format " + num(format) + " is not a Standard MIDI File format (0, 1 or 2)";
  if (tracks > 100) return "it has " + num(static_cast<uint32_t>(tracks)) + " tracks, more than the 100 supported";
  if (tracks < 1) return "the header announces no tracks";
  if (format == 0 && tracks != 1) return "format 0 with " + num(static_cast<uint32_t>(tracks)) + " tracks (format 0 holds one)";
  // A header longer than 6 bytes is allowed and its extra bytes are skipped; the usual length puts
  // the first track at byte 14. The 64-bit sums here and below cannot wrap on 32-bit lengths.
  uint64_t at = 8 + uint64_t{header};
  if (at > n) return "the header is cut short: its length is " + num(header) + ", the file ends at byte " + num(n);
  for (int t = 0; t < tracks; ++t) {
    const std::string track = "track " + num(static_cast<uint32_t>(t + 1)) + " of " + num(static_cast<uint32_t>(tracks));
    if (at + 8 > n) {
      return at >= n ? track + " is missing: the file ends at byte " + num(n)
                     : track + "'s chunk header is cut short at byte " + num(n);
    }
    if (!tag_at(d, at, "MTrk")) {
      return "where " + track + " should begin (byte " + num(at) + ") there is " + quoted(d, at) + ", not \"MTrk\"";
    }
    const uint64_t length = read_be(d, at + 4, 4);
    const uint64_t data = at + 8;
    // For example, with data from byte 22, a length of 100 and a file of 72 bytes, 22 + 100 - 72 =
    // 50 bytes are missing.
    if (data + length > n) {
      return track + " is cut short: its chunk holds " + num(length) + " bytes from byte " + num(data) +
             ", the file ends at byte " + num(n) + " (" + num(data + length - n) + " bytes missing)";
    }
    if (std::string why = walk_track(d, data, data + length, track); !why.empty()) return why;
    at = data + length;
  }
  return {};
}

// Checks only the bank's frame: the form, the header, the index tables and the list offsets. An
// empty result therefore does not vouch for the items, which failure() has inspected separately.
std::string diagnose_bank(Bytes d) {
  const size_t n = d.size();
  if (n == 0) return "the file is empty";
  if (tag_at(d, 0, "RIFF") && tag_at(d, 8, "sfbk")) {
    return "a SoundFont 2 file, not a sound bank (convert it with 'mkbank import-sf2')";
  }
  const std::optional<Chunk> form = find_chunk(d, 0, n, "RIFF", "MONO");
  if (!form) return "not a sound bank (no RIFF form of type \"MONO\")";
  if (form->data + form->size > n) {
    return "the sound bank is cut short: its RIFF form holds " + num(form->size) + " bytes from byte " +
           num(form->data) + ", the file ends at byte " + num(n) + " (" + num(form->data + form->size - n) +
           " bytes missing)";
  }
  const size_t form_end = static_cast<size_t>(form->data + form->size);
  // The 4 skipped bytes are the form's type, "MONO", which comes before its first chunk.
  const std::optional<Chunk> mdat = find_chunk(d, form->data + 4, form_end, "mdat");
  if (!mdat) return "damaged: the bank has no header (no \"mdat\" chunk)";
  if (mdat->data + 256 > n) return "damaged: the bank header is cut short (256 bytes are needed)";
  const std::optional<Chunk> index = find_chunk(d, mdat->at, form_end, "LIST", "INDX");
  if (!index) return "damaged: the bank has no index (no \"INDX\" list after the header)";
  size_t at = index->data + 4;
  // An index list that claims to run past the file is clamped, not reported, so the table searches
  // stay in bounds.
  const size_t index_end = static_cast<size_t>(std::min<uint64_t>(index->data + index->size, n));
  for (const char* table : {"INST", "PERC", "WAVE", "fmt "}) {
    const std::optional<Chunk> c = find_chunk(d, at, index_end, table);
    if (!c) {
      return std::string("damaged index: its \"") + table +
             "\" table is missing (the tables must come in the order INST, PERC, WAVE, fmt)";
    }
    if (c->data + c->size > n) return std::string("damaged index: its \"") + table + "\" table is cut short";
    // The next search starts from the table just found, which enforces the order. With INST, WAVE,
    // PERC, fmt, the search for WAVE begins at PERC and reports WAVE as missing.
    at = c->at;
  }
  const char* lists[] = {"instrument", "percussion", "wave", "format"};
  for (int i = 0; i < 4; ++i) {
    // The four offsets lie at bytes 8, 12, 16 and 20 of the header, within the 256 checked above.
    // Each must leave room for 8 bytes: offset 1000 in a file of 1004 bytes fails, as 1008 is past
    // the end.
    const uint32_t offset = le32(d, mdat->data + 8 + 4 * i);
    if (uint64_t{offset} + 8 > n) {
      return std::string("damaged header: the ") + lists[i] + " list's offset (" + num(offset) +
             ") lies past the end of the file (" + num(n) + " bytes)";
    }
  }
  return {};
}

}  // namespace mediahost
