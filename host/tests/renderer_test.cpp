// The renderer's host pieces: event scripts read into event-mode events, the timeline that stays
// bounded and draws every panel, the voice census of a playing instance, and the tempo-map length
// of a MIDI file.
#include "mediahost/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediahost/event_script.h"
#include "mediahost/render_timeline.h"
#include "mediahost/voice_census.h"
#include "temp_file.h"
#include "test_songs.h"

namespace {

using mediahost::EventScript;
using mediahost::EventScriptError;
using mediahost::parse_event_script;

// Each event's tick field holds the gap from its own line to the next, not the time on its line.
// The last event has no following event line, so it takes its gap from the end line.
TEST(EventScript, TicksBecomeTheTimeAfterEachEventAndTheEndLineStopsTheLast) {
  const EventScript s = parse_event_script(
      "# comment\n\n0 0xC0 0 5\n0 0x90 0 60 100  # inline\n250 0x93 3 0x40 1\n1000 0x80 0 60 0\n1200 end\n",
      "t");
  // Asserted, not just expected, because the loop below indexes four events.
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.end_tick, 1200u);
  // The gaps between the script's times 0, 0, 250, 1000 and the end at 1200: 0 - 0, 250 - 0, 1000
  // - 250 and 1200 - 1000.
  const std::vector<uint32_t> ticks = {0, 250, 750, 200};
  // The script's 0x93 comes back as 0x90: the low nibble is taken off the status, and the channel
  // stands in its own field.
  const std::vector<uint8_t> status = {0xC0, 0x90, 0x90, 0x80};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.events[i].tick, ticks[i]) << i;
    EXPECT_EQ(s.events[i].status, status[i]) << i;
    EXPECT_EQ(s.events[i].reserved, 0u);
  }
  EXPECT_EQ(s.events[0].data1, 5);
  EXPECT_EQ(s.events[0].data2, 0);  // left out
  EXPECT_EQ(s.events[2].channel, 3);
  EXPECT_EQ(s.events[2].data1, 0x40);
}

TEST(EventScript, WithoutAnEndLineOneSecondRingsOutAfterTheLastEvent) {
  const EventScript s = parse_event_script("100 0x90 9 36 100\n", "t");
  EXPECT_EQ(s.end_tick, 100 + EventScript::kDefaultTail);
  // The one event sounds at tick 100 and the end falls kDefaultTail later, so its gap is the tail
  // alone; the 100 ticks before it are not part of this field.
  EXPECT_EQ(s.events[0].tick, EventScript::kDefaultTail);
}

TEST(EventScript, MistakesNameTheFileAndLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"0 0x90 0 60 100\n\n5 0x90 16 60 100\n", "t:3: channel 16 is out of range (0 to 15)"},
      {"10 0x90 0 60\n5 0x80 0 60\n", "t:2: tick 5 is earlier than the line before (10)"},
      {"0 0x70 0 60 1\n", "t:1: status 0x70 is not a channel message"},
      {"0 0xF0 0 60 1\n", "t:1: status 0xF0 is not a channel message"},
      {"0 0x91 2 60 1\n", "t:1: status 0x91 is for channel 1 but the line says channel 2"},
      {"0 0x90 0 128 1\n", "t:1: data1 128 is out of range (0 to 127)"},
      {"0 0x90 0 6x 1\n", "t:1: data1 '6x' is not a number"},
      {"0 0x90 0\n", "t:1: expected 'tick status channel data1 [data2]'"},
      {"0 0x90 0 60 1\n10 end\n20 0x80 0 60 0\n", "t:3: nothing may follow the 'end' line"},
      {"# only a comment\n", "t: the script holds no events"},
  };
  for (const auto& c : cases) {
    try {
      parse_event_script(c.text, "t");
      // A script that is wrongly accepted is recorded without leaving the test, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EventScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(RenderTimeline, StaysBoundedAndKeepsEveryFrameAndExtreme) {
  mediahost::RenderTimeline timeline(22050, 64);
  mediahost::VoiceCensus census{.active = 3, .pool = 64, .channel_mask = 0x0201};
  // More calls than there are buckets, and not a multiple of the limit, so the timeline has to
  // merge buckets and cannot end on an even fill.
  const uint64_t calls = 3 * mediahost::RenderTimeline::kMaxBuckets + 17;
  for (uint64_t i = 0; i < calls; ++i) {
    // A single call halfway through is loud, and a single call holds 40 voices. Merging must keep
    // the larger value of the two buckets: an average would lose both spikes.
    const float peak = i == calls / 2 ? 0.9f : 0.1f;
    census.active = i == 1000 ? 40 : 3;
    timeline.record(220, -peak, peak, census);
  }
  EXPECT_LE(timeline.buckets().size(), mediahost::RenderTimeline::kMaxBuckets);
  EXPECT_EQ(timeline.frames(), calls * 220);
  // The buckets are added up independently of frames(), so a call dropped or counted twice during
  // a merge shows as a difference between the two sums.
  uint64_t frames = 0;
  float high = 0;
  uint32_t voices = 0;
  for (const auto& b : timeline.buckets()) {
    frames += b.frames;
    high = std::max(high, b.high);
    voices = std::max(voices, b.voices);
    // Mask 0x0201 has bits 0 and 9 set. Bit 9 is the channel drawn as "10 drums" below, since the
    // labels count from 1.
    EXPECT_EQ(b.channels, 0x0201);
  }
  EXPECT_EQ(frames, timeline.frames());
  EXPECT_FLOAT_EQ(high, 0.9f);
  EXPECT_EQ(voices, 40u);
  const std::string svg = timeline.svg("a <song> & more");
  // The title is free text, such as a file name, so its markup characters must be escaped or the
  // SVG would not parse.
  EXPECT_NE(svg.find("<title>a &lt;song&gt; &amp; more</title>"), std::string::npos);
  EXPECT_NE(svg.find("voices in use"), std::string::npos);
  EXPECT_NE(svg.find("10 drums"), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

TEST(RenderTimeline, PcmRangeReadsSigned8And16BitSamples) {
  // Samples are little-endian: 0x00, 0x80 is 0x8000. Dividing by 32768 gives exactly -1.0 for the
  // lowest value, while 16383 gives 0.49997, hence the tolerance on the high side.
  const uint8_t pcm16[] = {0x00, 0x80, 0xFF, 0x3F};  // -32768, 16383
  float low = 0, high = 0;
  mediahost::RenderTimeline::pcm_range(pcm16, sizeof pcm16, 16, low, high);
  EXPECT_FLOAT_EQ(low, -1.0f);
  EXPECT_NEAR(high, 0.5f, 1e-4);
  const uint8_t pcm8[] = {0x40, 0xC0};  // 64, -64
  // low and high still hold -1.0 and 0.5 from the 16-bit call. Getting -0.5 back shows that
  // pcm_range replaces them and does not widen the range it is given.
  mediahost::RenderTimeline::pcm_range(pcm8, sizeof pcm8, 8, low, high);
  EXPECT_FLOAT_EQ(low, -0.5f);
  EXPECT_FLOAT_EQ(high, 0.5f);
}

TEST(VoiceCensus, CountsTheVoicesOfThePlayingChannels) {
  // A polyphony of 24 notes gives a pool of 48 voices, two for each note, which matches the two
  // layers a note of this bank can sound.
  mediahost::Decoder decoder(mediahost::Source::bytes(host_test::full_bank()), {.polyphony = 24});
  EXPECT_EQ(mediahost::voice_census(decoder.instance()).pool, 48u);
  EXPECT_EQ(mediahost::voice_census(decoder.instance()).active, 0u);
  decoder.start_events(EventScript::kDivision, EventScript::kTempo);
  // The rendered PCM is thrown away; the test looks only at the voices left playing in the
  // instance.
  const auto ignore = [](std::span<const uint8_t>) {};
  decoder.send(MidiEvent{0, 2, 0x90, 60, 100, 0}, ignore);  // two layers: two voices
  decoder.send(MidiEvent{10, 9, 0x90, 36, 100, 0}, ignore);
  const mediahost::VoiceCensus census = mediahost::voice_census(decoder.instance());
  EXPECT_EQ(census.active, 3u);
  EXPECT_EQ(census.channel_mask, (1u << 2) | (1u << 9));
  // A null instance is allowed and counts as no voices.
  EXPECT_EQ(mediahost::voice_census(nullptr).active, 0u);
}

TEST(MidiFileSeconds, FollowsTheTempoMapToTheLastEndOfTrack) {
  using namespace host_test;
  // 96 ticks a quarter: 192 ticks at the default 500000 (1 s), then a tempo of 250000 for 192
  // ticks (0.5 s) in the first track; the second track ends later, at tick 480 (another 0.25 s).
  const Bytes song = midi_file(96, {track({note_on(0, 0, 60), ev(192, {0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90}),
                                           note_off(192, 0, 60), end_of_track()}),
                                    track({note_on(0, 1, 48), note_off(480, 1, 48), end_of_track()})});
  // The tempo change stands in the first track but also governs the second. The first track ends
  // at tick 384 after 1.5 s; the remaining 96 ticks are one quarter at 250000 microseconds, which
  // makes 1.75 s.
  const auto seconds = mediahost::midi_file_seconds(song);
  ASSERT_TRUE(seconds.has_value());
  EXPECT_NEAR(*seconds, 1.75, 1e-9);
  EXPECT_FALSE(mediahost::midi_file_seconds(Bytes{'M', 'T', 'h', 'x'}).has_value());
}

// Renders `song` with the full test bank to raw 16-bit stereo PCM at 22050 Hz.
host_test::Bytes render_raw(const host_test::Bytes& song, uint32_t tail_ms) {
  const host_test::TempFile bank("tail-bank", host_test::full_bank()), input("tail-song", song), output("tail-out");
  // Raw output has no header, so the file's size is a direct measure of its length: 4 bytes for a
  // stereo frame of 16-bit samples.
  mediahost::RenderJob job{.bank = bank.path(), .input = input.path(), .output = output.string(), .raw = true};
  job.options.sample_rate = 22050;
  job.tail_ms = tail_ms;
  mediahost::render(job);
  return mediahost::read_file(output.path());
}

TEST(Renderer, SongRingsOutWithItsHeldNotesLetGoAndEndsOnSilence) {
  using namespace host_test;
  // A note still held when the song ends, one second in (96 ticks a quarter at 120 bpm).
  const Bytes song = midi_file(96, {track({program(0, 0, 0), note_on(0, 0, 60), end_of_track(192)})});
  // The tail is added by building a new song with a later end; the source song keeps its length of
  // 1 s, and a tail of 0 ms yields no new song at all.
  const auto longer = mediahost::song_with_tail(song, 10000);
  ASSERT_TRUE(longer.has_value());
  EXPECT_NEAR(*mediahost::midi_file_seconds(*longer), 11.0, 0.01);  // the end moved 10 s later
  EXPECT_EQ(mediahost::midi_file_seconds(song), 1.0);
  EXPECT_FALSE(mediahost::song_with_tail(song, 0).has_value());

  const Bytes cut = render_raw(song, 0), rung = render_raw(song, 10000);
  // This must hold before the comparisons below: std::equal walks rung for the length of cut, and
  // the later range starts at that offset.
  ASSERT_GT(rung.size(), cut.size());
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), rung.begin())) << "the ring-out starts with the cut rendering";
  const size_t second = 22050 * 4;
  // The full tail would add 10 s. Staying under 9 s shows that rendering stopped by itself once
  // the sound had died away.
  EXPECT_LT(rung.size(), cut.size() + 9 * second) << "the held note was let go and died away before the bound";
  // The last 4 bytes are one whole stereo frame.
  EXPECT_TRUE(std::all_of(rung.end() - 4, rung.end(), [](uint8_t b) { return b == 0; })) << "ends on silence";
  EXPECT_TRUE(std::any_of(rung.begin() + static_cast<std::ptrdiff_t>(cut.size()), rung.end(),
                          [](uint8_t b) { return b != 0; }))
      << "the note's release sounds after the cut";
}

// Without measuring (midirender --quiet, which shows no report), the output is the same, and the
// report's level and voices stay 0.
TEST(Renderer, WithoutMeasuringTheOutputIsTheSameAndTheReportHoldsNoLevel) {
  using namespace host_test;
  const Bytes song =
      midi_file(96, {track({program(0, 0, 0), note_on(0, 0, 60), note_off(96, 0, 60), end_of_track()})});
  const TempFile bank("measure-bank", full_bank()), input("measure-song", song);
  const auto render = [&](bool measure, mediahost::RenderReport& report) {
    const TempFile output("measure-out");
    mediahost::RenderJob job{
        .bank = bank.path(), .input = input.path(), .output = output.string(), .raw = true};
    job.tail_ms = 10000;
    job.measure = measure;
    report = mediahost::render(job);
    return mediahost::read_file(output.path());
  };
  mediahost::RenderReport measured, unmeasured;
  // The two calls may run in either order, so each one writes to its own report and its own output
  // file.
  EXPECT_EQ(render(true, measured), render(false, unmeasured));
  EXPECT_GT(measured.peak_sample, 0u);
  EXPECT_GT(measured.peak_voices, 0u);
  EXPECT_EQ(unmeasured.peak_sample, 0u);
  EXPECT_EQ(unmeasured.peak_voices, 0u);
  // The frame count does not depend on measuring, so the length of the music is known either way.
  EXPECT_EQ(unmeasured.frames, measured.frames);
}

// The square law takes each note-on's velocity and each volume and expression, wherever running
// status, meta events or system exclusive bytes stand around them, and nothing else; a note-on keeps
// a velocity of at least 1, so it stays a note-on.
TEST(Renderer, SquareLawTakesVelocitiesVolumesAndExpressionsOnly) {
  using namespace host_test;
  // The curve is v * v / 127, rounded to the nearest: 64 gives 4096 / 127 = 32.25, so 32, and 100
  // gives 78.74, so 79. For 1 the result would round to 0, so it is held at 1; 0 itself stays 0.
  EXPECT_EQ(mediahost::square_law(0), 0);
  EXPECT_EQ(mediahost::square_law(1), 1);
  EXPECT_EQ(mediahost::square_law(64), 32);
  EXPECT_EQ(mediahost::square_law(100), 79);
  EXPECT_EQ(mediahost::square_law(127), 127);
  // The four parameters are the values the curve may change. The other bytes are decoys: a pan of
  // 100, 0x90 inside system exclusive and text data, a pitch bend of 100, and a note-on of
  // velocity 0, which acts as a note-off and must stay 0. The expression and two of the notes
  // leave out their status byte.
  const auto song_with = [](uint8_t velocity, uint8_t running, uint8_t volume, uint8_t expression) {
    return midi_file(96, {track({ev(0, {0xB0, 7, volume}), ev(0, {0xB0, 10, 100}), ev(0, {11, expression}),
                                 ev(0, {0xF0, 0x03, 0x90, 0x40, 0xF7}), ev(0, {0xFF, 0x01, 0x02, 0x90, 100}),
                                 note_on(0, 0, 60, velocity), ev(10, {62, running}), ev(10, {60, 0}),
                                 ev(10, {0xE0, 0, 100}), note_off(10, 0, 62), end_of_track()})});
  };
  const auto curved = mediahost::song_with_square_law(song_with(100, 64, 90, 1));
  ASSERT_TRUE(curved.has_value());
  EXPECT_EQ(*curved, song_with(79, 32, 64, 1));
  EXPECT_FALSE(mediahost::song_with_square_law(Bytes{'M', 'T', 'h', 'd'}).has_value());
}

// midirender --velocity-curve square: a MIDI file and an event script both play as the same input
// with its values through the square law.
TEST(Renderer, SquareLawRendersAsTheCurvedInput) {
  using namespace host_test;
  const Bytes song = midi_file(96, {track({program(0, 0, 0), ev(0, {0xB0, 7, 90}), note_on(0, 0, 60, 70),
                                           note_off(96, 0, 60), end_of_track()})});
  const Bytes curved = *mediahost::song_with_square_law(song);
  // If the curve left the song as it was, the comparison of renderings below would pass without
  // proving anything.
  ASSERT_NE(curved, song);
  const TempFile bank("curve-bank", full_bank()), input("curve-song", song), expect("curve-expect", curved);
  const auto render = [&](const std::filesystem::path& path, bool events, bool square_law) {
    const TempFile output("curve-out");
    mediahost::RenderJob job{.bank = bank.path(), .input = path, .events = events, .output = output.string(),
                             .raw = true, .square_law = square_law};
    mediahost::render(job);
    return mediahost::read_file(output.path());
  };
  // Curving while rendering must give the same bytes as rendering a file curved beforehand.
  EXPECT_EQ(render(input.path(), false, true), render(expect.path(), false, false));
  const auto script = [](int volume, int velocity) {
    return "0 0xB0 0 7 " + std::to_string(volume) + "\n0 0x90 0 60 " + std::to_string(velocity) +
           "\n500 0x80 0 60 0\n1000 end\n";
  };
  const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // The second script holds the curved values worked out by hand: 90 gives 8100 / 127 = 63.8, so
  // 64, and 70 gives 4900 / 127 = 38.6, so 39.
  const TempFile plain("curve-script", text(script(90, 70))), squared("curve-squared", text(script(64, 39)));
  EXPECT_EQ(render(plain.path(), true, true), render(squared.path(), true, false));
}

TEST(Renderer, GainInDecibelsBecomesTheLinearLevel) {
  // The level is 127 * 10^(dB / 20), rounded: -20 dB gives 12.7, so 13. The border to silence lies
  // between -48 dB (0.506, so 1) and -48.1 dB (0.4998, so 0). Gains above 0 dB, empty text,
  // trailing letters and nan give no level.
  const struct {
    const char* gain;
    std::optional<uint32_t> level;
  } cases[] = {{"0", 127u},     {"-0", 127u},  {"-6", 64u},      {"-6.02", 64u}, {"-20", 13u},
               {"-42", 1u},     {"-48", 1u},   {"-48.1", 0u},    {"-inf", 0u},   {"0.1", std::nullopt},
               {"3", std::nullopt}, {"", std::nullopt}, {"-6dB", std::nullopt}, {"nan", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(mediahost::level_for_gain(c.gain), c.level) << c.gain;
}

TEST(Renderer, DefaultOutputAndSummary) {
  EXPECT_EQ(mediahost::default_output("dir/song.mid", false), "dir/song.wav");
  EXPECT_EQ(mediahost::default_output("dir/song", true), "dir/song.raw");
  EXPECT_EQ(mediahost::music_time(151.44), "2:31.4");
  mediahost::RenderJob job{.input = "song.mid", .output = "-"};
  // 441000 frames at 44100 Hz are 10 s of music; done in 0.5 s, that is 20 times real time.
  mediahost::RenderReport report{.frames = 441000,
                                 .sample_rate = 44100,
                                 .elapsed = 0.5,
                                 .peak_voices = 7,
                                 .voice_pool = 64,
                                 .instruments = 1,
                                 .percussion = 2};
  // The report's full_scale is left at its default here; 16384 reads as -6.0 dBFS against 32768.
  report.peak_sample = 16384;
  EXPECT_EQ(
      mediahost::summary_line(job, report),
      "song.mid: 0:10.0 of music rendered in 0.50 s (20x real time), peak 7 voices, peak level -6.0 dBFS (no "
      "sample clipped), 1 instrument and 2 drum sounds loaded -> standard output");
  report.peak_sample = 32768;
  report.clipped = 3;
  EXPECT_NE(mediahost::summary_line(job, report).find(", peak level 0.0 dBFS, 3 samples clipped, "), std::string::npos);
  // A peak of 0 has no finite level in decibels, so the line says "silent" instead. It also
  // reports no clipping, though clipped still holds 3 from the step above.
  report.peak_sample = 0;
  EXPECT_NE(mediahost::summary_line(job, report).find(", silent (no sample clipped), "), std::string::npos);
}

// Both rails count as clipped, 32767 as well as -32768, but -32767 does not. The peak is a
// magnitude, so -32768 gives 32768, one more than a signed 16-bit value can hold; in 8 bits the
// same goes for -128 and 128.
TEST(Renderer, LevelCountsFullScaleSamplesAsClipped) {
  const struct {
    uint32_t bits;
    std::vector<uint8_t> pcm;
    uint32_t peak, full_scale;
    uint64_t clipped;
  } cases[] = {
      {16, {0x00, 0x40, 0x00, 0xC0}, 16384, 32768, 0},        // 16384, -16384
      {16, {0xFF, 0x7F, 0x00, 0x80, 0x01, 0x80}, 32768, 32768, 2},  // 32767, -32768, -32767
      {8, {0x7F, 0x80, 0x81, 0x10}, 128, 128, 2},                   // 127, -128, -127, 16
      {8, {0x00, 0x00}, 0, 128, 0},
      // Longer chunks, odd lengths, the loudest and the rails in either half of a pair and last.
      {16, {0x10, 0x00, 0x00, 0x80, 0x20, 0x00, 0x30, 0x00, 0xFF, 0x7F}, 32768, 32768, 2},  // 16, -32768, 32, 48, 32767
      {16, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0xFF, 0x7F, 0x04, 0x00, 0x01, 0x80, 0x02, 0x80}, 32767, 32768, 1},
      {16, {0xF0, 0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0x00, 0x80}, 32768, 32768, 1},  // -16, -32, -1, -32768
      {16, {0x05, 0x00, 0x03, 0x00, 0x09, 0x00}, 9, 32768, 0},
      {16, {0xF9, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00}, 7, 32768, 0},  // -7 in the first half
  };
  for (const auto& c : cases) {
    mediahost::RenderReport report;
    mediahost::measure_level(c.pcm, c.bits, report);
    EXPECT_EQ(report.peak_sample, c.peak);
    EXPECT_EQ(report.full_scale, c.full_scale);
    EXPECT_EQ(report.clipped, c.clipped);
  }
  mediahost::RenderReport half{.peak_sample = 16384};
  // 20 * log10(16384 / 32768), half of full scale.
  EXPECT_NEAR(mediahost::peak_dbfs(half), -6.02, 0.01);
}

}  // namespace
