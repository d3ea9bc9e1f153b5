// Why a MIDI file or a sound bank was refused. The library answers a damaged input with one result
// code; these read the bytes themselves and name the first thing wrong, in words a user can act on.
//
//   if (const std::string why = mediahost::diagnose_midi_file(bytes); !why.empty())
//     std::cerr << "song.mid: " << why << '\n';   // "track 2 of 3 is cut short: ..."
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mediahost {

// The first fault of a Standard MIDI File as the decoder reads it: empty, not a Standard MIDI
// File, a header cut short or out of range (format, track count, SMPTE division), a track chunk
// missing, of another kind or cut short, an event running past its track's end. Empty when the
// file's structure is sound.
std::string diagnose_midi_file(std::span<const uint8_t> smf);

// The first fault of a sound bank's frame as the decoder reads it at creation: empty, not a bank
// (with a word for SoundFont 2 files), the file cut short, no bank header, no index or an index
// table missing or cut short, a list offset past the end. Empty when the frame is sound (an item
// can still fail to load: see inspect_bank in bank_info.h).
std::string diagnose_bank(std::span<const uint8_t> bank);

}  // namespace mediahost
