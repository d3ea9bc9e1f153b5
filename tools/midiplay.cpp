// midiplay: plays a MIDI file on the sound device, or plays live what other programs send (raw
// MIDI bytes on standard input or a FIFO, or an ALSA sequencer port). The work lives in
// mediahost (live.h, alsa_output.h); this file holds the command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mediahost/command_line.h"
#include "mediahost/decoder.h"
#include "mediahost/live.h"
#include "mediahost/output_file.h"
#include "mediahost/renderer.h"
#include "midi_decoder.h"
#include "built_in_bank.h"
#if MIDIPLAY_HAVE_ALSA
#include "mediahost/alsa_output.h"
#endif


namespace {

// The defaults and ranges in this text are typed by hand. Those for the period, the tail, the
// device and the port name come from Settings and from the parsing in main, and the exit statuses
// from usage_error, stopped_status and main, so a change there has to be repeated here.
constexpr const char* kHelp =
    "Usage: midiplay [options] SONG.mid\n"
    "       midiplay [options] --midi-in -|FIFO\n"
    "       midiplay [options] --seq [--port-name NAME] [--connect PORT]\n"
    "Plays a Standard MIDI File on the sound device, or plays live: renders in real time the MIDI\n"
    "that another program sends as raw bytes (standard input or a FIFO) or through an ALSA\n"
    "sequencer port (connect to it with aconnect). Live play ends when the input ends (after\n"
    "--tail-ms more) or on Ctrl-C.\n"
    "\n"
    "Output:\n"
    "  -D, --device NAME        ALSA playback device (default 'default')\n"
    "  --period-ms N            output period in milliseconds, 1 to 1000 (default 10); live\n"
    "                           latency is one batch (about 1 ms) plus one period\n"
    "  --output FILE.raw        write headerless PCM (16-bit signed little-endian or 8-bit\n"
    "                           unsigned) to a file instead of the device; live input is still\n"
    "                           paced in real time\n"
    "  --rate 22050|44100       sample rate in Hz (default 44100)\n"
    "  --channels 1|2           mono or stereo (default 2)\n"
    "  --bits 8|16              sample width (default 16)\n"
    "Synthesis:\n"
    "  --bank FILE              sound bank (default: the built-in default bank)\n"
    "  --polyphony N            notes at once, 24 to 64 (default 32)\n"
    "  --left-level N           master level of the left side, 0 to 127 (default 127)\n"
    "  --right-level N          master level of the right side, 0 to 127 (default 127)\n"
    "  --reverb                 switch the reverb on\n"
    "  --chorus                 switch the chorus on\n"
    "Live input:\n"
    "  --midi-in -|FIFO         raw MIDI bytes from standard input or a FIFO (running status,\n"
    "                           real-time bytes and system exclusive handled)\n"
    "  --seq                    create an ALSA sequencer port for other programs\n"
    "  --port-name NAME         the sequencer client and port name (default 'midiplay')\n"
    "  --connect PORT           connect a sequencer source to the port at start (e.g. 20:0)\n"
    "  --tail-ms N              milliseconds rendered after the input ends (default 1000)\n"
    "Reporting:\n"
    "  -q, --quiet              no progress line and no summary\n"
    "  -v, --verbose            also say which bank, device and period are used\n"
    "  -h, --help               show this help\n"
    "  --version                show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 bad usage, 130 stopped by Ctrl-C, 143 by SIGTERM.\n";

// Nothing in this file sets this back to false, so one signal ends the whole run. play_file polls
// it directly; live play and the ALSA device get its address, which is why it has to live as long
// as the program.
std::atomic<bool> g_stop{false};
// Holds the last signal that arrived, and 0 until then.
std::atomic<int> g_signal{0};

// Runs in signal context, so it does nothing beyond two atomic stores. The number goes in first:
// code that sees g_stop set can then rely on g_signal for the exit status.
void on_signal(int number) {
  g_signal.store(number);
  g_stop.store(true);
}

// Without SA_RESTART, so that a blocking open of a FIFO returns when the user gives up.
void install_signal_handlers() {
  // The empty braces zero sa_flags, and that is what leaves SA_RESTART out.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Follows the shell's rule of 128 plus the signal number: SIGTERM is 15 and gives 143, SIGINT is 2
// and gives 130. Anything but SIGTERM gives 130, so call this only once a stop is known.
int stopped_status() { return g_signal.load() == SIGTERM ? 143 : 130; }

int usage_error(const std::string& message) {
  std::cerr << "midiplay: " << message << "\nTry 'midiplay --help'.\n";
  return 2;
}

// Filled by main and read-only afterwards. An empty optional means the option was not given. Once
// main's checks have passed there is either one song in positional, or midi_in, or seq, and the
// play functions dereference these without testing again.
struct Settings {
  mediahost::DecoderOptions options{};
  std::optional<std::string> bank, output, midi_in, connect;
  std::string device = "default", port_name = "midiplay";
  uint32_t period_ms = 10, tail_ms = 1000;
  bool seq = false, quiet = false, verbose = false;
  std::vector<std::string> positional;
};

// A status line on a terminal, redrawn at most ten times a second.
class StatusLine {
 public:
  // With shown false, due() stays false, so callers that ask it first never draw, and clear() then
  // has nothing to erase.
  explicit StatusLine(bool shown) : enabled_(shown) {}
  // Whether a redraw is due; callers build the text only then.
  bool due() const {
    // The first call is due at once through drawn_, so the unset last_ is never compared. The
    // steady clock keeps the spacing right when the system time is changed.
    return enabled_ && (!drawn_ || std::chrono::steady_clock::now() - last_ >= std::chrono::milliseconds(100));
  }
  void show(const std::string& text) {
    last_ = std::chrono::steady_clock::now();
    drawn_ = true;
    // The carriage return goes back to the first column and the escape sequence erases the row, so
    // a shorter text leaves no remains of a longer one. No newline follows, which keeps the next
    // redraw on the same row.
    std::fputs(("\r\033[K" + text).c_str(), stderr);
    std::fflush(stderr);
  }
  void clear() {
    // Does nothing unless a line is on screen, so that redirected output gets no escape codes.
    // After clearing, due() is true again straight away.
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Takes seconds and gives one decimal: 0.01 becomes "10.0".
std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds * 1000);
  return text;
}

// The device or the file the PCM goes to.
struct Output {
  // open_output sets either this or device, never both. The methods below treat a missing device
  // as proof that file is set, so an Output that did not come from open_output must not be used.
  std::unique_ptr<mediahost::RawFileSink> file;
#if MIDIPLAY_HAVE_ALSA
  std::unique_ptr<mediahost::AlsaSink> device;
#endif
  // The Output keeps ownership; the reference is good only while it exists.
  mediahost::LiveSink& sink() {
#if MIDIPLAY_HAVE_ALSA
    if (device) return *device;
#endif
    return *file;
  }
  // A device is asked for its own period, while for a file the requested one is converted to
  // frames. The division drops the fraction: 10 ms at 44100 Hz is 441 frames, at 22050 Hz it is
  // 220 rather than 220.5.
  uint64_t period_frames(const Settings& s) const {
#if MIDIPLAY_HAVE_ALSA
    if (device) return device->period_frames();
#endif
    return uint64_t{s.period_ms} * s.options.sample_rate / 1000;
  }
  // After the last frame: the file is kept (renamed into place) even when stopped by a signal,
  // since live play ends that way; the device plays out what is queued unless stopped.
  void finish(bool stopped) {
    if (file) file->finish();
#if MIDIPLAY_HAVE_ALSA
    if (device) stopped ? device->drop() : device->drain();
#else
    (void)stopped;
#endif
  }
  // Dereferencing s.output is sound here because open_output creates the file only when that
  // option is set.
  std::string name(const Settings& s) const { return file ? *s.output : s.device; }
  // A file has no playback to fall behind, so it counts none.
  uint64_t underruns() const {
#if MIDIPLAY_HAVE_ALSA
    if (device) return device->underruns();
#endif
    return 0;
  }
};

// A file name takes precedence over the device, so --device has no effect together with --output.
// The device also receives the stop flag.
Output open_output(const Settings& s) {
  Output out;
  if (s.output) {
    out.file = std::make_unique<mediahost::RawFileSink>(*s.output, s.options.bits);
    return out;
  }
#if MIDIPLAY_HAVE_ALSA
  out.device = std::make_unique<mediahost::AlsaSink>(
      s.device, mediahost::AlsaFormat{s.options.sample_rate, s.options.channels, s.options.bits, s.period_ms},
      &g_stop);
  return out;
#else
  // main catches this and exits with status 1.
  throw std::runtime_error(s.device + ": this midiplay was built without ALSA; write to a file with --output");
#endif
}

// Decodes a piece, writes it and repeats until the song is over or a signal arrives. The decoder
// comes with its bank already chosen by main, and s.positional must hold the song.
int play_file(const Settings& s, mediahost::Decoder& decoder) {
  const std::string song = s.positional[0];
  const mediahost::Source source = mediahost::Source::file(song);
  // Without a value the status line shows the elapsed time alone, with no total after it.
  const std::optional<double> length = mediahost::midi_file_seconds(*source.bytes());
  // The song is opened before the output, so an exception here leaves no device or output file
  // opened.
  decoder.open_song(source);
  Output out = open_output(s);
  const uint32_t rate = s.options.sample_rate;
  StatusLine status(!s.quiet && isatty(STDERR_FILENO));
  uint64_t frames = 0;
  // The flag is looked at once per piece, so a stop takes effect after the current write has
  // returned.
  while (!decoder.finished() && !g_stop.load()) {
    const std::span<const uint8_t> pcm = decoder.decode();
    out.sink().write(pcm);
    // Bytes are turned into frames: with 4-byte frames, 1764 bytes count as 441.
    frames += pcm.size() / decoder.frame_bytes();
    if (status.due()) {
      status.show("Playing " + song + "  " + mediahost::music_time(static_cast<double>(frames) / rate) +
                  (length ? " / " + mediahost::music_time(*length) : std::string()));
    }
  }
  decoder.close_song();
  // Read once, so that the way the output is finished, the summary and the exit status agree even
  // if a signal arrives in between.
  const bool stopped = g_stop.load();
  out.finish(stopped);
  // Cleared only after finish, so the last time shown stays up while the device plays out its
  // queue, and the summary then starts on an empty row.
  status.clear();
  if (!s.quiet) {
    std::cerr << song << ": " << mediahost::music_time(static_cast<double>(frames) / rate)
              << (stopped ? " played, stopped -> " : " played -> ") << out.name(s) << '\n';
  }
  return stopped ? stopped_status() : 0;
}

// Sets up one input that feeds the queue, then lets mediahost::play_live turn the queued events
// into sound until the input ends or a signal arrives. Needs s.seq or s.midi_in to be set.
int play_live(const Settings& s, mediahost::Decoder& decoder) {
  // The clock and the queue are declared before the inputs that are handed them, so they are
  // destroyed after them. Input and player share one clock, which puts arrival and output times on
  // the same scale.
  mediahost::SteadyClock clock;
  mediahost::EventQueue queue;
  std::unique_ptr<mediahost::RawMidiInput> raw;
  // Stays -1 with --seq, which skips the close further down.
  int fd = -1;
  std::string source;
#if MIDIPLAY_HAVE_ALSA
  std::unique_ptr<mediahost::AlsaSeqInput> seq;
#endif
  if (s.seq) {
#if MIDIPLAY_HAVE_ALSA
    seq = std::make_unique<mediahost::AlsaSeqInput>(s.port_name, queue, clock);
    if (s.connect) seq->connect_from(*s.connect);
    source = "sequencer port " + seq->address();
    if (!s.quiet) std::cerr << "midiplay: listening on sequencer port " << seq->address() << " (" << s.port_name << ")\n";
#else
    throw std::runtime_error("ALSA sequencer: this midiplay was built without ALSA");
#endif
  } else {
    source = *s.midi_in == "-" ? std::string("standard input") : *s.midi_in;
    if (*s.midi_in == "-") {
      fd = STDIN_FILENO;
    } else {
      // Waits for a writer to open a FIFO; a signal ends the wait.
      fd = ::open(s.midi_in->c_str(), O_RDONLY | O_CLOEXEC);
      // An interrupted open counts as a stop only if our handler has set the flag; any other
      // failure is reported as an error by the next line. Nothing has been opened yet, so there is
      // nothing to finish.
      if (fd < 0 && errno == EINTR && g_stop.load()) return stopped_status();
      if (fd < 0) throw std::runtime_error(*s.midi_in + ": cannot open the MIDI input (" + std::strerror(errno) + ")");
    }
    raw = std::make_unique<mediahost::RawMidiInput>(fd, queue, clock);
  }
  // Opened after the input, so waiting for a FIFO's writer neither occupies the device nor starts
  // an output file.
  Output out = open_output(s);

  mediahost::LiveOptions options;
  // The lead is one output period, 441 frames for a file at the defaults.
  options.lead_frames = out.period_frames(s);
  // The default of 1000 ms at 44100 Hz gives 44100 frames.
  options.tail_frames = uint64_t{s.tail_ms} * s.options.sample_rate / 1000;
  options.stop = &g_stop;
  if (s.verbose) {
    std::cerr << "midiplay: live from " << source << " to " << out.name(s) << ", "
              << milliseconds(static_cast<double>(options.lead_frames) / s.options.sample_rate)
              << " ms period\n";
  }
  StatusLine status(!s.quiet && isatty(STDERR_FILENO));
  const uint32_t rate = s.options.sample_rate;
  // The callback borrows local variables by reference, which holds because it is needed only for
  // the length of this call.
  const mediahost::LiveReport report =
      mediahost::play_live(decoder, queue, out.sink(), clock, options, [&](uint64_t frames) {
        if (status.due()) {
          status.show("Live from " + source + "  " + mediahost::music_time(static_cast<double>(frames) / rate));
        }
      });
  // The error text is copied out before the reset below destroys the object that holds it. With
  // --seq there is no raw input and the text stays empty.
  const std::string input_error = raw ? raw->error() : std::string();
  // The input goes before its descriptor is closed, so it cannot be left holding a closed one.
  raw.reset();
  // Leaves out both -1, where nothing was opened, and standard input, which this function did not
  // open.
  if (fd > STDIN_FILENO) ::close(fd);
  status.clear();
  // A failed input fails the play: an output file is not kept.
  if (!input_error.empty()) throw std::runtime_error(source + ": cannot read the MIDI input (" + input_error + ")");
  // Takes the report's word rather than g_stop, so a signal arriving after the play has ended does
  // not turn a complete run into a stopped one.
  out.finish(report.stopped);
  if (!s.quiet) {
    std::cerr << source << ": " << report.events << " events, "
              << mediahost::music_time(static_cast<double>(report.frames) / rate) << " played"
              << (report.stopped ? ", stopped" : "") << " -> " << out.name(s);
    // Without events there is no latency to give.
    if (report.events != 0) {
      std::cerr << "; latency from arrival to first output frame " << milliseconds(report.latency_min) << " / "
                << milliseconds(report.latency_mean) << " / " << milliseconds(report.latency_max)
                << " ms (min / mean / max)";
    }
    // Adds the player's own count to the device's; the clause appears only when the sum is not 0.
    if (const uint64_t underruns = report.underruns + out.underruns(); underruns != 0) {
      std::cerr << "; " << underruns << " underrun(s): the player fell behind";
    }
    std::cerr << '\n';
  }
  return report.stopped ? stopped_status() : 0;
}

}  // namespace

// Works in stages: parse the options, reject combinations that make no sense, choose the bank,
// install the signal handlers, then build the decoder and play. Mistakes on the command line
// return 2, and failures after that return 1.
int main(int argc, char** argv) {
  Settings s;
  s.options.bank_stream = mediahost::StreamKind::Memory;
  s.options.song_stream = mediahost::StreamKind::Memory;
  mediahost::CommandLine args(argc, argv);
  try {
    while (args.next()) {
      if (args.is("-h", "--help")) {
        // Options that take no value call flag(), the others value() or number(). A
        // std::invalid_argument from any of them ends up as a usage error below.
        args.flag();
        std::cout << kHelp;
        // Returns in the middle of parsing, so later arguments are not looked at: '--help --bogus'
        // succeeds, while '--bogus --help' is a usage error.
        return 0;
      } else if (args.is("--version")) {
        args.flag();
        const MidiVersionInfo* v = _codecGetLibVersion_Midi();
        std::cout << "midiplay (mediastack) " << TOOL_VERSION << ", library " << v->libraryName << ' '
                  << v->versionText << (MIDIPLAY_HAVE_ALSA ? ", ALSA" : ", without ALSA") << '\n';
        return 0;
      } else if (mediahost::read_synthesis_option(args, s.options)) {
        // --rate, --channels, --bits, --polyphony, the levels and the effects
      } else if (args.is("--bank")) {
        s.bank = args.value();
      } else if (args.is("-D", "--device")) {
        s.device = args.value();
      } else if (args.is("--period-ms")) {
        s.period_ms = args.number(1, 1000, "a number of milliseconds from 1 to 1000");
      } else if (args.is("--output")) {
        s.output = args.value();
      } else if (args.is("--midi-in")) {
        s.midi_in = args.value();
      } else if (args.is("--seq")) {
        args.flag();
        s.seq = true;
      } else if (args.is("--port-name")) {
        s.port_name = args.value();
      } else if (args.is("--connect")) {
        s.connect = args.value();
      } else if (args.is("--tail-ms")) {
        s.tail_ms = args.number(0, 60000, "a number of milliseconds from 0 to 60000");
      } else if (args.is("-q", "--quiet")) {
        args.flag();
        s.quiet = true;
      } else if (args.is("-v", "--verbose")) {
        args.flag();
        s.verbose = true;
      } else {
        return usage_error("unknown option '" + args.option() + "'");
      }
    }
  } catch (const std::invalid_argument& e) {
    return usage_error(e.what());
  }
  s.positional = args.positional();

  const bool live = s.midi_in || s.seq;
  // With this ruled out, play_live can take a missing --seq to mean that --midi-in was given.
  if (s.midi_in && s.seq) return usage_error("give either --midi-in or --seq, not both");
  if (live && !s.positional.empty()) return usage_error("live play takes no SONG.mid");
  if (!live && s.positional.empty()) return usage_error("no input: give SONG.mid, --midi-in or --seq");
  if (!live && s.positional.size() > 1) return usage_error("too many arguments: give one SONG.mid");
  // Indexing is fine here because the missing song was rejected two checks earlier.
  if (!live && s.positional[0] == "-") return usage_error("the song must be a file, not '-'");
  if ((s.connect || s.port_name != "midiplay") && !s.seq) return usage_error("--port-name and --connect need --seq");
  if (s.output && *s.output == "-") return usage_error("--output needs a file name");

  mediahost::FoundBank bank;
  try {
    // An empty s.bank leaves the choice to the built-in places. A bank that cannot be found is a
    // failure, status 1, not bad usage.
    bank = mediahost::choose_bank(s.bank, built_in_bank_places());
  } catch (const std::runtime_error& e) {
    std::cerr << "midiplay: " << e.what() << '\n';
    return 1;
  }
  if (s.verbose) {
    std::cerr << "midiplay: bank " << bank.path.string() << " (" << bank.where << "), " << s.options.sample_rate << " Hz, "
              << s.options.channels << " channel(s), " << s.options.bits << " bits, polyphony "
              << s.options.polyphony << (s.options.reverb ? ", reverb" : "") << (s.options.chorus ? ", chorus" : "")
              << '\n';
  }

  // Other signals remove a half-written --output file; Ctrl-C and SIGTERM end live play, which
  // keeps the file (install_signal_handlers comes second and takes those two over).
  mediahost::remove_temporary_files_on_signals();
  install_signal_handlers();
  try {
    if (s.output) {
      // Refuses an output that is also one of the inputs, before the decoder or the output is
      // opened. An input not in use is passed as an empty string; live play has no positional[0]
      // to read, hence the condition.
      mediahost::refuse_same_file(*s.output, {{live ? std::string() : s.positional[0], "the MIDI file being played"},
                                              {s.midi_in.value_or(std::string()), "the MIDI input"},
                                              {bank.path, "the sound bank"}});
    }
    mediahost::Decoder decoder(mediahost::Source::file(bank.path), s.options);
    return live ? play_live(s, decoder) : play_file(s, decoder);
  } catch (const std::exception& e) {
    // The decoder, the output and the inputs are already destroyed when this runs.
    std::cerr << "midiplay: " << e.what() << '\n';
    return 1;
  }
}
