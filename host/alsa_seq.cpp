// The ALSA sequencer port: events from connected programs, as MIDI bytes, into the live queue.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "mediahost/alsa_output.h"

namespace mediahost {
namespace {

// Takes the negative code an ALSA call returned, as it stands, and turns it into an exception. It
// never returns, so callers need no exit path after it.
[[noreturn]] void seq_fail(const std::string& what, int error) {
  std::string text = "ALSA sequencer: " + what + " (" + snd_strerror(error) + ")";
  if (error == -ENOENT) text += "; the sequencer device /dev/snd/seq is missing (is the snd-seq module loaded?)";
  throw std::runtime_error(text);
}

}  // namespace

AlsaSeqInput::AlsaSeqInput(const std::string& name, EventQueue& queue, LiveClock& clock)
    : queue_(queue), clock_(clock) {
  quiet_alsa_messages();
  int rc = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
  if (rc < 0) {
    // The open failed, so there is no handle to close. This throw happens before the try block,
    // which keeps the handler below from closing one.
    seq_ = nullptr;
    seq_fail("cannot open the sequencer", rc);
  }
  // A constructor that throws gets no destructor call, so the handler has to release whatever
  // exists by then.
  try {
    snd_seq_set_client_name(seq_, name.c_str());
    port_ = snd_seq_create_simple_port(
        seq_, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTHESIZER | SND_SEQ_PORT_TYPE_SOFTWARE |
            SND_SEQ_PORT_TYPE_APPLICATION);
    if (port_ < 0) seq_fail("cannot create the port", port_);
    if ((rc = snd_midi_event_new(256, &coder_)) < 0) seq_fail("cannot create the event decoder", rc);
    snd_midi_event_no_status(coder_, 1);  // a status byte on every message
    // The thread starts last because run() uses the handle and the decoder from its first moments.
    thread_ = std::make_unique<PollThread>([this](int wake_fd) { run(wake_fd); });
  } catch (...) {
    if (coder_ != nullptr) snd_midi_event_free(coder_);
    snd_seq_close(seq_);
    throw;
  }
}

AlsaSeqInput::~AlsaSeqInput() {
  // The thread goes first: run() reads from seq_ and decodes with coder_ until it returns.
  thread_.reset();
  snd_midi_event_free(coder_);
  snd_seq_close(seq_);
}

std::string AlsaSeqInput::address() const {
  return std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_);
}

void AlsaSeqInput::connect_from(const std::string& source) {
  snd_seq_addr_t addr;
  int rc = snd_seq_parse_address(seq_, &addr, source.c_str());
  if (rc < 0) seq_fail("no sequencer port '" + source + "'", rc);
  if ((rc = snd_seq_connect_from(seq_, port_, addr.client, addr.port)) < 0)
    seq_fail("cannot connect from '" + source + "'", rc);
}

void AlsaSeqInput::run(int wake_fd) {
  const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
  std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
  snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(count), POLLIN);
  // The last slot, behind ALSA's own descriptors, holds the wake descriptor that ends the loop.
  fds.back() = {wake_fd, POLLIN, 0};
  uint8_t bytes[256];
  for (;;) {
    // The wait has no timeout, and a signal that interrupts it does not end the thread.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds.back().revents != 0) return;
    snd_seq_event_t* event = nullptr;
    // One wake-up may stand for several events. The handle is non-blocking, so this call returns a
    // negative code once the input is drained.
    while (snd_seq_event_input(seq_, &event) >= 0 && event != nullptr) {
      const long n = snd_midi_event_decode(coder_, bytes, sizeof bytes, event);
      if (n <= 0) continue;  // not a MIDI message (port subscriptions, timer events)
      // Taken once for each sequencer event, so messages parsed from the same bytes share one
      // arrival time.
      const LiveTime arrival = clock_.now();
      parser_.feed({bytes, static_cast<size_t>(n)}, [&](const MidiEvent& e) { queue_.push(e, arrival); });
    }
  }
}

}  // namespace mediahost
