// The renderer's timeline: bounded per-call records, and their SVG picture.
#include "mediahost/render_timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace mediahost {
namespace {

// An apostrophe passes through unchanged, so the result fits element text and double-quoted
// attributes but not single-quoted ones.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every argument is a double, so a format may use only floating-point conversions such as %.0f;
// integers are appended with std::to_string instead. Arguments the format does not name are
// ignored. Text beyond 159 characters is cut, so longer markup has to be appended in pieces.
std::string fmt(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

// m:ss, or m:ss.s when the step between labels is below a second.
std::string clock(double seconds, bool tenths) {
  const auto minutes = static_cast<int>(seconds / 60);
  const double rest = seconds - minutes * 60.0;
  char text[32];
  // The width of 4 counts the point and the tenth, so 63.5 seconds gives 1:03.5 with its leading
  // zero.
  if (tenths) {
    std::snprintf(text, sizeof text, "%d:%04.1f", minutes, rest);
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", minutes, static_cast<int>(rest + 0.5));
  }
  return text;
}

// Picture geometry, in SVG user units.
constexpr double kWidth = 1200, kLeft = 80, kRight = 20;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
// 1200 - 80 - 20 leaves 1100 units, hence 1100 columns of exactly one unit each; the drawing loops
// rely on this when they use kLeft + x as a coordinate.
constexpr int kColumns = static_cast<int>(kPlotWidth);
constexpr double kWaveTop = 50, kWaveHeight = 180;
constexpr double kVoiceTop = 260, kVoiceHeight = 100;
constexpr double kLaneTop = 390, kLaneHeight = 14;
constexpr double kAxisTop = kLaneTop + 16 * kLaneHeight + 8;
// The 40 units under the axis hold the time labels at +16 and the axis caption at +32.
constexpr double kHeight = kAxisTop + 40;

}  // namespace

RenderTimeline::RenderTimeline(uint32_t sample_rate, uint32_t voice_pool)
    : sample_rate_(sample_rate), voice_pool_(voice_pool) {
  // Together with the same reservation in merge_pairs(), this lets record() append buckets without
  // the vector growing step by step.
  buckets_.reserve(kMaxBuckets);
}

// Both extremes start at zero, so low <= 0 <= high holds for every input, and an empty chunk gives
// 0 and 0. A bit depth other than 16 is read as signed 8-bit samples.
void RenderTimeline::pcm_range(const uint8_t* pcm, size_t bytes, uint32_t bits, float& low, float& high) {
  int lo = 0, hi = 0;
  if (bits == 16) {
    // The test on i + 1 ignores an odd trailing byte instead of reading past the end.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      // The bytes are joined low byte first and then reinterpreted as signed: 0x00 0x80 becomes
      // 0x8000, which is -32768.
      const auto v = static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | pcm[i + 1] << 8));
      lo = std::min<int>(lo, v);
      hi = std::max<int>(hi, v);
    }
    // Dividing by 32768 maps the lowest sample to exactly -1, while the highest, 32767, stays just
    // below +1.
    low = static_cast<float>(lo) / 32768.0f;
    high = static_cast<float>(hi) / 32768.0f;
  } else {
    for (size_t i = 0; i < bytes; ++i) {
      const auto v = static_cast<int8_t>(pcm[i]);
      lo = std::min<int>(lo, v);
      hi = std::max<int>(hi, v);
    }
    low = static_cast<float>(lo) / 128.0f;
    high = static_cast<float>(hi) / 128.0f;
  }
}

void RenderTimeline::record(uint64_t frames, float low, float high, const VoiceCensus& census) {
  if (frames == 0) return;
  // The length of the first non-empty call sets the bucket size; afterwards only merge_pairs()
  // changes it.
  if (bucket_frames_ == 0) bucket_frames_ = frames;
  // A bucket is closed once it holds at least bucket_frames_. A call is never split between
  // buckets, so one may run over that size.
  if (buckets_.empty() || buckets_.back().frames >= bucket_frames_) {
    if (buckets_.size() == kMaxBuckets) merge_pairs();
    // The test is repeated because merging doubles the target: with an odd number of buckets the
    // unpaired last one is now short and can take this call itself.
    if (buckets_.empty() || buckets_.back().frames >= bucket_frames_) buckets_.push_back(Bucket{});
  }
  Bucket& b = buckets_.back();
  // The first call sets the range outright, so the bucket's initial values have no part in the
  // minimum and maximum.
  if (b.frames == 0) {
    b.low = low;
    b.high = high;
  } else {
    b.low = std::min(b.low, low);
    b.high = std::max(b.high, high);
  }
  b.frames += frames;
  // Voices keep their peak and channels a union of bits, so a brief event stays visible however
  // long the bucket becomes.
  b.voices = std::max(b.voices, census.active);
  b.channels = static_cast<uint16_t>(b.channels | census.channel_mask);
  // The total must stay equal to the sum of the buckets' frames, since svg() places each bucket by
  // its running start divided by this total.
  total_frames_ += frames;
}

// Halves the number of buckets by joining neighbours in time order. Time resolution is lost, but
// the extremes, voice peaks, channel bits and total length are kept.
void RenderTimeline::merge_pairs() {
  std::vector<Bucket> merged;
  merged.reserve(kMaxBuckets);
  for (size_t i = 0; i < buckets_.size(); i += 2) {
    Bucket b = buckets_[i];
    // With an odd count the last bucket has no partner and is carried over as it is.
    if (i + 1 < buckets_.size()) {
      const Bucket& c = buckets_[i + 1];
      b.low = std::min(b.low, c.low);
      b.high = std::max(b.high, c.high);
      b.frames += c.frames;
      b.voices = std::max(b.voices, c.voices);
      b.channels = static_cast<uint16_t>(b.channels | c.channels);
    }
    merged.push_back(b);
  }
  buckets_ = std::move(merged);
  bucket_frames_ *= 2;
}

std::string RenderTimeline::svg(const std::string& title) const {
  // Fold the buckets into pixel columns: each column takes every bucket that overlaps its span of
  // time, so narrow peaks survive however many buckets share a column.
  struct Column {
    bool used = false;
    float low = 0, high = 0;
    uint32_t voices = 0;
    uint16_t channels = 0;
  };
  std::vector<Column> columns(kColumns);
  // The floor of 1 avoids dividing by zero when nothing was recorded.
  const double total = std::max<double>(static_cast<double>(total_frames_), 1.0);
  uint64_t start = 0;
  uint32_t peak_voices = 0;
  for (const Bucket& b : buckets_) {
    const uint64_t end = start + b.frames;
    // Rounding outwards includes partly covered columns. With 2200 frames in all, a column spans 2
    // frames, so a bucket from frame 3 to 7 maps to 1.5 and 3.5 and fills columns 1 to 3.
    int first = static_cast<int>(std::floor(static_cast<double>(start) / total * kColumns));
    int last = static_cast<int>(std::ceil(static_cast<double>(end) / total * kColumns)) - 1;
    first = std::clamp(first, 0, kColumns - 1);
    // Using first as the lower bound gives even the shortest bucket one column.
    last = std::clamp(last, first, kColumns - 1);
    for (int x = first; x <= last; ++x) {
      Column& c = columns[x];
      if (!c.used) {
        c.low = b.low;
        c.high = b.high;
      } else {
        c.low = std::min(c.low, b.low);
        c.high = std::max(c.high, b.high);
      }
      c.used = true;
      c.voices = std::max(c.voices, b.voices);
      c.channels = static_cast<uint16_t>(c.channels | b.channels);
    }
    peak_voices = std::max(peak_voices, b.voices);
    start = end;
  }
  const double seconds = static_cast<double>(total_frames_) / sample_rate_;
  // The voices' scale: the peak rounded up to a multiple of 8, so that a quiet song's line is not
  // flattened against a pool that it never comes close to filling.
  const uint32_t voice_top =
      std::min(std::max<uint32_t>((peak_voices + 7) / 8 * 8, 8), std::max<uint32_t>(voice_pool_, 8));
  // A peak of 13 with a pool of 24 gives a scale of 16; a peak of 18 with a pool of 20 rounds to
  // 24 and is capped at 20. The double keeps the later division of voices fractional.
  const double voice_scale = voice_top;

  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += fmt(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" ",
      kWidth, kHeight, kWidth, kHeight);
  s += "font-family=\"sans-serif\" font-size=\"11\">\n";
  s += "<title>" + xml_escape(title) + "</title>\n";
  s += fmt("<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", kWidth, kHeight);
  s += "<text x=\"" + fmt("%.0f", kLeft) + "\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" +
       xml_escape(title) + "</text>\n";
  s += "<text x=\"" + fmt("%.0f", kWidth - kRight) + "\" y=\"22\" text-anchor=\"end\" fill=\"#555555\">" +
       clock(seconds, true) + " of music, peak " + std::to_string(peak_voices) + " of " +
       std::to_string(voice_pool_) + " voices</text>\n";

  // Time grid: a step from the usual clock divisions that gives at most about a dozen labels.
  const double steps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
  double step = steps[std::size(steps) - 1];
  for (const double candidate : steps) {
    // The first step that fits wins, so the table must stay in ascending order. For 200 seconds,
    // 15 would give 13.3 intervals and is passed over; 30 gives 6.7 and is chosen. If none fits,
    // the largest step remains.
    if (seconds / candidate <= 12) {
      step = candidate;
      break;
    }
  }
  s += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  // The small addend absorbs rounding: 0.3 / 0.1 comes out just below 3 in doubles, and the last
  // label would otherwise be lost.
  const auto labels = static_cast<int>(std::floor(seconds / step + 1e-6));
  for (int k = 0; k <= labels; ++k) {
    // For an empty timeline the lower limit avoids 0 / 0, leaving one grid line at the left edge.
    const double x = kLeft + k * step / std::max(seconds, 1e-9) * kPlotWidth;
    s += fmt("<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\"/>\n", x, kWaveTop, x, kAxisTop);
  }
  s += "</g>\n<g text-anchor=\"middle\" fill=\"#333333\">\n";
  for (int k = 0; k <= labels; ++k) {
    const double x = kLeft + k * step / std::max(seconds, 1e-9) * kPlotWidth;
    s += fmt("<text x=\"%.1f\" y=\"%.0f\">", x, kAxisTop + 16) + clock(k * step, step < 1) + "</text>\n";
  }
  s += fmt("<text x=\"%.1f\" y=\"%.0f\">time (minutes:seconds)</text>\n", kLeft + kPlotWidth / 2,
           kAxisTop + 32);
  s += "</g>\n";

  // Waveform envelope: the highest sample of each column along the top, the lowest back along
  // the bottom.
  const double mid = kWaveTop + kWaveHeight / 2;
  s += fmt("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#999999\"/>\n",
           kLeft, kWaveTop, kPlotWidth, kWaveHeight);
  s += fmt("<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#bbbbbb\"/>\n", kLeft, mid,
           kLeft + kPlotWidth, mid);
  s += "<path fill=\"#3a6ea5\" stroke=\"#3a6ea5\" stroke-width=\"0.5\" d=\"";
  bool any = false;
  for (int x = 0; x < kColumns; ++x) {
    // SVG's y axis points down, so positive samples are subtracted from the middle: 0.5 lands at
    // 140 - 45 = 95. Clamping keeps the outline inside its frame.
    const double y = mid - std::clamp(columns[x].high, -1.0f, 1.0f) * kWaveHeight / 2;
    s += fmt(any ? "L%.0f %.1f " : "M%.0f %.1f ", kLeft + x, y);
    any = true;
  }
  // Going back from right to left makes top and bottom one closed outline. The top uses each
  // column's left edge and the bottom its right edge.
  for (int x = kColumns - 1; x >= 0; --x) {
    const double y = mid - std::clamp(columns[x].low, -1.0f, 1.0f) * kWaveHeight / 2;
    s += fmt("L%.0f %.1f ", kLeft + x + 1, y);
  }
  s += "Z\"/>\n";
  s += "<g text-anchor=\"end\" fill=\"#333333\">\n";
  s += fmt("<text x=\"%.0f\" y=\"%.0f\">+1</text>\n", kLeft - 6, kWaveTop + 10);
  s += fmt("<text x=\"%.0f\" y=\"%.1f\">0</text>\n", kLeft - 6, mid + 4);
  s += fmt("<text x=\"%.0f\" y=\"%.0f\">-1</text>\n", kLeft - 6, kWaveTop + kWaveHeight);
  s += fmt("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"start\" font-weight=\"bold\">waveform</text>\n", kLeft,
           kWaveTop - 6);
  s += "</g>\n";

  // Voices in use, as a filled step line against the pool size.
  const double base = kVoiceTop + kVoiceHeight;
  s += fmt("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#999999\"/>\n",
           kLeft, kVoiceTop, kPlotWidth, kVoiceHeight);
  s += fmt(
      "<path fill=\"#e07b39\" fill-opacity=\"0.6\" stroke=\"#b85a1f\" stroke-width=\"0.8\" d=\"M%.0f %.0f ",
      kLeft, base);
  for (int x = 0; x < kColumns; ++x) {
    const double y = base - columns[x].voices / voice_scale * kVoiceHeight;
    // Two points at the same height span the column, so changes between columns appear as vertical
    // steps rather than slopes.
    s += fmt("L%.0f %.1f L%.0f %.1f ", kLeft + x, y, kLeft + x + 1, y);
  }
  s += fmt("L%.0f %.0f Z\"/>\n", kLeft + kColumns, base);
  s += "<g text-anchor=\"end\" fill=\"#333333\">\n";
  s += fmt("<text x=\"%.0f\" y=\"%.0f\">", kLeft - 6, kVoiceTop + 10) + std::to_string(voice_top) +
       "</text>\n";
  s += fmt("<text x=\"%.0f\" y=\"%.0f\">0</text>\n", kLeft - 6, base);
  s += fmt("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"start\" font-weight=\"bold\">voices in use", kLeft,
           kVoiceTop - 6);
  // This completes the text element left open by the previous append.
  s += " (pool of " + std::to_string(voice_pool_) + ")</text>\n";
  s += "</g>\n";

  // Channel lanes: one row per MIDI channel, a bar wherever a voice of that channel sounded.
  s += fmt("<text x=\"%.0f\" y=\"%.0f\" font-weight=\"bold\" fill=\"#333333\">", kLeft, kLaneTop - 6);
  s += "channels (a bar where a voice of the channel sounds)</text>\n";
  for (int ch = 0; ch < 16; ++ch) {
    const double y = kLaneTop + ch * kLaneHeight;
    s +=
        fmt("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" ", kLeft, y, kPlotWidth, kLaneHeight);
    s += ch % 2 == 0 ? "fill=\"#f4f4f4\"/>\n" : "fill=\"#ffffff\"/>\n";
    s += fmt("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\" fill=\"#333333\">", kLeft - 6,
             y + kLaneHeight - 3);
    // Lanes count from 0 and labels from 1, so index 9 is channel 10, the General MIDI drum
    // channel.
    s += ch == 9 ? "10 drums" : std::to_string(ch + 1);
    s += "</text>\n";
    static constexpr const char* kColours[16] = {
        "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
        "#bcbd22", "#17becf", "#393b79", "#ad494a", "#637939", "#8c6d31", "#7b4173", "#3182bd"};
    const std::string colour = kColours[ch];
    int x = 0;
    while (x < kColumns) {
      if ((columns[x].channels >> ch & 1) == 0) {
        ++x;
        continue;
      }
      // Neighbouring columns with the channel's bit set share one rectangle: columns 100 to 149
      // become a bar at x = 180, 50 wide.
      const int run_start = x;
      while (x < kColumns && (columns[x].channels >> ch & 1) != 0) ++x;
      s += fmt("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" ", kLeft + run_start, y + 2,
               static_cast<double>(x - run_start), kLaneHeight - 4);
      s += "fill=\"" + colour + "\"/>\n";
    }
  }
  // SVG paints in document order, so the frame comes last to lie over the lane backgrounds.
  s += fmt("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#999999\"/>\n",
           kLeft, kLaneTop, kPlotWidth, 16 * kLaneHeight);
  s += "</svg>\n";
  return s;
}

void RenderTimeline::write_svg(const std::filesystem::path& path, const std::string& title) const {
  // The optional lets construction alone sit in the try block while the file lives on for the
  // write below.
  std::optional<OutputFile> out;
  try {
    out.emplace(path);
  } catch (const std::system_error& e) {
    throw std::runtime_error(path.string() + ": cannot create the plot (" + e.code().message() + ")");
  }
  write_svg(*out, title);
}

// Takes a file the caller has already opened, which lets render() find a bad plot path before
// rendering begins.
void RenderTimeline::write_svg(OutputFile& out, const std::string& title) const {
  const std::string text = svg(title);
  try {
    // A short write is thrown as a system_error so that it gets the same message, naming the file,
    // as a system_error from commit().
    if (std::fwrite(text.data(), 1, text.size(), out.stream()) != text.size()) {
      throw std::system_error(errno, std::generic_category());
    }
    // The commit must follow the complete write, because it is what puts the new file in place of
    // its target.
    out.commit();
  } catch (const std::system_error& e) {
    throw std::runtime_error(out.name() + ": cannot write the plot (" + e.code().message() + ")");
  }
}

}  // namespace mediahost
