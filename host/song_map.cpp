// The host's look at a MIDI file's tracks: its length by the tempo map (for the progress bar), the
// copy of it that ends later, for a ring-out, and the copy whose velocities and volumes follow the
// square law.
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

// One event of a track as the file reader reads it: where its delta time starts, its tick, its
// status (running status resolved), and where its data start (for a meta event, after its type
// and length).
struct TrackEvent {
  size_t at = 0;
  uint64_t tick = 0;
  uint8_t status = 0;
  uint8_t meta = 0;  // a meta event's type
  size_t data = 0;
  uint32_t length = 0;  // a meta or system exclusive event's length
};

// Calls visit(event) for each event of the track data [p, stop) up to its end of track, or up to
// where it cannot be read on; returns the tick it reached.
template <typename Visit>
uint64_t walk_track(std::span<const uint8_t> d, size_t p, size_t stop, Visit visit) {
  uint64_t tick = 0;
  uint8_t running = 0;
  auto varlen = [&](uint32_t& v) { return smf::read_varlen(d, p, stop, v); };
  while (p < stop) {
    TrackEvent e{.at = p};
    uint32_t delta = 0;
    if (!varlen(delta)) break;
    tick += delta;
    e.tick = tick;
    if (p >= stop) break;
    e.status = d[p];
    if (e.status & 0x80) {
      ++p;
    } else {
      e.status = running;
    }
    if (e.status == 0xFF) {
      if (p >= stop) break;
      e.meta = d[p++];
      if (!varlen(e.length) || p + e.length > stop) break;
      e.data = p;
      visit(e);
      p += e.length;
      if (e.meta == 0x2F) break;
    } else if (e.status == 0xF0 || e.status == 0xF7) {
      if (!varlen(e.length)) break;
      e.data = p;
      p += e.length;
    } else if (e.status >= 0x80) {
      running = e.status;
      e.data = p;
      const size_t bytes = (e.status & 0xF0) == 0xC0 || (e.status & 0xF0) == 0xD0 ? 1 : 2;
      if (p + bytes <= stop) visit(e);
      p += bytes;
    } else {
      break;  // data byte without a running status
    }
  }
  return tick;
}

// Calls track(data, stop) for each track chunk's data, in order; false when the header or a
// track chunk cannot be found.
template <typename Track>
bool for_each_track(std::span<const uint8_t> d, Track track) {
  if (d.size() < 14 || std::memcmp(d.data(), "MThd", 4) != 0) return false;
  const uint32_t tracks = read_be(d, 10, 2);
  size_t at = 8 + static_cast<size_t>(read_be(d, 4, 4));
  for (uint32_t t = 0; t < tracks; ++t) {
    if (at + 8 > d.size() || std::memcmp(d.data() + at, "MTrk", 4) != 0) return false;
    const size_t stop = std::min(d.size(), at + 8 + static_cast<size_t>(read_be(d, at + 4, 4)));
    track(at, stop);
    at = stop;
  }
  return true;
}

std::optional<SongMap> scan_song(std::span<const uint8_t> d) {
  if (d.size() < 14 || std::memcmp(d.data(), "MThd", 4) != 0) return std::nullopt;
  SongMap song;
  song.format = read_be(d, 8, 2);
  song.division = read_be(d, 12, 2);
  if (song.division == 0 || (song.division & 0x8000) != 0) return std::nullopt;
  const bool read = for_each_track(d, [&](size_t chunk, size_t stop) {
    SongMap::Track track{.chunk = chunk, .data = chunk + 8, .stop = stop};
    track.end = walk_track(d, track.data, stop, [&](const TrackEvent& e) {
      if (e.status != 0xFF) return;
      if (e.meta == 0x51 && e.length == 3) song.tempos.emplace(e.tick, read_be(d, e.data, 3));
      if (e.meta == 0x2F) track.end_event = e.at;
    });
    song.end = std::max(song.end, track.end);
    song.tracks.push_back(track);
  });
  if (!read) return std::nullopt;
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

uint8_t square_law(uint8_t value) {
  if (value == 0) return 0;
  return static_cast<uint8_t>(std::max(1, (value * value + 63) / 127));
}

std::optional<Bytes> song_with_square_law(std::span<const uint8_t> d) {
  Bytes out(d.begin(), d.end());
  const bool read = for_each_track(d, [&](size_t chunk, size_t stop) {
    walk_track(d, chunk + 8, stop, [&](const TrackEvent& e) {
      // A channel message's data bytes lie inside the track (a meta event's may not).
      if (e.status >= 0xF0 || !takes_square_law(e.status & 0xF0, d[e.data])) return;
      const uint8_t value = d[e.data + 1];
      if (value < 0x80) out[e.data + 1] = square_law(value);
    });
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace mediahost
