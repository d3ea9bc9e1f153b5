// Playing live: MIDI events from other programs rendered in real time through the decoder's event
// mode, paced against a monotonic clock, into a sound device or a file.
//
//   mediahost::EventQueue queue;
//   mediahost::RawMidiInput input(fd, queue, clock);      // a thread: bytes -> events -> queue
//   mediahost::RawFileSink sink("live.raw", decoder.options());
//   const mediahost::LiveReport report = mediahost::play_live(decoder, queue, sink, clock, {...});
//
// Timing: event mode runs at one tick per output frame, so an event's tick says exactly how many
// frames it is followed by. The player keeps `lead_frames` (the output period) rendered ahead of
// what the device is playing; whenever less than that is queued it applies every event that has
// arrived and renders one batch (about a millisecond). An event therefore reaches the output in
// the next batch, which plays after what is already queued: its latency, from arrival to the
// first output frame that contains it, is at most one batch plus the output period.
//
// Nothing here depends on a sound library; the ALSA device and sequencer glue (alsa_output.h)
// are sinks and event sources of this same path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mediahost/decoder.h"
#include "mediahost/midi_bytes.h"
#include "mediahost/output_file.h"
#include "midi_decoder.h"

namespace mediahost {

// Nanoseconds on a monotonic clock.
using LiveTime = std::chrono::nanoseconds;

// The time source of the player; tests substitute one that they move by hand.
class LiveClock {
 public:
  virtual ~LiveClock() = default;
  virtual LiveTime now() = 0;
  virtual void sleep_until(LiveTime when) = 0;
};

// std::chrono::steady_clock.
class SteadyClock final : public LiveClock {
 public:
  LiveTime now() override;
  void sleep_until(LiveTime when) override;
};

// An event and when it arrived.
struct TimedEvent {
  MidiEvent event{};
  LiveTime arrival{};
};

// Events from input threads to the player. Thread-safe.
class EventQueue {
 public:
  void push(const MidiEvent& event, LiveTime arrival);
  // The input has ended: no more events will come.
  void close();
  // Moves out everything queued so far; `closed` tells whether the input has ended and nothing
  // more will follow.
  std::vector<TimedEvent> take(bool& closed);

 private:
  std::mutex mutex_;
  std::vector<TimedEvent> events_;
  bool closed_ = false;
};

// Where the live PCM goes.
class LiveSink {
 public:
  virtual ~LiveSink() = default;
  // Takes the decoder's PCM (whole frames); may block while a device's buffer is full.
  virtual void write(std::span<const uint8_t> pcm) = 0;
  // Frames written but not played yet, as the device counts them, or nothing when the output
  // plays at no pace of its own (a file, ALSA's null device): the player then models a device
  // that plays at the monotonic clock's pace.
  virtual std::optional<uint64_t> queued_frames() { return std::nullopt; }
};

// The decoder's 8-bit samples are signed; the device and raw files get the unsigned bytes of a
// WAV data chunk (and of ALSA's U8). 16-bit samples pass as they are. Returns `pcm` or `scratch`.
std::span<const uint8_t> device_bytes(std::span<const uint8_t> pcm, uint32_t bits, std::vector<uint8_t>& scratch);

// Headerless PCM into a file (8-bit unsigned or 16-bit signed little-endian) through an
// OutputFile (output_file.h): a regular file is written beside the target under a temporary name
// and renamed over it by finish(), a sink dropped without finish() removes its temporary file, a
// device or a FIFO is written in place and never removed. Throws std::runtime_error
// "PATH: cannot create|write (reason)".
class RawFileSink final : public LiveSink {
 public:
  RawFileSink(const std::filesystem::path& path, uint32_t bits);
  void write(std::span<const uint8_t> pcm) override;
  void finish();
  uint64_t bytes() const { return bytes_; }

 private:
  [[noreturn]] void fail(const char* what, int error) const;
  std::filesystem::path path_;
  uint32_t bits_;
  std::optional<OutputFile> file_;  // empty once finished
  std::vector<uint8_t> scratch_;
  uint64_t bytes_ = 0;
};

struct LiveOptions {
  uint64_t lead_frames = 0;  // the output period: frames kept rendered ahead of the playing position
  uint64_t tail_frames = 0;  // rendered after the input ends, so that released notes ring out
  const std::atomic<bool>* stop = nullptr;  // set (from a signal handler) to stop at the next batch
  bool keep_latencies = false;              // fill LiveReport::latencies
};

struct LiveReport {
  uint64_t frames = 0;  // rendered
  uint64_t events = 0;  // applied
  bool stopped = false;  // ended by `stop` rather than by the end of the input
  // Times the modelled device (a sink that counts no queue of its own) ran dry because the
  // player fell behind the clock: each restarts it later, and makes a gap in real playback.
  uint64_t underruns = 0;
  // From an event's arrival to the time its first output frame is played, in seconds.
  double latency_min = 0, latency_mean = 0, latency_max = 0;
  struct Latency {
    uint64_t frame;  // the first output frame the event acts on
    double seconds;
  };
  std::vector<Latency> latencies;  // per event, in order, when asked for
};

// Event mode with one tick per output frame at the decoder's rate (the player's timing).
void start_live_events(Decoder& decoder);

// Plays what `queue` brings until the input ends (then `tail_frames` more) or `stop` is set.
// `progress` sees the frames rendered so far after every batch. Decoder errors propagate.
LiveReport play_live(Decoder& decoder, EventQueue& queue, LiveSink& sink, LiveClock& clock, const LiveOptions& options,
                     const std::function<void(uint64_t frames)>& progress = {});

// An input thread that sleeps in poll() on its own descriptors and on a wake pipe, so that its
// owner can end it at any time: the body polls `wake_fd` beside its descriptors and returns once
// it is readable. The destructor wakes the body and joins the thread.
class PollThread {
 public:
  explicit PollThread(std::function<void(int wake_fd)> body);
  ~PollThread();
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A thread that reads raw MIDI bytes from a file descriptor (standard input, a FIFO), parses
// them (midi_bytes.h), stamps each event with the clock and queues it; the queue is closed at the
// end of the input or on a read error (kept in error()). The destructor stops and joins the
// thread; the descriptor stays open (the caller owns it).
class RawMidiInput {
 public:
  RawMidiInput(int fd, EventQueue& queue, LiveClock& clock);
  ~RawMidiInput();
  RawMidiInput(const RawMidiInput&) = delete;
  RawMidiInput& operator=(const RawMidiInput&) = delete;
  std::string error() const;

 private:
  void run(int wake_fd);
  int fd_;
  EventQueue& queue_;
  LiveClock& clock_;
  MidiByteParser parser_;
  mutable std::mutex mutex_;
  std::string error_;
  PollThread thread_;  // last: it starts once everything above is ready
};

}  // namespace mediahost
