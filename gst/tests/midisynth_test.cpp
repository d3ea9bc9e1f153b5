// The midisynth element in real pipelines: whole files against midirender byte for byte in every
// output format, the event path of `midiparse` against the whole-file path, timestamps, queries,
// a flushing seek, damaged and empty input; and the reader of raw MIDI bytes.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>


namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Why `midiparse` cannot be used, empty when it can.
std::string midiparse_missing;

// GStreamer with the build tree's plugin, a registry of the tests' own (scanned in this process,
// as GStreamer's separate scanner cannot load a sanitized plugin) and, of the system's plugins,
// only the few the pipelines use: the process loads no other library.
class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_setenv("GST_PLUGIN_PATH", PLUGIN_DIR, TRUE);
    g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
    g_setenv("GST_REGISTRY", TEST_REGISTRY, TRUE);
    g_setenv("GST_REGISTRY_FORK", "no", TRUE);
    gst_init(nullptr, nullptr);
    for (const char* name : {"coreelements", "app", "midi"}) {
      const std::string file = std::string(SYSTEM_PLUGIN_DIR) + "/libgst" + name + ".so";
      GError* error = nullptr;
      if (GstPlugin* plugin = gst_plugin_load_file(file.c_str(), &error)) {
        gst_object_unref(plugin);
        continue;
      }
      const std::string why = file + ": " + (error != nullptr ? error->message : "cannot be loaded");
      g_clear_error(&error);
      if (std::string(name) != "midi") FAIL() << why;
      midiparse_missing = why + " (apt-get install gstreamer1.0-plugins-bad)";
    }
  }
  void TearDown() override { gst_deinit(); }
};
const auto* const gst_environment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

#define SKIP_WITHOUT_MIDIPARSE()                                       \
  do {                                                                 \
    if (!midiparse_missing.empty()) GTEST_SKIP() << midiparse_missing; \
  } while (0)

// ---- Songs built in code ---------------------------------------------------------------------

struct Timed {
  uint32_t tick;
  Bytes message;  // a channel message or a meta event (FF type length data)
};

void put_be(Bytes& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_varlen(Bytes& out, uint32_t value) {
  Bytes groups{static_cast<uint8_t>(value & 0x7F)};
  while ((value >>= 7) != 0) groups.push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
  out.insert(out.end(), groups.rbegin(), groups.rend());
}

// A format-0 Standard MIDI File: the messages in time order, the end of track at `end_tick`.
Bytes smf(uint16_t division, std::vector<Timed> events, uint32_t end_tick) {
  std::stable_sort(events.begin(), events.end(),
                   [](const Timed& a, const Timed& b) { return a.tick < b.tick; });
  Bytes track;
  uint32_t now = 0;
  for (const Timed& e : events) {
    put_varlen(track, e.tick - now);
    now = e.tick;
    track.insert(track.end(), e.message.begin(), e.message.end());
  }
  put_varlen(track, end_tick - now);
  track.insert(track.end(), {0xFF, 0x2F, 0x00});
  Bytes file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
  put_be(file, division, 2);
  file.insert(file.end(), {'M', 'T', 'r', 'k'});
  put_be(file, static_cast<uint32_t>(track.size()), 4);
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

// Sounds one after the other on a 10 ms grid (division 50 at the default tempo): melodic programs
// on three channels, a chord, a bend, a controller, drums. Note i starts at tick 30 * i + 20.
constexpr uint32_t kGridNotes = 8;
constexpr uint32_t kGridSpacing = 30, kGridFirst = 20, kGridEnd = 30 * kGridNotes + 60;
Bytes grid_song() {
  std::vector<Timed> e = {
      {0, {0xC0, 0}}, {0, {0xC1, 40}}, {0, {0xC2, 73}}, {5, {0xB1, 7, 100}}, {150, {0xE2, 0x00, 0x50}},
  };
  const uint8_t channel[kGridNotes] = {0, 1, 2, 9, 0, 1, 9, 2};
  const uint8_t key[kGridNotes] = {60, 67, 72, 36, 64, 55, 42, 79};
  for (uint32_t i = 0; i < kGridNotes; ++i) {
    const uint32_t at = kGridSpacing * i + kGridFirst;
    e.push_back({at, {static_cast<uint8_t>(0x90 | channel[i]), key[i], 100}});
    if (i == 4) e.push_back({at, {0x90, 67, 90}});  // a chord
    e.push_back({at + 12, {static_cast<uint8_t>(0x80 | channel[i]), key[i], 64}});
    if (i == 4) e.push_back({at + 12, {0x90, 67, 0}});  // note off as a note on of velocity 0
  }
  return smf(50, e, kGridEnd);
}

// ---- Files and programs ----------------------------------------------------------------------

fs::path temp_path(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = std::string(info->test_suite_name()) + "." + info->name();
  std::replace(test.begin(), test.end(), '/', '_');
  const fs::path dir = fs::path(::testing::TempDir()) / "midisynth_test" / test;
  fs::create_directories(dir);
  return dir / name;
}

fs::path write_file(const std::string& name, const Bytes& bytes) {
  const fs::path path = temp_path(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The midirender options that give plain file playback, which stops where the song's last end of
// track is: a midirender that renders a ring-out tail after the song by default has --no-tail.
const std::string& plain_playback_options() {
  static const std::string options = [] {
    std::string help;
    if (std::FILE* pipe = ::popen(MIDIRENDER " --help", "r")) {
      char chunk[4096];
      for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) help.append(chunk, n);
      ::pclose(pipe);
    }
    return help.find("--no-tail") != std::string::npos ? std::string(" --no-tail") : std::string();
  }();
  return options;
}

// midirender's headerless PCM (8-bit unsigned, 16-bit little-endian) of `song`.
Bytes midirender(const fs::path& song, const std::string& options) {
  const fs::path out = temp_path("midirender.raw");
  const std::string command = std::string(MIDIRENDER) + " -q --raw" + plain_playback_options() + " " +
                              options + " '" + song.string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_bytes(out);
}

// ---- Pipelines -------------------------------------------------------------------------------

struct Output {
  Bytes pcm;
  std::string caps;                // of the first buffer
  std::vector<GstClockTime> pts;   // of every buffer
  std::vector<GstClockTime> ends;  // pts + duration
  std::vector<uint64_t> offsets;   // first frame of every buffer
  std::vector<size_t> sizes;       // bytes of every buffer
  std::string error;               // the first error: its text, then its debug text
  std::string error_source;        // the name of the element that posted it
  std::string warning;
  bool eos = false;
};

void take_messages(GstBus* bus, Output& run) {
  while (GstMessage* m = gst_bus_pop_filtered(
             bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    const bool is_error = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
    if (is_error) {
      gst_message_parse_error(m, &error, &debug);
    } else {
      gst_message_parse_warning(m, &error, &debug);
    }
    std::string text = std::string(error->message) + " | " + (debug != nullptr ? debug : "");
    if (is_error && run.error.empty()) {
      run.error = text;
      run.error_source = GST_OBJECT_NAME(GST_MESSAGE_SRC(m));
    } else if (!is_error && run.warning.empty()) {
      run.warning = text;
    }
    g_error_free(error);
    g_free(debug);
    gst_message_unref(m);
  }
}

// Runs `description` (with an appsink named "out") to its end; `prepare` may act on the pipeline
// before it plays, `feed` while it plays (from this thread, before the samples are pulled).
Output run_pipeline(const std::string& description, const std::function<void(GstElement*)>& prepare = {},
                    const std::function<void(GstElement*)>& feed = {}) {
  Output run;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    ADD_FAILURE() << description << ": " << error->message;
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return run;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_object_set(sink, "sync", FALSE, nullptr);
  GstBus* bus = gst_element_get_bus(pipeline);
  if (prepare) prepare(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (feed) feed(pipeline);
  const gint64 deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND)) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (run.caps.empty()) {
        gchar* caps = gst_caps_to_string(gst_sample_get_caps(sample));
        run.caps = caps;
        g_free(caps);
      }
      run.pts.push_back(GST_BUFFER_PTS(buffer));
      run.ends.push_back(GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer));
      run.offsets.push_back(GST_BUFFER_OFFSET(buffer));
      run.sizes.push_back(gst_buffer_get_size(buffer));
      const size_t at = run.pcm.size();
      run.pcm.resize(at + gst_buffer_get_size(buffer));
      gst_buffer_extract(buffer, 0, run.pcm.data() + at, gst_buffer_get_size(buffer));
      gst_sample_unref(sample);
      continue;
    }
    if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
      run.eos = true;
      break;
    }
    take_messages(bus, run);
    if (!run.error.empty()) break;
  }
  take_messages(bus, run);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return run;
}

std::string file_pipeline(const fs::path& song, const std::string& synth = "midisynth name=synth",
                          const std::string& caps = "") {
  return "filesrc location=\"" + song.string() + "\" ! " + synth + (caps.empty() ? "" : " ! " + caps) +
         " ! appsink name=out";
}

std::string event_pipeline(const fs::path& song) {
  return "filesrc location=\"" + song.string() + "\" ! midiparse ! midisynth name=synth ! appsink name=out";
}

// Buffers follow one another without gaps, their offsets count frames, their timestamps are the
// offsets' times.
void expect_contiguous(const Output& run, uint32_t rate, uint32_t frame_bytes) {
  ASSERT_FALSE(run.pts.empty());
  uint64_t frame = run.offsets.front();
  for (size_t i = 0; i < run.pts.size(); ++i) {
    ASSERT_EQ(run.offsets[i], frame) << "buffer " << i;
    EXPECT_EQ(run.pts[i], gst_util_uint64_scale_int(frame, GST_SECOND, static_cast<gint>(rate)))
        << "buffer " << i;
    if (i > 0) {
      EXPECT_EQ(run.pts[i], run.ends[i - 1]) << "buffer " << i;
    }
    frame += run.sizes[i] / frame_bytes;
  }
  EXPECT_EQ(run.ends.back(), gst_util_uint64_scale_int(frame, GST_SECOND, static_cast<gint>(rate)));
}

int16_t sample16(const Bytes& pcm, size_t index) {
  return static_cast<int16_t>(pcm[2 * index] | pcm[2 * index + 1] << 8);
}

// The loudest 16-bit sample among frames [from, to) of stereo PCM.
int peak(const Bytes& pcm, uint64_t from, uint64_t to) {
  int high = 0;
  for (uint64_t f = from; f < to && 4 * f + 3 < pcm.size(); ++f) {
    high = std::max({high, std::abs(sample16(pcm, 2 * f)), std::abs(sample16(pcm, 2 * f + 1))});
  }
  return high;
}

// A peak that shows a note sounding: far above silence and rounding, below the default bank's
// quietest note these tests play (a piano's middle C at velocity 100 peaks near 700).
constexpr int kSounding = 300;

// ---- Whole files -----------------------------------------------------------------------------

struct Format {
  const char* caps;
  const char* midirender_options;
  uint32_t rate, frame_bytes;
};

class WholeFile : public ::testing::TestWithParam<Format> {};

TEST_P(WholeFile, PcmEqualsMidirenderInTheNegotiatedFormat) {
  const Format& f = GetParam();
  const fs::path song = write_file("grid.mid", grid_song());
  const Output run = run_pipeline(file_pipeline(song, "midisynth", f.caps));
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_TRUE(run.eos);
  GstCaps* got = gst_caps_from_string(run.caps.c_str());
  GstCaps* wanted = gst_caps_from_string(f.caps);
  EXPECT_TRUE(gst_caps_is_subset(got, wanted)) << run.caps;
  gst_caps_unref(got);
  gst_caps_unref(wanted);
  const Bytes expected = midirender(song, f.midirender_options);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(run.pcm.size(), expected.size());
  EXPECT_TRUE(run.pcm == expected);
  expect_contiguous(run, f.rate, f.frame_bytes);
  EXPECT_EQ(run.offsets.front(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WholeFile,
    ::testing::Values(
        Format{"audio/x-raw,format=S16LE,rate=44100,channels=2", "--rate 44100 --channels 2 --bits 16", 44100,
               4},
        Format{"audio/x-raw,format=S16LE,rate=44100,channels=1", "--rate 44100 --channels 1 --bits 16", 44100,
               2},
        Format{"audio/x-raw,format=S16LE,rate=22050,channels=2", "--rate 22050 --channels 2 --bits 16", 22050,
               4},
        Format{"audio/x-raw,format=S16LE,rate=22050,channels=1", "--rate 22050 --channels 1 --bits 16", 22050,
               2},
        Format{"audio/x-raw,format=U8,rate=44100,channels=2", "--rate 44100 --channels 2 --bits 8", 44100, 2},
        Format{"audio/x-raw,format=U8,rate=44100,channels=1", "--rate 44100 --channels 1 --bits 8", 44100, 1},
        Format{"audio/x-raw,format=U8,rate=22050,channels=2", "--rate 22050 --channels 2 --bits 8", 22050, 2},
        Format{"audio/x-raw,format=U8,rate=22050,channels=1", "--rate 22050 --channels 1 --bits 8", 22050, 1},
        // Downstream leaves every choice open: the library's own 16-bit stereo at 44100 Hz.
        Format{"audio/x-raw", "", 44100, 4}),
    [](const auto& info) {
      std::string name = info.param.caps;
      name = name.size() > 12 ? name.substr(12) : "Open";  // past "audio/x-raw,"
      for (const char* word : {"format=", "rate=", "channels="}) {
        if (const size_t at = name.find(word); at != std::string::npos) name.erase(at, std::strlen(word));
      }
      std::replace(name.begin(), name.end(), ',', '_');
      return name;
    });

TEST(WholeFile, PropertiesReachTheSynthesizerAsMidirenderOptionsDo) {
  const fs::path song = write_file("grid.mid", grid_song());
  const Output run = run_pipeline(
      file_pipeline(song, "midisynth bank=\"" DEFAULT_BANK
                          "\" reverb=true chorus=true polyphony=24 left-level=90 right-level=40"));
  ASSERT_TRUE(run.error.empty()) << run.error;
  const Bytes expected = midirender(
      song, "--bank '" DEFAULT_BANK "' --reverb --chorus --polyphony 24 --left-level 90 --right-level 40");
  EXPECT_TRUE(run.pcm == expected);
  EXPECT_FALSE(run.pcm == midirender(song, ""));  // the properties change the sound
}

TEST(WholeFile, ExampleSongEqualsMidirender) {
  const fs::path song = EXAMPLES_DIR "/band_groove.mid";
  const Output run = run_pipeline(file_pipeline(song));
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_TRUE(run.pcm == midirender(song, ""));
}

TEST(WholeFile, MissingBankIsAnErrorNamingTheFile) {
  const fs::path song = write_file("grid.mid", grid_song());
  const Output run = run_pipeline(file_pipeline(song, "midisynth name=synth bank=/nonexistent/none.bank"));
  EXPECT_EQ(run.error_source, "synth");
  EXPECT_NE(run.error.find("/nonexistent/none.bank"), std::string::npos) << run.error;
}

TEST(WholeFile, DamagedBankIsAnErrorSayingSo) {
  const fs::path song = write_file("grid.mid", grid_song());
  const fs::path bank = write_file("damaged.bank", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'N', 'O', 'P', 'E'});
  const Output run = run_pipeline(file_pipeline(song, "midisynth name=synth bank=\"" + bank.string() + "\""));
  EXPECT_EQ(run.error_source, "synth");
  EXPECT_NE(run.error.find("Cannot use the sound bank: the sound bank is damaged or unreadable"),
            std::string::npos)
      << run.error;
  EXPECT_NE(run.error.find("damaged.bank"), std::string::npos) << run.error;
}

struct Damaged {
  const char* name;
  Bytes bytes;
  const char* message;  // part of the error's text
  bool names_file;      // the error's details name the file
};

class DamagedFile : public ::testing::TestWithParam<Damaged> {};

TEST_P(DamagedFile, IsAnElementErrorWithAClearMessage) {
  const fs::path song = write_file("damaged.mid", GetParam().bytes);
  const Output run = run_pipeline(file_pipeline(song));
  EXPECT_EQ(run.error_source, "synth");
  EXPECT_NE(run.error.find(GetParam().message), std::string::npos) << run.error;
  if (GetParam().names_file) {
    EXPECT_NE(run.error.find("damaged.mid"), std::string::npos) << run.error;
  }
}

Bytes truncated_track() {
  Bytes song = grid_song();
  song.resize(song.size() - 20);  // the track chunk claims more bytes than there are
  return song;
}

Bytes without_end_of_track() {
  Bytes song = smf(96, {{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}}, 192);
  song.resize(song.size() - 4);  // the last delta and FF 2F 00: the track's bytes just stop
  return song;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedFile,
    ::testing::Values(Damaged{"Empty", {}, "The MIDI input is empty", false},
                      Damaged{"NotMidi", Bytes{'n', 'o', 't', ' ', 'M', 'I', 'D', 'I', '\n'},
                              "the MIDI file is damaged or unreadable", true},
                      Damaged{"TruncatedTrack", truncated_track(), "the MIDI file could not be read on",
                              true},
                      Damaged{"NoEndOfTrack", without_end_of_track(), "could not be read on", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct SeekCase {
  const char* name;
  GstClockTime start, stop;  // stop: GST_CLOCK_TIME_NONE for the end of the song
};

class Seek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(Seek, FlushingSeekRestartsAndSkipsToTheTargetFrame) {
  const SeekCase& c = GetParam();
  const fs::path song = write_file("grid.mid", grid_song());
  const Output whole = run_pipeline(file_pipeline(song));
  ASSERT_TRUE(whole.error.empty()) << whole.error;
  gint64 duration = -1, position = -1;
  bool seeked = false;
  const Output run = run_pipeline(file_pipeline(song), [&](GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration);
    const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    seeked = gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                              static_cast<gint64>(c.start),
                              GST_CLOCK_TIME_IS_VALID(c.stop) ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                              GST_CLOCK_TIME_IS_VALID(c.stop) ? static_cast<gint64>(c.stop) : -1);
    gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND);
    GstElement* synth = gst_bin_get_by_name(GST_BIN(pipeline), "synth");
    gst_element_query_position(synth, GST_FORMAT_TIME, &position);
    gst_object_unref(synth);
  });
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_TRUE(seeked);
  // The song lasts up to its end of track: kGridEnd ticks of 10 ms.
  EXPECT_EQ(duration, static_cast<gint64>(kGridEnd) * 10 * GST_MSECOND);
  EXPECT_GE(position, static_cast<gint64>(c.start));
  EXPECT_LE(position, static_cast<gint64>(c.start + 200 * GST_MSECOND));
  ASSERT_FALSE(run.pts.empty());
  // Output starts at the first whole frame at or after the target and stops before the frame at or
  // after the stop.
  const uint64_t first = gst_util_uint64_scale_ceil(c.start, 44100, GST_SECOND);
  const uint64_t end = GST_CLOCK_TIME_IS_VALID(c.stop) ? gst_util_uint64_scale_ceil(c.stop, 44100, GST_SECOND)
                                                       : whole.pcm.size() / 4;
  EXPECT_EQ(run.pts.front(), gst_util_uint64_scale(first, GST_SECOND, 44100));
  EXPECT_EQ(run.offsets.front(), first);
  ASSERT_GT(whole.pcm.size(), end * 4 - 1);
  EXPECT_EQ(run.pcm.size(), (end - first) * 4);
  EXPECT_TRUE(run.pcm == Bytes(whole.pcm.begin() + static_cast<ptrdiff_t>(first * 4),
                               whole.pcm.begin() + static_cast<ptrdiff_t>(end * 4)));
  expect_contiguous(run, 44100, 4);
  EXPECT_TRUE(run.eos);
}

INSTANTIATE_TEST_SUITE_P(Targets, Seek,
                         ::testing::Values(SeekCase{"ToTheEnd", GST_SECOND, GST_CLOCK_TIME_NONE},
                                           SeekCase{"BetweenFrames", 500 * GST_MSECOND + 7, 2 * GST_SECOND},
                                           SeekCase{"Start", 0, 1500 * GST_MSECOND}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Events ----------------------------------------------------------------------------------

struct EventSong {
  const char* name;
  std::function<fs::path()> song;
};

class EventPath : public ::testing::TestWithParam<EventSong> {};

// midiparse times events in nanoseconds; on a 10 ms grid they fall on whole frames, which the
// element turns into exactly the MIDI time the file path counts, so both paths give the same PCM.
TEST_P(EventPath, EqualsTheWholeFilePath) {
  SKIP_WITHOUT_MIDIPARSE();
  const fs::path song = GetParam().song();
  const Output file = run_pipeline(file_pipeline(song));
  const Output events = run_pipeline(event_pipeline(song));
  ASSERT_TRUE(file.error.empty()) << file.error;
  ASSERT_TRUE(events.error.empty()) << events.error;
  EXPECT_TRUE(events.eos);
  EXPECT_EQ(events.pcm.size(), file.pcm.size());
  EXPECT_TRUE(events.pcm == file.pcm);
  expect_contiguous(events, 44100, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Songs, EventPath,
    ::testing::Values(EventSong{"Grid", [] { return write_file("grid.mid", grid_song()); }},
                      EventSong{"SilenceOnly", [] { return write_file("silence.mid", smf(50, {}, 100)); }},
                      EventSong{"Example", [] { return fs::path(EXAMPLES_DIR "/bossa.mid"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventPath, PlaysEveryNote) {
  SKIP_WITHOUT_MIDIPARSE();
  const fs::path song = write_file("grid.mid", grid_song());
  const Output run = run_pipeline(event_pipeline(song));
  ASSERT_TRUE(run.error.empty()) << run.error;
  // A note sounds from the start of the batch (44 frames) in which its time falls.
  EXPECT_EQ(peak(run.pcm, 0, kGridFirst * 441 / 44 * 44), 0) << "sound before the first note";
  for (uint32_t i = 0; i < kGridNotes; ++i) {
    const uint64_t start = (kGridSpacing * i + kGridFirst) * 441;  // 441 frames per 10 ms tick
    EXPECT_GT(peak(run.pcm, start, start + 4410), kSounding) << "note " << i;
  }
}

TEST(EventPath, DurationComesFromUpstreamAndPositionFromTheOutput) {
  SKIP_WITHOUT_MIDIPARSE();
  const fs::path song = write_file("grid.mid", grid_song());
  gint64 duration = -1, position = -1;
  const Output run = run_pipeline(event_pipeline(song), [&](GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    GstElement* synth = gst_bin_get_by_name(GST_BIN(pipeline), "synth");
    gst_element_query_duration(synth, GST_FORMAT_TIME, &duration);
    gst_element_query_position(synth, GST_FORMAT_TIME, &position);
    gst_object_unref(synth);
  });
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(duration, static_cast<gint64>(kGridEnd) * 10 * GST_MSECOND);
  EXPECT_GT(position, 0);
  EXPECT_LE(position, static_cast<gint64>(kGridEnd) * 10 * GST_MSECOND);
}

// Raw MIDI bytes with their timestamps, pushed through appsrc into the element.
struct Pushed {
  GstClockTime pts;
  Bytes bytes;
};

Output play_events(const std::vector<Pushed>& pushed) {
  return run_pipeline(
      "appsrc name=in format=time caps=audio/x-midi-event ! midisynth name=synth ! appsink name=out", {},
      [&](GstElement* pipeline) {
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
        for (const Pushed& p : pushed) {
          GstBuffer* buffer = gst_buffer_new_memdup(p.bytes.data(), p.bytes.size());
          GST_BUFFER_PTS(buffer) = p.pts;
          gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
        }
        gst_app_src_end_of_stream(GST_APP_SRC(src));
        gst_object_unref(src);
      });
}

// Events from any source: raw messages with running status, real-time, system exclusive and
// system common bytes (whose data bytes are no damage) between them, timestamps off the 10 ms grid.
TEST(EventPath, TimestampsPlaceTheNotesAndOtherBytesArePassedOver) {
  const Output run = play_events({
      {0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xF1, 0x31, 0xF2, 0, 0, 0xF3, 5, 0xC0, 0}},
      {250 * GST_MSECOND, {0x90, 60, 100}},
      {300 * GST_MSECOND, {0xF9}},
      {500 * GST_MSECOND + 12345, {64, 100, 0xF8, 67, 100}},  // running status, a timing clock inside
      {700 * GST_MSECOND, {0x80, 60, 0, 64, 0, 67, 0}},
      {1000 * GST_MSECOND, {0xF9}},
  });
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_TRUE(run.warning.empty()) << run.warning;
  EXPECT_TRUE(run.eos);
  // The output runs to the last timestamp, less the part of a batch (44 frames) still owed.
  EXPECT_EQ(run.pcm.size() / 4, 44100u / 44 * 44);
  // A note sounds from the batch in which its time falls.
  const uint64_t first = 44100 / 4, second = 22050 + 44;  // 12345 ns is 0.54 frames: frame 22050
  EXPECT_EQ(peak(run.pcm, 0, first / 44 * 44), 0);
  EXPECT_GT(peak(run.pcm, first / 44 * 44, first / 44 * 44 + 44), 0);
  const int one_note = peak(run.pcm, first + 4410, 22050 / 44 * 44);
  const int three_notes = peak(run.pcm, second, second + 4410);
  EXPECT_GT(three_notes, one_note + one_note / 2) << "the running-status notes did not join";
  expect_contiguous(run, 44100, 4);
}

TEST(EventPath, DamagedEventsAreAWarningAndPlayGoesOn) {
  const Output run = play_events({
      {0, {60, 100, 0x90}},  // data with no status, then a message cut short by the next buffer's
      {100 * GST_MSECOND, {0x90, 60, 100}},
      {300 * GST_MSECOND, {0x90}},
  });
  EXPECT_TRUE(run.error.empty()) << run.error;
  EXPECT_NE(run.warning.find("Damaged MIDI events were passed over"), std::string::npos) << run.warning;
  EXPECT_TRUE(run.eos);
  EXPECT_GT(peak(run.pcm, 4410, 13230), kSounding);
}

TEST(EventPath, EndOfStreamWithoutEventsEndsCleanly) {
  const Output run = play_events({});
  EXPECT_TRUE(run.error.empty()) << run.error;
  EXPECT_TRUE(run.eos);
  EXPECT_TRUE(run.pcm.empty());
}

// Collects every buffer the harness's element has pushed so far.
Bytes pull_all(GstHarness* h) {
  Bytes pcm;
  while (GstBuffer* buffer = gst_harness_try_pull(h)) {
    const size_t at = pcm.size();
    pcm.resize(at + gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, pcm.data() + at, gst_buffer_get_size(buffer));
    gst_buffer_unref(buffer);
  }
  return pcm;
}

GstFlowReturn push_event_bytes(GstHarness* h, GstClockTime pts, const Bytes& bytes) {
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GST_BUFFER_PTS(buffer) = pts;
  return gst_harness_push(h, buffer);
}

TEST(EventPath, FlushingStartsAFreshSynthesizerWithNothingSounding) {
  GstHarness* h = gst_harness_new("midisynth");
  gst_harness_set_sink_caps_str(h, "audio/x-raw,format=S16LE,rate=44100,channels=2,layout=interleaved");
  gst_harness_set_src_caps_str(h, "audio/x-midi-event");
  ASSERT_EQ(push_event_bytes(h, 0, {0x90, 60, 100}), GST_FLOW_OK);  // held: no note off follows
  ASSERT_EQ(push_event_bytes(h, 100 * GST_MSECOND, {0xF9}), GST_FLOW_OK);
  const Bytes before = pull_all(h);
  ASSERT_EQ(before.size() / 4, 4400u);
  EXPECT_GT(peak(before, 2205, 4400), kSounding);

  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
  ASSERT_EQ(push_event_bytes(h, 100 * GST_MSECOND, {0xF9}), GST_FLOW_OK);
  const Bytes after = pull_all(h);
  ASSERT_EQ(after.size() / 4, 4400u);
  EXPECT_EQ(peak(after, 0, 4400), 0) << "the held note sounds on after the flush";
  gst_harness_teardown(h);
}

}  // namespace
