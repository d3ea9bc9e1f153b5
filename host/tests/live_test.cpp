// The live player against a clock moved by hand: events applied at the next batch, the output
// kept one period ahead, latency within one batch plus the period, the end of input and a stop;
// the raw file sink; and the byte reader thread over a real pipe in real time.
#include "mediahost/live.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "temp_file.h"
#include "test_songs.h"

namespace {

using mediahost::Bytes;
using mediahost::Decoder;
using mediahost::DecoderOptions;
using mediahost::LiveTime;
using mediahost::Source;
using namespace std::chrono_literals;

// Built on first use and kept until the program ends, so the tests share one copy that outlives
// their decoders.
const Bytes& bank_bytes() {
  static const Bytes bytes = host_test::full_bank();
  return bytes;
}

// One batch per call makes the batch the step in which the player renders: 44 frames at 44100 Hz
// and 22 at 22050 Hz. The frame counts expected below rest on these sizes.
DecoderOptions options(uint32_t rate = 44100) {
  DecoderOptions o;
  o.sample_rate = rate;
  o.batches_per_call = 1;
  return o;
}

// Status carries the message kind alone, with the channel in its own field. Zero-initialising
// leaves the tick at 0, so sending the event lets no time pass.
MidiEvent event(uint8_t status, uint8_t channel, uint8_t data1, uint8_t data2) {
  MidiEvent e{};
  e.status = status;
  e.channel = channel;
  e.data1 = data1;
  e.data2 = data2;
  return e;
}

// A clock that only moves when the player sleeps; events scheduled for a time reach the queue as
// soon as the clock passes it, as an input thread would deliver them.
class ScriptedClock final : public mediahost::LiveClock {
 public:
  explicit ScriptedClock(mediahost::EventQueue& queue) : queue_(queue) {}
  // Calls must come in order of time, because deliver() looks only at the front of the script and
  // stops at the first event that is not yet due.
  void at(LiveTime when, const MidiEvent& e) { script_.push_back({e, when}); }
  void close_at(LiveTime when) { close_at_ = when; }
  LiveTime now() override { return now_; }
  // Moves time without delivering anything, which lets a sink imitate a player that stalls while
  // it writes.
  void advance(LiveTime by) { now_ += by; }
  void sleep_until(LiveTime when) override {
    // Sleeping until a time already reached would mean that the player is spinning instead of
    // waiting.
    EXPECT_GT(when, now_) << "the player slept for no time";
    // The clock jumps straight to the wake-up time and never goes back. Events are delivered after
    // the jump, so those that fell due during the sleep are in the queue when the player wakes.
    now_ = std::max(now_, when);
    deliver();
  }
  void deliver() {
    while (!script_.empty() && script_.front().arrival <= now_) {
      // The scripted time is passed on, not the current one. An event due at 51.234 ms but
      // delivered when the clock has jumped to 52 ms still has its latency counted from 51.234 ms.
      queue_.push(script_.front().event, script_.front().arrival);
      script_.pop_front();
    }
    // The queue closes only once the script is empty, so an event scheduled after the closing time
    // is still delivered. Later calls close it again, so closing must be repeatable.
    if (script_.empty() && now_ >= close_at_) queue_.close();
  }

 private:
  mediahost::EventQueue& queue_;
  std::deque<mediahost::TimedEvent> script_;
  LiveTime now_{0};
  LiveTime close_at_{0};
};

class CaptureSink final : public mediahost::LiveSink {
 public:
  void write(std::span<const uint8_t> pcm) override { bytes.insert(bytes.end(), pcm.begin(), pcm.end()); }
  std::optional<uint64_t> queued_frames() override { return reported; }
  Bytes bytes;
  // Left empty, it says that the sink cannot count its queue, and the player goes by the clock. A
  // value set by a test is reported unchanged however much is written.
  std::optional<uint64_t> reported;
};

// The same events through a decoder of its own, each applied at the frame the player reports
// for it: what the player must have produced.
Bytes replay(const std::vector<MidiEvent>& events, const mediahost::LiveReport& report, uint64_t frames) {
  Decoder decoder(Source::bytes(bank_bytes()), options());
  // Must come before the first send: it prepares the decoder for events whose ticks are used here
  // as output frames.
  mediahost::start_live_events(decoder);
  Bytes out;
  const Decoder::Sink keep = [&](std::span<const uint8_t> pcm) { out.insert(out.end(), pcm.begin(), pcm.end()); };
  uint64_t at = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    // Needs a report made with keep_latencies; at() throws if an event has no entry.
    const uint64_t frame = report.latencies.at(i).frame;
    // An event with status 0 only lets time pass. If the last event was applied at frame 0 and the
    // next at 440, it renders the 440 frames between them. Reported frames must not decrease, or
    // the unsigned difference would wrap.
    MidiEvent silence{};
    silence.tick = static_cast<uint32_t>(frame - at);
    decoder.send(silence, keep);
    at = frame;
    decoder.send(events[i], keep);
  }
  // Renders what follows the last event, so that the replay is as long as the player's output and
  // the two can be compared whole.
  MidiEvent rest{};
  rest.tick = static_cast<uint32_t>(frames - at);
  decoder.send(rest, keep);
  return out;
}

TEST(LivePlayer, EventsReachTheNextBatchWithinOneBatchPlusThePeriod) {
  mediahost::EventQueue queue;
  ScriptedClock clock(queue);
  const std::vector<MidiEvent> events = {event(0xC0, 0, 5, 0), event(0x90, 0, 60, 100), event(0x90, 0, 64, 90),
                                         event(0x80, 0, 60, 0), event(0x80, 0, 64, 0)};
  // The first event is there before playing starts, the third falls inside a batch, and the last
  // two arrive together, so they must be applied at the same frame.
  const LiveTime arrivals[] = {0ms, 1ms, 51'234us, 200'017us, 200'017us};
  for (size_t i = 0; i < events.size(); ++i) clock.at(arrivals[i], events[i]);
  clock.close_at(250ms);
  // The clock otherwise delivers only when the player sleeps. Without this call the event at time
  // 0 would arrive after a period had been queued and could not play at frame 0.
  clock.deliver();

  Decoder decoder(Source::bytes(bank_bytes()), options());
  CaptureSink sink;
  mediahost::LiveOptions live;
  live.lead_frames = 441;  // a 10 ms period
  live.tail_frames = 4410;
  live.keep_latencies = true;
  const mediahost::LiveReport report = mediahost::play_live(decoder, queue, sink, clock, live);

  ASSERT_EQ(report.events, events.size());
  // A batch lasts just under 1 ms and the period 10 ms, so the later events must show latencies of
  // about 9 to 11 ms.
  const double batch = 44.0 / 44100, period = 441.0 / 44100;
  EXPECT_EQ(report.latencies[0].frame, 0u) << "an event before anything is queued plays at once";
  EXPECT_EQ(report.latencies[0].seconds, 0.0);
  for (size_t i = 1; i < events.size(); ++i) {  // later ones wait behind the period queued
    const auto& l = report.latencies[i];
    EXPECT_EQ(l.frame % 44, 0u) << "event " << i << " not at a batch boundary";
    EXPECT_LE(l.seconds, period + batch) << "event " << i;
    EXPECT_GE(l.seconds, period - batch) << "event " << i;
  }
  EXPECT_EQ(report.latencies[3].frame, report.latencies[4].frame) << "events arriving together share a batch";
  EXPECT_FALSE(report.stopped);
  // Input ends at 250 ms; the tail follows; nothing is rendered beyond it.
  EXPECT_GE(report.frames, 250u * 44100 / 1000 + live.tail_frames);
  // 250 ms is 11025 frames, and the tail brings it to 15435, the least allowed. The period and two
  // batches of slack add 529, so 15964 is the most.
  EXPECT_LE(report.frames, 250u * 44100 / 1000 + live.tail_frames + live.lead_frames + 2 * 44);
  // A frame is 4 bytes: two channels of 16-bit samples.
  ASSERT_EQ(sink.bytes.size(), report.frames * 4);
  // Equality byte for byte shows that each event took effect exactly at its reported frame, and
  // that rendering in batches left no trace in the sound.
  EXPECT_EQ(sink.bytes, replay(events, report, report.frames));
}

TEST(LivePlayer, KeepsOnePeriodAheadOfTheClock) {
  mediahost::EventQueue queue;
  ScriptedClock clock(queue);
  clock.close_at(1s);
  Decoder decoder(Source::bytes(bank_bytes()), options(22050));
  class Watch final : public mediahost::LiveSink {
   public:
    explicit Watch(ScriptedClock& c) : clock(c) {}
    void write(std::span<const uint8_t> pcm) override {
      frames += pcm.size() / 4;
      // The frames a device would have played by now, with the clock counted in nanoseconds. At 50
      // ms this gives 1102, the half frame being cut off.
      const uint64_t played = static_cast<uint64_t>(clock.now().count() * 22050 / 1'000'000'000);
      // Taking the smaller value first gives 0 when the clock has passed the output, where a plain
      // unsigned subtraction would wrap to a huge lead.
      max_ahead = std::max(max_ahead, frames - std::min(frames, played));
    }
    ScriptedClock& clock;
    uint64_t frames = 0, max_ahead = 0;
  } sink(clock);
  mediahost::LiveOptions live;
  live.lead_frames = 1102;  // 50 ms
  const mediahost::LiveReport report = mediahost::play_live(decoder, queue, sink, clock, live);
  EXPECT_EQ(report.frames, sink.frames);
  EXPECT_GE(report.frames, 22050u);
  // One second of input, plus the 1102 frames of lead and one batch of 22, allows 23174 frames at
  // most.
  EXPECT_LE(report.frames, 22050u + live.lead_frames + 22);
  EXPECT_GE(sink.max_ahead, live.lead_frames);
  EXPECT_LE(sink.max_ahead, live.lead_frames + 22) << "more than a period and a batch queued";
}

TEST(LivePlayer, ADeviceThatCountsItsQueueSetsThePaceInsteadOfTheClock) {
  mediahost::EventQueue queue;
  ScriptedClock clock(queue);
  // With the input closed before playing starts, only the tail is rendered.
  queue.close();
  Decoder decoder(Source::bytes(bank_bytes()), options());
  CaptureSink sink;
  sink.reported = 0;  // a device that always has room
  mediahost::LiveOptions live;
  live.lead_frames = 441;
  live.tail_frames = 44100;
  const mediahost::LiveReport report = mediahost::play_live(decoder, queue, sink, clock, live);
  // 44100 frames are 1002 batches and a remainder, so a further batch is needed: 1003 batches, or
  // 44132 frames.
  EXPECT_EQ(report.frames, 1003u * 44) << "the tail, in whole batches";
  EXPECT_EQ(clock.now(), 0ns) << "the player waited on the clock although the device had room";
}

TEST(LivePlayer, StopsAtTheNextBatchWhenAsked) {
  mediahost::EventQueue queue;
  ScriptedClock clock(queue);
  // Far later than the stop, so the end of input cannot be what ends the run.
  clock.close_at(10s);
  Decoder decoder(Source::bytes(bank_bytes()), options());
  std::atomic<bool> stop{false};
  class Stopper final : public mediahost::LiveSink {
   public:
    explicit Stopper(std::atomic<bool>& s) : stop(s) {}
    void write(std::span<const uint8_t> pcm) override {
      frames += pcm.size() / 4;
      // 4400 frames are exactly 100 batches. The flag is set while the hundredth is being written,
      // and the exact count below requires the player to see it before rendering another batch or
      // any tail.
      if (frames >= 4400) stop = true;
    }
    std::atomic<bool>& stop;
    uint64_t frames = 0;
  } sink(stop);
  mediahost::LiveOptions live;
  live.lead_frames = 441;
  live.stop = &stop;
  const mediahost::LiveReport report = mediahost::play_live(decoder, queue, sink, clock, live);
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(report.frames, 4400u);
}

TEST(LivePlayer, CountsTheUnderrunsOfAPlayerThatFallsBehind) {
  mediahost::EventQueue queue;
  ScriptedClock clock(queue);
  // Closing at 0 and delivering at once leaves an empty, closed queue, so the run is just the tail
  // of 100 batches.
  clock.close_at(0ms);
  clock.deliver();
  Decoder decoder(Source::bytes(bank_bytes()), options());
  class Slow final : public mediahost::LiveSink {
   public:
    explicit Slow(ScriptedClock& c) : clock(c) {}
    void write(std::span<const uint8_t>) override {
      // A stall of 20 ms is twice the 10 ms kept queued, so the output has run dry by the time the
      // player continues.
      if (++writes % 10 == 0) clock.advance(20ms);  // every tenth batch stalls beyond the period
    }
    ScriptedClock& clock;
    int writes = 0;
  } sink(clock);
  mediahost::LiveOptions live;
  live.lead_frames = 441;
  live.tail_frames = 100 * 44;
  const mediahost::LiveReport report = mediahost::play_live(decoder, queue, sink, clock, live);
  EXPECT_EQ(report.frames, 100u * 44);
  // The 100 writes stall ten times, at the 10th, 20th and so on up to the 100th. No batch follows
  // the last stall, which leaves nine underruns.
  EXPECT_EQ(report.underruns, 9u) << "each stall but the last (after which nothing is rendered) runs dry";
}

TEST(RawFileSink, AppearsOnlyWhenFinishedAndLeavesAnOldFileAloneOtherwise) {
  host_test::TempFile target("live-sink");
  mediahost::write_bytes(target.path(), Bytes{'o', 'l', 'd'});
  // As signed 8-bit samples these are 0, 127, -128 and -1. Unsigned output flips the top bit of
  // each, so 0x00 becomes 0x80 and 0x80 becomes 0x00.
  const Bytes pcm = {0x00, 0x7F, 0x80, 0xFF};
  {
    mediahost::RawFileSink sink(target.path(), 8);
    sink.write(pcm);
  }  // dropped without finish()
  EXPECT_EQ(mediahost::read_file(target.path()), (Bytes{'o', 'l', 'd'}));
  mediahost::RawFileSink sink(target.path(), 8);
  sink.write(pcm);
  // Even after a write the target keeps its old content; only finish() replaces it, so nobody
  // reading the file meets a half-written one.
  EXPECT_EQ(mediahost::read_file(target.path()), (Bytes{'o', 'l', 'd'}));
  sink.finish();
  EXPECT_EQ(mediahost::read_file(target.path()), (Bytes{0x80, 0xFF, 0x00, 0x7F})) << "8-bit PCM goes out unsigned";
  const std::string name = target.path().filename().string();
  // Looks for a leftover working file, recognised by having the target's name inside a longer one.
  // Unrelated files in the shared directory are ignored.
  for (const auto& entry : std::filesystem::directory_iterator(target.path().parent_path())) {
    const std::string other = entry.path().filename().string();
    EXPECT_TRUE(other == name || other.find(name) == std::string::npos) << "left behind: " << entry.path();
  }
}

TEST(RawFileSink, NamesTheFileItCannotCreate) {
  try {
    // The failure must come from the constructor, before any sound has been rendered for the file.
    mediahost::RawFileSink sink("/no-such-dir/live.raw", 16);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "/no-such-dir/live.raw: cannot create (No such file or directory)");
  }
}

// Writes bytes into a pipe at given times after `start`, then closes it.
void write_at(int fd, LiveTime start, const std::vector<std::pair<LiveTime, Bytes>>& script) {
  mediahost::SteadyClock clock;
  for (const auto& [when, bytes] : script) {
    // Waits for an absolute time, so a late write does not push back the ones after it.
    clock.sleep_until(start + when);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

TEST(RawMidiInput, QueuesParsedEventsAndClosesAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  mediahost::SteadyClock clock;
  mediahost::EventQueue queue;
  {
    mediahost::RawMidiInput input(fds[0], queue, clock);
    // Three events are hidden in here. The timing byte 0xF8 and the 0xFE inside the first note
    // must be skipped without disturbing it; 62 and 0 form a second note on by running status; the
    // system exclusive message up to 0xF7 is dropped; 0xC1 7 is a program change on channel 1.
    const Bytes bytes = {0xF8, 0x90, 60, 0xFE, 100, 62, 0, 0xF0, 1, 2, 0xF7, 0xC1, 7};
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    bool closed = false;
    std::vector<mediahost::TimedEvent> got;
    // Polls for at least five seconds before giving up, so a reader that never closes the queue
    // fails the test instead of hanging it.
    for (int i = 0; i < 5000 && !closed; ++i) {
      // The events are collected before the flag is looked at, so those handed over together with
      // the closing are not lost.
      for (const auto& e : queue.take(closed)) got.push_back(e);
      if (!closed) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(closed);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].event.data1, 62);
    EXPECT_EQ(got[1].event.data2, 0);
    EXPECT_EQ(got[2].event.status, 0xC0);
    EXPECT_EQ(got[2].event.channel, 1);
    // The writer closing its end is the normal end of input and must not be reported as an error.
    EXPECT_TRUE(input.error().empty());
  }
  ::close(fds[0]);
}

TEST(RawMidiInput, EndsItsThreadWhenDroppedWhileTheWriterStaysOpen) {
  int fds[2];
  // The writing end stays open and silent, so the reader sees neither data nor an end of file.
  // Dropping the input has to end its thread by itself, and the descriptors are closed only after
  // that.
  ASSERT_EQ(::pipe(fds), 0);
  mediahost::SteadyClock clock;
  mediahost::EventQueue queue;
  { mediahost::RawMidiInput input(fds[0], queue, clock); }  // must not hang
  ::close(fds[0]);
  ::close(fds[1]);
}

// Real time, end to end below the tool: notes written into a pipe at known times, played into a
// capture; each note sounds from the frame the player reports, after silence. The latency is
// reported, not timed: a loaded machine may delay any thread.
TEST(LiveEndToEnd, NotesFromAPipeSoundWhereThePlayerSaysAndTheLatencyIsReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  mediahost::SteadyClock clock;
  mediahost::EventQueue queue;
  Decoder decoder(Source::bytes(bank_bytes()), options());
  CaptureSink sink;
  mediahost::LiveOptions live;
  live.lead_frames = 441;
  live.tail_frames = 2205;
  live.keep_latencies = true;
  const LiveTime start = clock.now();
  // After its last message the writer closes the pipe. That ends the input, and play_live returns
  // once the tail has been rendered.
  std::thread writer(write_at, fds[1], start,
                     std::vector<std::pair<LiveTime, Bytes>>{{100ms, {0x90, 60, 100}},
                                                             {250ms, {0x80, 60, 0}},
                                                             {400ms, {0x90, 67, 100}},
                                                             {550ms, {0x80, 67, 0}}});
  mediahost::LiveReport report;
  {
    // The inner scope ends the reader thread before the descriptor it reads from is closed.
    mediahost::RawMidiInput input(fds[0], queue, clock);
    report = mediahost::play_live(decoder, queue, sink, clock, live);
  }
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(report.events, 4u);
  // Reads the first channel of a frame as a little-endian signed 16-bit sample; the second channel
  // is not looked at.
  const auto sample = [&](uint64_t frame) {
    return static_cast<int16_t>(sink.bytes[frame * 4] | sink.bytes[frame * 4 + 1] << 8);
  };
  // Covers `from` up to but not including `to`, and `to` must not lie beyond the captured frames.
  const auto silent = [&](uint64_t from, uint64_t to) {
    for (uint64_t f = from; f < to; ++f)
      if (sample(f) != 0) return false;
    return true;
  };
  const uint64_t on1 = report.latencies[0].frame, off1 = report.latencies[1].frame;
  const uint64_t on2 = report.latencies[2].frame;
  EXPECT_LT(on1, off1);
  EXPECT_LT(off1, on2);
  EXPECT_TRUE(silent(0, on1)) << "sound before the first note";
  // 441 frames are 10 ms. A note applied later than the reported frame by that much would leave
  // this stretch silent.
  EXPECT_FALSE(silent(on1, on1 + 441)) << "no sound in the 10 ms after the first note";
  EXPECT_FALSE(silent(on2, on2 + 441)) << "no sound in the 10 ms after the second note";
  for (const auto& l : report.latencies) {
    EXPECT_GE(l.seconds, 0.0);
    EXPECT_LT(l.seconds, 1.0) << "an event waited a second";
  }
  // Stored with the test's result in GoogleTest's report file, in milliseconds, while the player
  // reports seconds.
  testing::Test::RecordProperty("latency_min_ms", std::to_string(report.latency_min * 1000));
  testing::Test::RecordProperty("latency_max_ms", std::to_string(report.latency_max * 1000));
  std::printf("latency from arrival to first output frame, 10 ms period: min %.2f ms, mean %.2f ms, max %.2f ms\n",
              report.latency_min * 1000, report.latency_mean * 1000, report.latency_max * 1000);
}

}  // namespace
