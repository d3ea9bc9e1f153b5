// ALSA glue for live playback: a PCM device as a LiveSink, and a sequencer port that other
// programs connect to (aconnect) feeding the live player's event queue. Built only where ALSA's
// development files are found (not in the cross build); everything else of live playback is in
// live.h and builds everywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mediahost/live.h"

typedef struct _snd_pcm snd_pcm_t;
typedef struct _snd_seq snd_seq_t;
typedef struct snd_midi_event snd_midi_event_t;

namespace mediahost {

// Keeps ALSA's library from printing its own diagnostics on stderr: the errors reach the caller
// as exceptions with one line each. Called by the classes below.
void quiet_alsa_messages();

struct AlsaFormat {
  uint32_t sample_rate = 44100;
  uint32_t channels = 2;
  uint32_t bits = 16;         // 16: S16_LE; 8: U8 (the decoder's signed bytes are converted)
  uint32_t period_ms = 10;    // the output period (two hardware periods); the buffer holds four
};

// A playback device. Errors are std::runtime_error naming the device and ALSA's reason.
class AlsaSink final : public LiveSink {
 public:
  AlsaSink(const std::string& device, const AlsaFormat& format, const std::atomic<bool>* stop = nullptr);
  ~AlsaSink() override;  // closes the device (dropping what is queued unless drain() ran)
  AlsaSink(const AlsaSink&) = delete;
  AlsaSink& operator=(const AlsaSink&) = delete;

  // Blocks while the buffer is full; gives up on the rest when `stop` is set. Underruns are
  // recovered from and counted.
  void write(std::span<const uint8_t> pcm) override;
  // The device's delay once it has started; nothing for a device that plays at no pace of its
  // own (ALSA's null device and plugins over it report nothing queued once started).
  std::optional<uint64_t> queued_frames() override;
  void drain();  // waits until everything written has been played
  void drop();   // stops at once, discarding what is queued

  uint64_t period_frames() const { return period_; }  // the output period: two hardware periods
  uint64_t buffer_frames() const { return buffer_; }
  uint64_t frames_written() const { return written_; }
  uint64_t underruns() const { return underruns_; }
  const std::string& device() const { return device_; }

 private:
  [[noreturn]] void fail(const std::string& what, int error) const;
  std::string device_;
  snd_pcm_t* pcm_ = nullptr;
  uint32_t frame_bytes_ = 0, bits_ = 0;
  uint64_t period_ = 0, buffer_ = 0, written_ = 0, underruns_ = 0;
  std::optional<bool> paced_;
  const std::atomic<bool>* stop_;
  std::vector<uint8_t> scratch_;
};

// A sequencer client with one writable port (a synthesizer's MIDI input) whose events are
// turned into MIDI bytes and go through the same byte parser into `queue`. Throws
// std::runtime_error with a clear reason when there is no sequencer (no /dev/snd/seq).
class AlsaSeqInput {
 public:
  AlsaSeqInput(const std::string& name, EventQueue& queue, LiveClock& clock);
  ~AlsaSeqInput();
  AlsaSeqInput(const AlsaSeqInput&) = delete;
  AlsaSeqInput& operator=(const AlsaSeqInput&) = delete;

  std::string address() const;  // "client:port", as aconnect names it
  // Subscribes the port to a source ("20:0", or a client name as aconnect takes it).
  void connect_from(const std::string& source);

 private:
  void run(int wake_fd);
  EventQueue& queue_;
  LiveClock& clock_;
  snd_seq_t* seq_ = nullptr;
  snd_midi_event_t* coder_ = nullptr;
  int port_ = -1;
  MidiByteParser parser_;
  std::unique_ptr<PollThread> thread_;
};

}  // namespace mediahost
