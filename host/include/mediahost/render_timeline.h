// What a rendering did over time, kept small: the waveform's extremes, the voices in use and the
// MIDI channels playing, recorded once per decode call and merged into at most kMaxBuckets
// buckets (pairs of buckets merge whenever the list fills up, so any song length fits), then
// drawn as an SVG picture.
//
//   mediahost::RenderTimeline timeline(44100);
//   timeline.record(pcm_frames, low, high, census);  // after every decode call
//   timeline.write_svg("song.svg", "song.mid");
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mediahost/output_file.h"
#include "mediahost/voice_census.h"

namespace mediahost {

class RenderTimeline {
 public:
  static constexpr size_t kMaxBuckets = 4096;

  struct Bucket {
    uint64_t frames = 0;      // output frames covered
    float low = 0, high = 0;  // waveform extremes over both sides, -1..1
    uint32_t voices = 0;      // most voices in use at the end of any decode call in the bucket
    uint16_t channels = 0;    // channels with a voice playing at the end of any of those calls
  };

  RenderTimeline(uint32_t sample_rate, uint32_t voice_pool);

  // One decode call: `frames` frames whose samples ranged from `low` to `high` (-1..1), and the
  // voices sounding when it returned.
  void record(uint64_t frames, float low, float high, const VoiceCensus& census);

  // The extremes of interleaved PCM as the decoder writes it (signed 8 or 16 bits), as -1..1.
  static void pcm_range(const uint8_t* pcm, size_t bytes, uint32_t bits, float& low, float& high);

  const std::vector<Bucket>& buckets() const { return buckets_; }
  uint64_t frames() const { return total_frames_; }

  // The SVG picture: waveform envelope, voices in use, channel lanes, time axis. The writers
  // replace the file only when the whole picture is written (output_file.h) and throw
  // std::runtime_error naming the file when it cannot be.
  std::string svg(const std::string& title) const;
  void write_svg(const std::filesystem::path& path, const std::string& title) const;
  void write_svg(OutputFile& out, const std::string& title) const;  // and commits `out`

 private:
  void merge_pairs();

  uint32_t sample_rate_;
  uint32_t voice_pool_;
  uint64_t bucket_frames_ = 0;  // frames a bucket gathers before the next one starts (0: unset)
  uint64_t total_frames_ = 0;
  std::vector<Bucket> buckets_;
};

}  // namespace mediahost
