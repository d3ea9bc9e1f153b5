// mkbank: builds and inspects sound banks. The work lives in the host library (bank_synth,
// bank_info, bank_writer); this file only reads the command line and reports.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mediahost/bank_info.h"
#include "mediahost/bank_synth.h"
#include "mediahost/bank_writer.h"
#include "mediahost/drum_kit.h"
#include "mediahost/output_file.h"
#include "mediahost/sf2_import.h"
#include "midi_decoder.h"

#ifndef MKBANK_VERSION
// Reads the arguments in one pass into a command, its inputs and an output, then checks what that
// command needs and calls the matching run function. Those functions return the exit status and
// let the host library's exceptions travel up to main, which prints them and returns kFailed.
// Options may stand before or after the command word, because nothing is checked against the
// command until the pass is over. Results go to stdout; errors, notes and progress go to stderr.
#define MKBANK_VERSION "unknown"
#endif

namespace {

// kFailed also covers a bank that was read but holds items that fail to load; kUsage is kept for
// mistakes on the command line.
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// Written by hand beside the parser in main: an option or command added there needs its line here
// too.
constexpr const char* kUsageText =
    "Usage: mkbank COMMAND [options] ...\n"
    "Builds and inspects sound banks.\n"
    "\n"
    "Commands:\n"
    "  synth -o OUTPUT.bank   write the built-in default bank (every General MIDI program and\n"
    "                         percussion key, generated from code)\n"
    "  import-sf2 INPUT.sf2 -o OUTPUT.bank\n"
    "                         convert a General MIDI SoundFont 2 into a bank\n"
    "  drum-kit INPUT.sf2 -o OUTPUT\n"
    "                         write the drum kit the built-in bank takes from a SoundFont (the\n"
    "                         repository's host/data/drum_kit.bin is FluidR3_GM's)\n"
    "  info BANK              list the instruments, percussion patches and samples a bank holds\n"
    "  check BANK             load every instrument, percussion patch and sample of a bank and\n"
    "                         report each one that fails; exit 1 if any does\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE      the file to write (synth, import-sf2, drum-kit)\n"
    "  --rate 22050|44100     import-sf2: highest rate samples are stored at (default 22050)\n"
    "  --size-budget BYTES    import-sf2: largest bank allowed; lower rates are tried to fit\n"
    "  -v, --verbose          import-sf2: list what was merged or dropped\n"
    "  -h, --help             show this help\n"
    "  --version              show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

int usage_error(const std::string& message) {
  std::cerr << "mkbank: " << message << "\nTry 'mkbank --help'.\n";
  return kUsage;
}

// Every line on stderr starts with the program's name, as a user reading a script's log needs.
void print_errors(const std::string& lines) {
  // Splits the text so that each line gets the prefix. "a\nb\n" prints two lines, since the final
  // newline starts no third one, and an empty text prints nothing.
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) std::cerr << "mkbank: " << line << '\n';
}

// Builds the whole image in memory before write_output is called, so a failure while building
// never reaches the output file.
int run_synth(const std::string& output) {
  const mediahost::BankDescription bank = mediahost::default_bank_description();
  const mediahost::BankImage image = mediahost::BankWriter(bank).build();
  mediahost::write_output(output, image.bytes);
  std::cout << output << ": default bank written: " << bank.instruments.size() << " instruments, "
            << bank.percussion.size() << " percussion patches, " << bank.samples.size() << " samples, "
            << image.bytes.size() << " bytes\n";
  return kOk;
}

// On a terminal, the import shows how many of the bank's tones and drums are converted, at most ten
// times a second, and clears the line when it is done.
class ImportProgress {
 public:
  // With shown false, update() draws nothing, and clear() then has nothing to erase.
  explicit ImportProgress(bool shown) : shown_(shown) {}
  // Runs during unwinding when the import throws, before main's handler prints, so the error
  // message starts on a clean line.
  ~ImportProgress() { clear(); }
  void update(size_t done, size_t total) {
    const auto now = std::chrono::steady_clock::now();
    // The time limit spares the first and the last step: 5 of 200 arriving 50 ms after a drawing
    // is skipped, but 200 of 200 is drawn at once.
    if (!shown_ || (drawn_ && done < total && now - last_ < std::chrono::milliseconds(100))) return;
    last_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\rmkbank: converting tones and drums: %zu of %zu", done, total);
    std::fflush(stderr);
  }
  // Resetting drawn_ makes repeated calls harmless: run_import calls this after the import and the
  // destructor calls it again.
  void clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  // shown_ is fixed at construction and says whether drawing is allowed; drawn_ says whether a
  // line is on the screen now.
  bool shown_, drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Takes the options by value because it installs its own progress callback in them; the caller's
// copy stays as it was.
int run_import(const std::string& input, const std::string& output, mediahost::Sf2ImportOptions options,
               bool verbose) {
  // Comes first, so that an output naming the SoundFont itself is refused before the conversion
  // starts and before anything is written.
  mediahost::refuse_same_file(output, {{input, "the SoundFont being imported"}});
  ImportProgress progress(isatty(STDERR_FILENO) != 0);
  // Holds a reference to the local progress object, so this callback must not be called once
  // run_import has returned.
  options.progress = [&](size_t done, size_t total) { progress.update(done, total); };
  const mediahost::Sf2ImportResult result = mediahost::import_sf2_file(input, options);
  // Erases the progress line now rather than at the end of the function, so that the notes and the
  // result below do not land on it.
  progress.clear();
  mediahost::write_output(output, mediahost::BankWriter(result.bank).build().bytes);
  // Without --verbose only the number of notes is told, in the line below.
  if (verbose)
    for (const std::string& note : result.notes) std::cerr << input << ": " << note << '\n';
  std::cout << output << ": imported from " << input << ": " << result.bank.instruments.size() << " instruments, "
            << result.bank.percussion.size() << " percussion patches, " << result.bank.samples.size()
            << " samples at up to " << result.rate << " Hz, " << result.bytes << " bytes, " << result.notes.size()
            << " notes" << (verbose ? "" : " (--verbose lists them)") << '\n';
  return kOk;
}

// The output is the kit in the form drum_kit_bytes gives it, not a bank image, so BankWriter has
// no part here.
int run_drum_kit(const std::string& input, const std::string& output) {
  mediahost::refuse_same_file(output, {{input, "the SoundFont the kit is taken from"}});
  const mediahost::DrumKit kit = mediahost::drum_kit_from_sf2_file(input);
  const std::vector<uint8_t> bytes = mediahost::drum_kit_bytes(kit);
  mediahost::write_output(output, bytes);
  std::cout << output << ": drum kit taken from " << input << ": " << kit.percussion.size() << " drums, "
            << bytes.size() << " bytes\n";
  return kOk;
}

// Serves both info and check. A bad header ends either one the same way; after that, info prints
// its listing and check reports only the failures and a closing count.
int run_inspect(const std::string& command, const std::string& path) {
  const mediahost::BankReport report = mediahost::inspect_bank_file(path);
  // print_check writes to a string first so that print_errors can put the program's name before
  // each line.
  if (!report.header_ok) {
    std::ostringstream lines;
    mediahost::print_check(lines, report, path);
    print_errors(lines.str());
    return kFailed;
  }
  // The total for check's closing line: 3 failures among 400 items read "3 of 400 items fail to
  // load".
  const size_t items = report.instruments.size() + report.percussion.size() + report.samples.size();
  if (command == "info") {
    mediahost::print_info(std::cout, report, path);
    // The listing is printed in full even when items fail; only the exit status tells the
    // difference.
    return report.failures() ? kFailed : kOk;
  }
  std::ostringstream lines;
  mediahost::print_check(lines, report, path);
  print_errors(lines.str());
  if (report.failures()) {
    std::cout << path << ": " << report.failures() << " of " << items << " items fail to load\n";
    return kFailed;
  }
  std::cout << path << ": all " << items << " items load (" << report.instruments.size() << " instruments, "
            << report.percussion.size() << " percussion patches, " << report.samples.size() << " samples)\n";
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which lasts as long as the program, so nothing is copied here.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string command, output;
  std::vector<std::string> inputs;
  mediahost::Sf2ImportOptions import_options;
  bool verbose = false;
  // Reads the argument after option i as a decimal number. It moves i onto that argument, so the
  // loop does not take the number for a command or an input; it returns false if there is none or
  // it is malformed.
  auto number = [&](size_t& i, std::string_view name, uint64_t& value) {
    if (i + 1 >= args.size()) return false;
    const std::string text(args[++i]);
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    // strtoull would wrap "-1" to 18446744073709551615, hence the test for a leading minus. *end
    // rejects trailing text as in "22050x", and errno rejects numbers too large for the type.
    return !text.empty() && text[0] != '-' && *end == 0 && errno == 0 && !name.empty();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsageText;
      return kOk;
    }
    if (a == "--version") {
      std::cout << "mkbank (mediastack) " << MKBANK_VERSION << ", library " << _codecGetLibVersion_Midi()->libraryName
                << ' ' << _codecGetLibVersion_Midi()->versionText << '\n';
      return kOk;
    }
    if (a == "-o" || a == "--output") {
      // The next argument becomes the file name whatever it looks like, even if it starts with a
      // dash.
      if (i + 1 >= args.size()) return usage_error("option '" + std::string(a) + "' needs a file name");
      output = args[++i];
    } else if (a == "--rate") {
      uint64_t rate = 0;
      // number() has to run first: it fills in the rate that the comparisons then test.
      if (!number(i, a, rate) || (rate != 22050 && rate != 44100)) return usage_error("--rate takes 22050 or 44100");
      import_options.rate = static_cast<uint32_t>(rate);
    } else if (a == "--size-budget") {
      uint64_t budget = 0;
      // Zero is refused along with malformed numbers, as no bank could fit in it.
      if (!number(i, a, budget) || budget == 0) return usage_error("--size-budget takes a number of bytes");
      import_options.size_budget = budget;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a.starts_with("--output=")) {
      // Skips the 9 characters of "--output=". An empty rest leaves output empty, which the
      // commands that write a file report as missing. This branch has to precede the one for
      // unknown options.
      output = a.substr(9);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option '" + std::string(a) + "'");
    } else if (command.empty()) {
      // The first plain word is the command and later ones are inputs: "info a.bank" gives command
      // "info" and one input.
      command = a;
    } else {
      inputs.emplace_back(a);
    }
  }
  if (command.empty()) return usage_error("no command given");
  // Done before any command runs, so the cleanup is in place when the first file is written.
  mediahost::remove_temporary_files_on_signals();
  try {
    if (command == "synth") {
      // Wrong inputs or a missing output return from here before the run function starts, so no
      // file has been touched by then.
      if (!inputs.empty()) return usage_error("synth takes no input file");
      if (output.empty()) return usage_error("synth needs an output file (-o OUTPUT.bank)");
      return run_synth(output);
    }
    if (command == "import-sf2") {
      if (inputs.size() != 1) return usage_error("import-sf2 needs exactly one SoundFont file");
      if (output.empty()) return usage_error("import-sf2 needs an output file (-o OUTPUT.bank)");
      return run_import(inputs[0], output, import_options, verbose);
    }
    if (command == "drum-kit") {
      if (inputs.size() != 1) return usage_error("drum-kit needs exactly one SoundFont file");
      if (output.empty()) return usage_error("drum-kit needs an output file (-o OUTPUT)");
      return run_drum_kit(inputs[0], output);
    }
    if (command == "info" || command == "check") {
      if (inputs.size() != 1) return usage_error(command + " needs exactly one bank file");
      // Refused rather than ignored, so that nobody waits for a file that would never appear.
      if (!output.empty()) return usage_error(command + " writes no file; drop '-o'");
      return run_inspect(command, inputs[0]);
    }
    // An unknown command is noticed only here, so a bad option on the same line is reported first.
    return usage_error("unknown command '" + command + "'");
  } catch (const std::exception& e) {
    // The host library's messages name the file and the reason.
    std::cerr << "mkbank: " << e.what() << '\n';
    return kFailed;
  }
}
