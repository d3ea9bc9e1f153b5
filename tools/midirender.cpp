// midirender: renders a MIDI file (or an event script) through the decoder into a WAV file or raw
// PCM. The work lives in mediahost (renderer.h); this file holds the command line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mediahost/command_line.h"
#include "mediahost/output_file.h"
#include "mediahost/renderer.h"
#include "midi_decoder.h"
#include "built_in_bank.h"


namespace {

// Turns the arguments into one RenderJob, picks a bank for it, and passes it to mediahost::render,
// which reports back through a callback that drives ProgressBar. Options take effect in the order
// given, but the positional arguments are read only after the option loop, because their meaning
// depends on whether --events was seen. Usage errors all return 2 before the bank is looked for;
// later failures return 1. Progress, warnings and the summary go to stderr, which leaves stdout
// free to carry audio.
constexpr const char* kHelp =
    "Usage: midirender [options] INPUT.mid|- [OUTPUT.wav|-]\n"
    "       midirender [options] --events SCRIPT [OUTPUT.wav|-]\n"
    "Renders a Standard MIDI File through the synthesizer into a WAV file.\n"
    "INPUT '-' reads the song from standard input (a pipe or a redirected file); OUTPUT '-' writes\n"
    "to standard output (midirender song.mid - | aplay). Without OUTPUT the result goes next to\n"
    "the input, with its extension replaced by .wav (.raw with --raw).\n"
    "\n"
    "Output format:\n"
    "  -o, --output FILE        the output file, instead of OUTPUT ('-': standard output)\n"
    "  -r, --rate 22050|44100   sample rate in Hz (default 44100)\n"
    "  --channels 1|2           mono or stereo (default 2)\n"
    "  --bits 8|16              sample width (default 16)\n"
    "  --raw                    headerless PCM instead of WAV: 16-bit signed little-endian or\n"
    "                           8-bit unsigned, the WAV data chunk's bytes\n"
    "Synthesis:\n"
    "  --polyphony N            notes at once, 24 to 64 (default 32; twice as many voices)\n"
    "  -g, --gain DB            master gain in dB, 0 or below (default 0), for both sides: each\n"
    "                           level becomes 127 x 10^(DB/20), rounded (-6 gives 64, -20 gives\n"
    "                           13, -42 gives 1; below -48, 0: silence)\n"
    "  --left-level N           master level of the left side, 0 to 127 (default 127; linear:\n"
    "                           64 is half the amplitude, -6 dB)\n"
    "  --right-level N          master level of the right side, 0 to 127 (default 127)\n"
    "                           (options apply in order: '-g -6 --right-level 127' lowers the left)\n"
    "  --reverb                 switch the reverb on\n"
    "  --chorus                 switch the chorus on\n"
    "  --velocity-curve linear|square\n"
    "                           how note velocities and channel volume and expression set the\n"
    "                           loudness: in proportion (linear, the default: the library's own\n"
    "                           gains), or through the square law SoundFont players apply\n"
    "                           (square: each value v plays as v x v / 127, 40 log10(v/127) dB)\n"
    "  --batches-per-call N     1 ms batches one decode call renders, 1 to 1000 (default 10)\n"
    "  --no-tail                stop at the song's last event; by default the rendering goes on\n"
    "                           until the last notes and the effects have died away (10 s at most)\n"
    "Inputs:\n"
    "  --bank FILE              sound bank (default: the built-in default bank, looked for next\n"
    "                           to this program, then in <prefix>/share/mediastack)\n"
    "  --stream memory|file     how the bank and the song reach the library: memory images read\n"
    "                           in place, or stream callbacks over the files (default memory)\n"
    "  --events SCRIPT          render an event script instead of a MIDI file: one event a line,\n"
    "                           'tick status channel data1 [data2]', ticks in milliseconds\n"
    "                           (see docs/renderer.md)\n"
    "Reporting:\n"
    "  --plot FILE.svg          draw the waveform, the voices in use and the channels over time\n"
    "  -q, --quiet              no progress bar, no summary line, no clipping warning\n"
    "  -v, --verbose            also say which bank and settings are used\n"
    "  -h, --help               show this help\n"
    "  --version                show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

// Hands back the exit status instead of exiting, so that main can report and leave in one return
// statement.
int usage_error(const std::string& message) {
  std::cerr << "midirender: " << message << "\nTry 'midirender --help'.\n";
  return 2;
}

// A progress bar on a terminal, redrawn at most ten times a second.
class ProgressBar {
 public:
  // Redraws the bar in place. A call that falls inside the 100 ms window is dropped, not
  // postponed, so the last state drawn may be short of the end; clear() then removes it.
  void update(const mediahost::RenderProgress& p, uint32_t rate) {
    const auto now = std::chrono::steady_clock::now();
    // Testing shown_ first makes the first call draw whatever last_ holds.
    if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    // The cast keeps the fraction: 66150 frames at 44100 Hz give 1.5 s, where integer division
    // would give 1.
    const double seconds = static_cast<double>(p.frames) / rate;
    // The carriage return puts each drawing over the previous one; no newline is written, so the
    // cursor stays on this line.
    std::string line = "\r";
    // A total of 0 is treated as an unknown length: it would be a divisor below, so only the
    // elapsed time is shown.
    if (p.total_frames != 0) {
      // Capped at 1 in case the frames run past the total. Above 1, kWidth - filled would go
      // negative and become a huge string length.
      const double fraction =
          std::min(1.0, static_cast<double>(p.frames) / static_cast<double>(p.total_frames));
      constexpr int kWidth = 30;
      // Truncated, not rounded: 0.5 fills 15 of 30 cells and 0.99 fills 29, so the bar is full
      // only at 1.0.
      const int filled = static_cast<int>(fraction * kWidth);
      char percent[16];
      std::snprintf(percent, sizeof percent, "%3d%% [", static_cast<int>(fraction * 100));
      line += percent;
      line += std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
      line += mediahost::music_time(seconds) + " / " +
              mediahost::music_time(static_cast<double>(p.total_frames) / rate);
    } else {
      line += mediahost::music_time(seconds) + " rendered";
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  // Goes back to the line start and erases to its end with a terminal escape. Nothing is sent if
  // no bar is up, so a redirected stderr gets no escape codes and a second call does nothing.
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  // True while a bar is on the screen; it guards both the time limit in update() and the erasing
  // in clear().
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int main(int argc, char** argv) {
  mediahost::RenderJob job;
  // Both streams default to memory images; --stream changes the two together.
  job.options.bank_stream = mediahost::StreamKind::Memory;
  job.options.song_stream = mediahost::StreamKind::Memory;
  // Milliseconds: the 10 s limit on the dying-away after the last event. --no-tail sets it to 0.
  job.tail_ms = 10000;
  bool quiet = false, verbose = false;
  // An optional keeps "not given" apart from any value given: an absent bank is passed on to
  // choose_bank as such, and an absent output leaves room for OUTPUT.
  std::optional<std::string> bank, events, output;

  mediahost::CommandLine args(argc, argv, "org");  // -oFILE, -r22050, -g-6
  // An invalid_argument thrown anywhere in the loop, by the checks here or by the argument reader,
  // ends as a usage error with status 2.
  try {
    while (args.next()) {
      if (args.is("-h", "--help")) {
        args.flag();
        std::cout << kHelp;
        // Leaves at once, so whatever follows --help is not looked at, while a bad option before
        // it has already been reported.
        return 0;
      } else if (args.is("--version")) {
        args.flag();
        const MidiVersionInfo* v = _codecGetLibVersion_Midi();
        std::cout << "midirender (mediastack) " << TOOL_VERSION << ", library " << v->libraryName << ' '
                  << v->versionText << '\n';
        return 0;
      } else if (args.is("-o", "--output")) {
        output = args.value();
        // An empty name is refused here because further down an empty job.output means that no
        // output was named.
        if (output->empty()) throw std::invalid_argument("option '" + args.option() + "' needs a file name");
      } else if (args.is("-g", "--gain")) {
        const std::string v = args.value();
        const std::optional<uint32_t> level = mediahost::level_for_gain(v);
        // Tests for a missing value, not for zero: level 0 is a valid result and means silence.
        if (!level) {
          throw std::invalid_argument("option '" + args.option() + "' takes a gain in dB, 0 or below, not '" + v + "'");
        }
        // Overwrites both sides, so order matters: '--right-level 127 -g -6' leaves both at 64,
        // while the reverse order leaves 64 and 127.
        job.options.left_level = job.options.right_level = *level;
      } else if (args.is("-r")) {
        // Only the short form is matched here; the long --rate falls through to
        // read_synthesis_option below.
        job.options.sample_rate = args.one_of(22050, 44100);
      } else if (mediahost::read_synthesis_option(args, job.options)) {
        // --rate, --channels, --bits, --polyphony, the levels and the effects
      } else if (args.is("--velocity-curve")) {
        // With two words, one_of gives true for the second, so "square" switches the square law on
        // and "linear" switches it off again.
        job.square_law = args.one_of("linear", "square");
      } else if (args.is("--batches-per-call")) {
        job.options.batches_per_call = args.number(1, 1000, "a number from 1 to 1000");
      } else if (args.is("--no-tail")) {
        args.flag();
        job.tail_ms = 0;
      } else if (args.is("--raw")) {
        args.flag();
        job.raw = true;
      } else if (args.is("--bank")) {
        bank = args.value();
      } else if (args.is("--stream")) {
        job.options.bank_stream = job.options.song_stream =
            args.one_of("memory", "file") ? mediahost::StreamKind::Callbacks : mediahost::StreamKind::Memory;
      } else if (args.is("--events")) {
        events = args.value();
      } else if (args.is("--plot")) {
        job.plot = args.value();
      } else if (args.is("-q", "--quiet")) {
        args.flag();
        quiet = true;
      } else if (args.is("-v", "--verbose")) {
        args.flag();
        verbose = true;
      } else {
        return usage_error("unknown option '" + args.option() + "'");
      }
    }
  } catch (const std::invalid_argument& e) {
    return usage_error(e.what());
  }
  // Refers to the list inside args, which lives until main returns.
  const std::vector<std::string>& positional = args.positional();

  // With --events the script is the input, so a lone positional argument is the output; without it
  // the first one is the input and the second the output.
  if (events) {
    if (positional.size() > 1) return usage_error("too many arguments: with --events, give at most OUTPUT");
    if (*events == "-") return usage_error("the event script must be a file, not '-'");
    job.events = true;
    job.input = *events;
    if (!positional.empty()) job.output = positional[0];
  } else {
    if (positional.empty()) return usage_error("no input file (INPUT.mid, or '-' for standard input)");
    if (positional.size() > 2) return usage_error("too many arguments: give INPUT.mid and at most OUTPUT");
    job.input = positional[0];
    if (positional.size() == 2) job.output = positional[1];
  }
  if (output) {
    // An output named both ways is refused rather than letting one silently win.
    if (!job.output.empty()) return usage_error("two outputs: give OUTPUT or '-o FILE', not both");
    job.output = *output;
  }
  // Must come before the default output is worked out, since '-' offers no file name to derive one
  // from. The terminal test keeps the program from waiting for a song to be typed.
  if (job.input == "-" && !job.events) {
    if (job.output.empty()) return usage_error("with the song on standard input, name an OUTPUT ('-o FILE', or '-')");
    if (isatty(STDIN_FILENO)) return usage_error("standard input is a terminal; pipe a MIDI file into it or name one");
  }
  if (job.output.empty()) job.output = mediahost::default_output(job.input, job.raw).string();
  // Checked once the output is final, so it covers '-' given either as OUTPUT or with -o.
  if (job.output == "-" && isatty(STDOUT_FILENO)) {
    return usage_error("standard output is a terminal; pipe it (e.g. '| aplay') or name an output file");
  }

  std::string bank_origin;
  try {
    // The explicit --bank, if there is one, goes in together with the built-in places. A
    // runtime_error here returns 1, not 2, because the command line itself was well formed.
    mediahost::FoundBank chosen = mediahost::choose_bank(bank, built_in_bank_places());
    job.bank = std::move(chosen.path);
    bank_origin = std::move(chosen.where);
  } catch (const std::runtime_error& e) {
    std::cerr << "midirender: " << e.what() << '\n';
    return 1;
  }
  // Independent of --quiet: with both options given, this line still appears.
  if (verbose) {
    std::cerr << "midirender: bank " << job.bank.string() << " (" << bank_origin << "), "
              << job.options.sample_rate << " Hz, " << job.options.channels << " channel(s), "
              << job.options.bits << " bits" << (job.raw ? " raw" : " WAV") << ", levels " << job.options.left_level
              << '/' << job.options.right_level << ", polyphony "
              << job.options.polyphony << (job.options.reverb ? ", reverb" : "")
              << (job.options.chorus ? ", chorus" : "") << ", "
              << (job.options.song_stream == mediahost::StreamKind::Memory ? "memory" : "file")
              << " streams\n";
  }

  job.measure = !quiet;  // the level and the voices are for the summary line and the clipping warning
  // Set up before render() starts, so that a signal during the rendering finds the cleanup already
  // in place.
  mediahost::remove_temporary_files_on_signals();
  // Declared outside the try block so that the catch handler can erase the bar before it prints
  // the error.
  ProgressBar bar;
  const bool show_progress = !quiet && isatty(STDERR_FILENO);
  try {
    // The callback captures bar and job by reference; both outlive the call to render().
    const mediahost::RenderReport report = mediahost::render(job, [&](const mediahost::RenderProgress& p) {
      if (show_progress) bar.update(p, job.options.sample_rate);
    });
    // The bar has no newline at its end, so without this the warning or the summary would start on
    // top of it.
    bar.clear();
    if (report.clipped != 0 && !quiet) {
      std::cerr << "midirender: warning: " << (job.input == "-" ? std::string("standard input") : job.input.string())
                << ": " << report.clipped << (report.clipped == 1 ? " sample" : " samples")
                << " at full scale (clipped); lower the level, e.g. -g -3\n";
    }
    if (!quiet) std::cerr << mediahost::summary_line(job, report) << '\n';
  } catch (const std::exception& e) {
    bar.clear();
    std::cerr << "midirender: " << e.what() << '\n';
    return 1;
  }
  // Clipping only warns; the status is still 0.
  return 0;
}
