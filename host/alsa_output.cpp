// The ALSA playback device as a live sink.
#include "mediahost/alsa_output.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <stdexcept>

namespace mediahost {
namespace {

void ignore_message(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void quiet_alsa_messages() { snd_lib_error_set_handler(ignore_message); }

void AlsaSink::fail(const std::string& what, int error) const {
  throw std::runtime_error(device_ + ": " + what + " (" + snd_strerror(error) + ")");
}

AlsaSink::AlsaSink(const std::string& device, const AlsaFormat& format, const std::atomic<bool>* stop)
    : device_(device), frame_bytes_(format.channels * format.bits / 8), bits_(format.bits), stop_(stop) {
  quiet_alsa_messages();
  int rc = snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (rc < 0) {
    pcm_ = nullptr;
    fail("cannot open the sound device", rc);
  }
  try {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm_, hw);
    if ((rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
      fail("the device takes no interleaved samples", rc);
    const snd_pcm_format_t pcm_format = format.bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    if ((rc = snd_pcm_hw_params_set_format(pcm_, hw, pcm_format)) < 0)
      fail("the device takes no " + std::to_string(format.bits) + "-bit samples", rc);
    if ((rc = snd_pcm_hw_params_set_channels(pcm_, hw, format.channels)) < 0)
      fail("the device takes no " + std::to_string(format.channels) + "-channel output", rc);
    snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1);
    if ((rc = snd_pcm_hw_params_set_rate(pcm_, hw, format.sample_rate, 0)) < 0)
      fail("the device cannot play at " + std::to_string(format.sample_rate) + " Hz", rc);
    // Two hardware periods to an output period: a device that reports its position only a
    // hardware period at a time still has half an output period queued when it reports.
    unsigned period_us = format.period_ms * 1000 / 2;
    int dir = 0;
    if ((rc = snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, &dir)) < 0)
      fail("the device takes no period near " + std::to_string(format.period_ms) + " ms", rc);
    snd_pcm_uframes_t hw_period = 0;
    snd_pcm_hw_params_get_period_size(hw, &hw_period, &dir);
    snd_pcm_uframes_t buffer = hw_period * 8;
    if ((rc = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer)) < 0)
      fail("the device takes no buffer of four periods", rc);
    if ((rc = snd_pcm_hw_params(pcm_, hw)) < 0) fail("cannot set up the sound device", rc);
    snd_pcm_hw_params_get_period_size(hw, &hw_period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    period_ = 2 * hw_period;
    buffer_ = buffer;

    // Start as soon as one output period is queued: the live player never queues much more.
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm_, sw);
    snd_pcm_sw_params_set_start_threshold(pcm_, sw, period_);
    snd_pcm_sw_params_set_avail_min(pcm_, sw, hw_period);
    if ((rc = snd_pcm_sw_params(pcm_, sw)) < 0) fail("cannot set up the sound device", rc);
  } catch (...) {
    snd_pcm_close(pcm_);
    throw;
  }
}

AlsaSink::~AlsaSink() {
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
}

void AlsaSink::write(std::span<const uint8_t> pcm) {
  const std::span<const uint8_t> bytes = device_bytes(pcm, bits_, scratch_);
  const uint8_t* at = bytes.data();
  snd_pcm_uframes_t left = bytes.size() / frame_bytes_;
  while (left > 0) {
    if (stop_ != nullptr && stop_->load()) return;
    snd_pcm_sframes_t n = snd_pcm_writei(pcm_, at, left);
    if (n == -EAGAIN || n == -EINTR) continue;
    if (n < 0) {
      if (n == -EPIPE) ++underruns_;
      const int rc = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      if (rc < 0) fail("cannot write to the sound device", rc);
      continue;
    }
    at += static_cast<size_t>(n) * frame_bytes_;
    left -= static_cast<snd_pcm_uframes_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
}

std::optional<uint64_t> AlsaSink::queued_frames() {
  if (paced_.has_value() && !*paced_) return std::nullopt;
  snd_pcm_sframes_t delay = 0;
  const int rc = snd_pcm_delay(pcm_, &delay);
  if (!paced_.has_value()) {
    if (written_ < period_) return std::nullopt;  // not started yet: nothing to judge by
    // A device that has started on a period and reports none of it queued plays at no pace.
    paced_ = rc == 0 && delay > 0;
    if (!*paced_) return std::nullopt;
  }
  if (rc < 0) return 0;  // an underrun: nothing queued
  return static_cast<uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0));
}

void AlsaSink::drain() {
  const int rc = snd_pcm_drain(pcm_);
  if (rc < 0 && rc != -EPIPE) fail("cannot finish playing", rc);
}

void AlsaSink::drop() { snd_pcm_drop(pcm_); }

}  // namespace mediahost
