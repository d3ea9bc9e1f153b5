// Damaged MIDI files and banks are named for what is wrong with them: by the diagnoses themselves,
// and through the decoder, whose errors carry the diagnosis where the library gives only a code.
#include "mediahost/diagnose.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mediahost/decoder.h"
#include "test_songs.h"

namespace {

using host_test::Bytes;
using namespace host_test;

// The tests below patch and cut this song at fixed byte positions. The header takes bytes 0 to 13,
// the first track chunk 14 to 36, and the second 37 to 56, which makes 57 bytes in all. Adding or
// changing an event here shifts those positions and the numbers in the expected messages.
Bytes good_song() {
  return midi_file(96, {track({program(0, 0, 0), note_on(0, 0, 60), note_off(96, 0, 60), end_of_track()}),
                        track({note_on(0, 1, 48), note_off(48, 1, 48), end_of_track()})});
}

// Takes the bytes by value, so each case damages its own copy and the good original stays intact
// for the next one.
Bytes changed(Bytes bytes, const std::function<void(Bytes&)>& change) {
  change(bytes);
  return bytes;
}

// What the decoder says when it opens (and plays) the song: its error's what(), or "" if it plays.
std::string decoder_says(const Bytes& song, mediahost::StreamKind kind) {
  // The bank is intact and is opened outside the try block, so a message returned from here can
  // only be about the song.
  mediahost::Decoder decoder(mediahost::Source::bytes(full_bank()), {.song_stream = kind});
  try {
    decoder.play(mediahost::Source::bytes(song), [](std::span<const uint8_t>) {});
  } catch (const mediahost::DecoderError& e) {
    return e.what();
  }
  return "";
}

TEST(Diagnose, DamagedMidiFilesAreNamedForTheirFault) {
  const Bytes good = good_song();
  // Each event has a one-byte delta time, since even 96 is below 128. The program change therefore
  // takes 3 bytes and the others 4 each, 15 in total.
  const size_t first_track_length = 3 + 4 + 4 + 4;  // program, note on, note off, end of track
  // 14 bytes of header, 8 of chunk header and 15 of events put the second track at byte 37, the
  // position the renamed-chunk message must give.
  const size_t second = 14 + 8 + first_track_length;
  // `says` need only be part of the diagnosis. In the last row, byte 21 is the low byte of the
  // first track's length: 5 bytes from byte 22 hold the program change and half of the note on
  // that starts at byte 25. The "text" row must stay second, because cases[1] is used after the
  // loop.
  const struct {
    const char* what;
    Bytes song;
    const char* says;
  } cases[] = {
      {"empty", {}, "the file is empty"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "not a Standard MIDI File (it does not start with \"MThd\")"},
      {"header cut", Bytes(good.begin(), good.begin() + 10), "the header is cut short: the file ends after 10 bytes"},
      {"SMPTE", changed(good, [](Bytes& b) { b[12] = 0xE7; }), "SMPTE timing (division 0xE760) is not supported"},
      {"division 0", changed(good, [](Bytes& b) { b[12] = b[13] = 0; }), "the division is 0 ticks per quarter note"},
      {"format 3", changed(good, [](Bytes& b) { b[9] = 3; }), "format 3 is not a Standard MIDI File format"},
      {"101 tracks", changed(good, [](Bytes& b) { b[11] = 101; }), "it has 101 tracks, more than the 100 supported"},
      {"format 0, 2 tracks", changed(good, [](Bytes& b) { b[9] = 0; }), "format 0 with 2 tracks"},
      {"3 tracks announced", changed(good, [](Bytes& b) { b[11] = 3; }),
       "track 3 of 3 is missing: the file ends at byte"},
      {"second chunk renamed", changed(good, [&](Bytes& b) { b[second + 1] = 'X'; }),
       "where track 2 of 2 should begin (byte 37) there is \"MXrk\", not \"MTrk\""},
      {"cut in the second track's header", Bytes(good.begin(), good.begin() + 40),
       "track 2 of 2's chunk header is cut short at byte 40"},
      {"cut after 50 bytes", Bytes(good.begin(), good.begin() + 50),
       "track 2 of 2 is cut short: its chunk holds 12 bytes from byte 45, the file ends at byte 50 (7 bytes missing)"},
      {"first track too short", changed(good, [](Bytes& b) { b[21] = 5; }),
       "track 1 of 2 ends in the middle of an event at byte 25"},
  };
  // The undamaged song has to pass both ways, or the failures below would prove nothing about the
  // damage.
  EXPECT_EQ(mediahost::diagnose_midi_file(good), "");
  EXPECT_EQ(decoder_says(good, mediahost::StreamKind::Memory), "");
  for (const auto& c : cases) {
    EXPECT_NE(mediahost::diagnose_midi_file(c.song).find(c.says), std::string::npos)
        << c.what << ": " << mediahost::diagnose_midi_file(c.song);
    for (const auto kind : {mediahost::StreamKind::Memory, mediahost::StreamKind::Callbacks}) {
      const std::string said = decoder_says(c.song, kind);
      if (said.empty()) continue;  // the library plays what it can of some damaged files
      // The decoder must give the whole diagnosis, prefixed with the name it uses for a source
      // held in memory.
      EXPECT_EQ(said, "<memory>: " + mediahost::diagnose_midi_file(c.song)) << c.what;
    }
  }
  // The ones the library refuses at once are diagnosed through the decoder, whatever the stream.
  EXPECT_EQ(decoder_says(cases[1].song, mediahost::StreamKind::Callbacks),
            "<memory>: not a Standard MIDI File (it does not start with \"MThd\")");
}

// The top byte is made unsigned before the shift, because shifting a promoted int by 24 could run
// into its sign bit. The caller must ensure that four bytes exist at `at`.
uint32_t le32_at(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Finds the first match at any byte position without walking the chunks. Writing the bound as i +
// 4 keeps inputs shorter than a tag from wrapping around. The size is returned when the tag is
// absent, and it is not a valid index.
size_t find_tag(const Bytes& b, const char* tag) {
  for (size_t i = 0; i + 4 <= b.size(); ++i)
    if (std::equal(tag, tag + 4, b.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  return b.size();
}

TEST(Diagnose, DamagedBanksAreNamedForTheirFault) {
  const Bytes good = full_bank();
  const size_t perc = find_tag(good, "PERC");
  const size_t mdat = find_tag(good, "mdat");
  Bytes sf2 = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 's', 'f', 'b', 'k'};
  // In the last row, 8 skips the mdat tag and length, 16 reaches the field, and 3 selects its
  // highest little-endian byte. Setting that to 0x7F makes the offset at least 0x7F000000, far
  // beyond the bank's end.
  const struct {
    const char* what;
    Bytes bank;
    const char* says;
  } cases[] = {
      {"empty", {}, "the file is empty"},
      {"text", Bytes{'h', 'i', '\n'}, "not a sound bank (no RIFF form of type \"MONO\")"},
      {"SoundFont", sf2, "a SoundFont 2 file, not a sound bank (convert it with 'mkbank import-sf2')"},
      {"cut short", Bytes(good.begin(), good.begin() + 600), "the sound bank is cut short: its RIFF form holds"},
      {"no header", changed(good, [&](Bytes& b) { b[mdat] = 'x'; }), "damaged: the bank has no header"},
      {"no PERC table", changed(good, [&](Bytes& b) { b[perc] = 'x'; }),
       "damaged index: its \"PERC\" table is missing"},
      {"list offset past the end", changed(good, [&](Bytes& b) { b[mdat + 8 + 16 + 3] = 0x7F; }),
       "damaged header: the wave list's offset"},
  };
  EXPECT_EQ(mediahost::diagnose_bank(good), "");
  ASSERT_LT(perc, good.size());
  // The RIFF length leaves out its own 8-byte header. With the good bank's length exact, the "cut
  // short" case fails because of the cut alone.
  ASSERT_EQ(le32_at(good, 4) + 8, good.size());
  for (const auto& c : cases) {
    EXPECT_NE(mediahost::diagnose_bank(c.bank).find(c.says), std::string::npos)
        << c.what << ": " << mediahost::diagnose_bank(c.bank);
    try {
      // Nothing is played: a damaged bank has to be refused on opening. ADD_FAILURE records an
      // acceptance without leaving the loop, so the remaining cases still run.
      mediahost::Decoder decoder(mediahost::Source::bytes(c.bank));
      ADD_FAILURE() << c.what << ": the decoder accepted the bank";
    } catch (const mediahost::DecoderError& e) {
      EXPECT_EQ(std::string(e.what()), "<memory>: " + mediahost::diagnose_bank(c.bank)) << c.what;
    }
  }
}

TEST(Diagnose, AnItemThatFailsToLoadIsNamed) {
  Bytes bank = full_bank();
  const size_t inst = find_tag(bank, "0   ");  // program 0's chunk: renamed, it cannot be found
  ASSERT_LT(inst, bank.size());
  bank[inst] = 'x';
  // Opening stands outside the try block and must succeed. The missing instrument comes to light
  // only when the song, whose first event selects program 0, is played.
  mediahost::Decoder decoder(mediahost::Source::bytes(bank));
  try {
    decoder.play(mediahost::Source::bytes(good_song()), [](std::span<const uint8_t>) {});
    FAIL() << "the song played without its instrument";
  } catch (const mediahost::DecoderError& e) {
    EXPECT_NE(std::string(e.what()).find("<memory>: instrument 0"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("fails to load: damaged or missing item"), std::string::npos) << e.what();
  }
}

}  // namespace
