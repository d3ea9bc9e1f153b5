// The live player: queued events into the decoder's event mode, batch by batch against a clock,
// and the raw MIDI byte reader thread and the raw file sink that feed and take it.
#include "mediahost/live.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace mediahost {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Frames at `rate` in a span of time, rounded down; exact for any span up to centuries.
uint64_t frames_in(LiveTime span, uint32_t rate) {
  const int64_t ns = std::max<int64_t>(span.count(), 0);
  return static_cast<uint64_t>(ns / kNanosPerSecond) * rate +
         static_cast<uint64_t>(ns % kNanosPerSecond) * rate / kNanosPerSecond;
}

// The time `frames` take to play at `rate`, rounded up.
LiveTime time_of(uint64_t frames, uint32_t rate) {
  return LiveTime(static_cast<int64_t>(frames / rate) * kNanosPerSecond +
                  static_cast<int64_t>((frames % rate * kNanosPerSecond + rate - 1) / rate));
}

}  // namespace

LiveTime SteadyClock::now() {
  return std::chrono::duration_cast<LiveTime>(std::chrono::steady_clock::now().time_since_epoch());
}

void SteadyClock::sleep_until(LiveTime when) {
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(when)));
}

// ---- EventQueue --------------------------------------------------------------------------------

void EventQueue::push(const MidiEvent& event, LiveTime arrival) {
  std::lock_guard lock(mutex_);
  events_.push_back({event, arrival});
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::vector<TimedEvent> EventQueue::take(bool& closed) {
  std::vector<TimedEvent> out;
  std::lock_guard lock(mutex_);
  out.swap(events_);
  closed = closed_;
  return out;
}

// ---- sinks -------------------------------------------------------------------------------------

std::span<const uint8_t> device_bytes(std::span<const uint8_t> pcm, uint32_t bits, std::vector<uint8_t>& scratch) {
  if (bits != 8) return pcm;
  scratch.assign(pcm.begin(), pcm.end());
  for (uint8_t& b : scratch) b ^= 0x80;
  return scratch;
}

RawFileSink::RawFileSink(const std::filesystem::path& path, uint32_t bits) : path_(path), bits_(bits) {
  try {
    file_.emplace(path);
  } catch (const std::system_error& e) {
    fail("cannot create", e.code().value());
  }
}

void RawFileSink::fail(const char* what, int error) const {
  throw std::runtime_error(path_.string() + ": " + what + " (" + std::strerror(error) + ")");
}

void RawFileSink::write(std::span<const uint8_t> pcm) {
  if (!file_) throw std::logic_error("write() after finish()");
  const std::span<const uint8_t> bytes = device_bytes(pcm, bits_, scratch_);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_->stream()) != bytes.size()) fail("cannot write", errno);
  bytes_ += bytes.size();
}

void RawFileSink::finish() {
  if (!file_) return;
  try {
    file_->commit();
  } catch (const std::system_error& e) {
    file_.reset();
    fail("cannot write", e.code().value());
  }
  file_.reset();
}

// ---- the player --------------------------------------------------------------------------------

void start_live_events(Decoder& decoder) {
  // tempo * rate / (division * 1e6) = 1 frame per tick, exactly (16.16 value 65536).
  decoder.start_events(decoder.options().sample_rate, 1'000'000);
}

LiveReport play_live(Decoder& decoder, EventQueue& queue, LiveSink& sink, LiveClock& clock, const LiveOptions& options,
                     const std::function<void(uint64_t frames)>& progress) {
  const uint32_t rate = decoder.options().sample_rate;
  const uint32_t batch = rate / 1000;
  const uint32_t frame_bytes = decoder.frame_bytes();
  LiveReport report;
  start_live_events(decoder);

  uint64_t written = 0;       // frames handed to the sink
  LiveTime start = clock.now();  // when the modelled device began playing frame 0
  // Frames queued at `now`: the device's count, or a device playing from `start` at the clock's
  // pace that restarts where it is when it runs dry (an underrun shifts `start`).
  auto queued = [&](LiveTime now) -> uint64_t {
    if (const std::optional<uint64_t> q = sink.queued_frames()) return *q;
    const uint64_t played = frames_in(now - start, rate);
    if (played >= written) {
      if (played > written && written != 0) ++report.underruns;
      start = now - time_of(written, rate);
      return 0;
    }
    return written - played;
  };
  const Decoder::Sink out = [&](std::span<const uint8_t> pcm) {
    sink.write(pcm);
    written += pcm.size() / frame_bytes;
  };

  double latency_sum = 0;
  bool ending = false;
  uint64_t tail_left = 0;
  MidiEvent filler{};  // status 0: nothing to apply; its tick is the batch that follows
  filler.tick = batch;
  for (;;) {
    if (options.stop != nullptr && options.stop->load()) {
      report.stopped = true;
      break;
    }
    if (ending && tail_left == 0) break;
    const LiveTime now = clock.now();
    const uint64_t q = queued(now);
    if (q >= options.lead_frames && q > 0) {
      clock.sleep_until(now + time_of(q - options.lead_frames + 1, rate));
      continue;
    }
    bool closed = false;
    const std::vector<TimedEvent> events = queue.take(closed);
    const LiveTime plays_at = now + time_of(q, rate);  // when frame `written` will be heard
    for (const TimedEvent& timed : events) {
      MidiEvent event = timed.event;
      event.tick = 0;
      event.reserved = 0;
      decoder.send(event, out);  // renders nothing: no time passes
      const double seconds = std::chrono::duration<double>(plays_at - timed.arrival).count();
      if (report.events == 0 || seconds < report.latency_min) report.latency_min = seconds;
      report.latency_max = std::max(report.latency_max, seconds);
      latency_sum += seconds;
      ++report.events;
      if (options.keep_latencies) report.latencies.push_back({written, seconds});
    }
    if (closed && !ending) {
      ending = true;
      tail_left = options.tail_frames;
      if (tail_left == 0) break;
    }
    decoder.send(filler, out);
    if (ending) tail_left -= std::min<uint64_t>(tail_left, batch);
    if (progress) progress(written);
  }
  report.frames = written;
  if (report.events != 0) report.latency_mean = latency_sum / static_cast<double>(report.events);
  return report;
}

// ---- RawMidiInput ------------------------------------------------------------------------------

PollThread::PollThread(std::function<void(int wake_fd)> body) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot create a pipe (") + std::strerror(errno) + ")");
  }
  // The thread starts with every signal blocked, so that a signal meant to stop the tool is
  // handled by the thread that runs the tool (and that may hold signals back for a moment).
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this, body = std::move(body)] { body(wake_[0]); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

PollThread::~PollThread() {
  const char byte = 0;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

RawMidiInput::RawMidiInput(int fd, EventQueue& queue, LiveClock& clock)
    : fd_(fd), queue_(queue), clock_(clock), thread_([this](int wake_fd) { run(wake_fd); }) {}

RawMidiInput::~RawMidiInput() = default;

std::string RawMidiInput::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void RawMidiInput::run(int wake_fd) {
  uint8_t buffer[512];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      error_ = std::strerror(errno);
      break;
    }
    if (fds[1].revents != 0) return;  // the owner is going away; the queue stays open
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      std::lock_guard lock(mutex_);
      error_ = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    const LiveTime arrival = clock_.now();
    parser_.feed({buffer, static_cast<size_t>(n)}, [&](const MidiEvent& e) { queue_.push(e, arrival); });
  }
  queue_.close();
}

}  // namespace mediahost
