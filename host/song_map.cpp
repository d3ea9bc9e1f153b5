// The host's look at a MIDI file's tracks: its length by the tempo map (for the progress bar) and
// the copy of it that ends later, for a ring-out.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "mediahost/renderer.h"
#include "smf_bytes.h"

namespace mediahost {

using smf::read_be;

namespace {

// What the host needs to know of a MIDI file's tracks: where each one's end-of-track event lies
// and at which tick, and the tempo map. Read as the file reader reads it; nothing when the header
// or a track chunk cannot be found.
struct SongMap {
  uint32_t format = 0, division = 0;
  std::map<uint64_t, uint32_t> tempos;  // tick -> microseconds per quarter note (first one wins)
  uint64_t end = 0;                     // the latest track end, in ticks
  struct Track {
    size_t chunk = 0, data = 0, stop = 0;  // the chunk header, its data, the data's end
    uint64_t end = 0;                      // tick of the end-of-track event (or the last event)
    size_t end_event = 0;                  // offset of that event's delta time; 0: no end-of-track
  };
  std::vector<Track> tracks;
};

std::optional<SongMap> scan_song(std::span<const uint8_t> d) {
  if (d.size() < 14 || std::memcmp(d.data(), "MThd", 4) != 0) return std::nullopt;
  SongMap song;
  const uint32_t header = read_be(d, 4, 4);
  const uint32_t tracks = read_be(d, 10, 2);
  song.format = read_be(d, 8, 2);
  song.division = read_be(d, 12, 2);
  if (song.division == 0 || (song.division & 0x8000) != 0) return std::nullopt;
  size_t at = 8 + static_cast<size_t>(header);
  for (uint32_t t = 0; t < tracks; ++t) {
    if (at + 8 > d.size() || std::memcmp(d.data() + at, "MTrk", 4) != 0) return std::nullopt;
    SongMap::Track track{.chunk = at, .data = at + 8};
    track.stop = std::min(d.size(), at + 8 + static_cast<size_t>(read_be(d, at + 4, 4)));
    const size_t stop = track.stop;
    size_t p = track.data;
    at = stop;
    uint64_t tick = 0;
    uint8_t running = 0;
    auto varlen = [&](uint32_t& v) { return smf::read_varlen(d, p, stop, v); };
    while (p < stop) {
      const size_t event = p;
      uint32_t delta = 0;
      if (!varlen(delta)) break;
      tick += delta;
      if (p >= stop) break;
      uint8_t status = d[p];
      if (status & 0x80) {
        ++p;
      } else {
        status = running;
      }
      if (status == 0xFF) {
        if (p >= stop) break;
        const uint8_t type = d[p++];
        uint32_t length = 0;
        if (!varlen(length) || p + length > stop) break;
        if (type == 0x51 && length == 3) song.tempos.emplace(tick, read_be(d, p, 3));
        p += length;
        if (type == 0x2F) {
          track.end_event = event;
          break;
        }
      } else if (status == 0xF0 || status == 0xF7) {
        uint32_t length = 0;
        if (!varlen(length)) break;
        p += length;
      } else if (status >= 0x80) {
        running = status;
        p += (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      } else {
        break;  // data byte without a running status
      }
    }
    track.end = tick;
    song.end = std::max(song.end, tick);
    song.tracks.push_back(track);
  }
  return song;
}

void put_be32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void put_varlen(Bytes& out, uint32_t v) {
  uint8_t bytes[4];
  int n = 0;
  do {
    bytes[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0 && n < 4);
  while (n-- > 0) out.push_back(static_cast<uint8_t>(bytes[n] | (n != 0 ? 0x80 : 0)));
}

}  // namespace

std::optional<double> midi_file_seconds(std::span<const uint8_t> d) {
  const std::optional<SongMap> song = scan_song(d);
  if (!song) return std::nullopt;
  const uint64_t end = song->end;
  const uint32_t division = song->division;
  const auto& tempos = song->tempos;
  double seconds = 0;
  uint64_t last = 0;
  uint32_t tempo = 500000;
  for (const auto& [tick, value] : tempos) {
    if (tick >= end) break;
    seconds += static_cast<double>(tick - last) * tempo / (1e6 * division);
    last = tick;
    tempo = value;
  }
  seconds += static_cast<double>(end - last) * tempo / (1e6 * division);
  return seconds;
}

std::optional<Bytes> song_with_tail(std::span<const uint8_t> d, uint32_t tail_ms) {
  const std::optional<SongMap> song = scan_song(d);
  if (!song || tail_ms == 0 || song->format == 2) return std::nullopt;  // format 2: songs one after another
  const SongMap::Track* last = nullptr;
  for (const SongMap::Track& t : song->tracks)
    if (t.end == song->end && t.end_event != 0 && last == nullptr) last = &t;
  if (last == nullptr) return std::nullopt;
  uint32_t tempo = 500000;
  for (const auto& [tick, value] : song->tempos)
    if (tick <= song->end) tempo = value;
  tempo = std::max<uint32_t>(tempo, 1);
  const uint64_t ticks = (uint64_t{tail_ms} * 1000 * song->division + tempo - 1) / tempo;
  size_t p = last->end_event;
  uint32_t delta = 0;
  smf::read_varlen(d, p, last->stop, delta);  // p: the end-of-track's status byte
  const uint64_t tail = std::min<uint64_t>(ticks, 0x0FFFFFFF);

  Bytes out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(last->end_event));
  put_varlen(out, delta);  // at the song's end: every pedal up and every note off, so held notes ring out
  for (uint8_t channel = 0; channel < 16; ++channel) {
    if (channel != 0) put_varlen(out, 0);
    out.insert(out.end(), {static_cast<uint8_t>(0xB0 | channel), 64, 0});
    put_varlen(out, 0);
    out.insert(out.end(), {static_cast<uint8_t>(0xB0 | channel), 123, 0});
  }
  put_varlen(out, static_cast<uint32_t>(tail));
  out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(p), d.end());
  const size_t growth = out.size() - d.size();
  put_be32(out, last->chunk + 4, static_cast<uint32_t>(last->stop - last->data + growth));
  return out;
}

}  // namespace mediahost
