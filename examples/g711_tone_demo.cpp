// A G.711 round trip of a generated tone, written as WAV files (A-law and µ-law), with the SNR of each.
// Usage: g711_tone_demo <output folder>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "g711.h"

namespace {

constexpr int kRate = 8000;

// 16-bit mono PCM in a canonical 44-byte RIFF/WAVE header, little-endian.
bool write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&out](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put(36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);         // fmt chunk size
  put(1, 2);          // PCM
  put(1, 2);          // mono
  put(kRate, 4);      // frames per second
  put(kRate * 2, 4);  // bytes per second
  put(2, 2);          // bytes per frame
  put(16, 2);         // bits per sample
  out.write("data", 4);
  put(data_bytes, 4);
  for (int16_t s : samples) put(static_cast<uint16_t>(s), 2);
  return static_cast<bool>(out);
}

// Signal-to-noise ratio of a copy against the original, in dB.
double snr_db(const std::vector<int16_t>& original, const std::vector<int16_t>& copy) {
  double signal = 0;
  double noise = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    signal += double(original[i]) * original[i];
    noise += double(original[i] - copy[i]) * (original[i] - copy[i]);
  }
  return 10 * std::log10(signal / noise);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: g711_tone_demo <output folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "g711_tone_demo: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf(
      "demo: placeholder until the MIDI renderer exists: a 1 s 440 Hz tone at 8000 Hz, "
      "round-tripped through G.711\n");

  // One second of a 440 Hz sine at half of full scale.
  std::vector<int16_t> tone(kRate);
  for (int i = 0; i < kRate; ++i) {
    tone[i] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * 440 * i / kRate)));
  }

  struct Output {
    const char* file;
    int law;  // -1: the original
  };
  const Output outputs[] = {
      {"tone_original.wav", -1}, {"tone_alaw.wav", G711_LAW_ALAW}, {"tone_ulaw.wav", G711_LAW_ULAW}};
  std::vector<uint8_t> codes(kRate);
  for (const auto& o : outputs) {
    std::vector<int16_t> pcm = tone;
    if (o.law >= 0 && (Encode_G711(tone.data(), kRate, o.law, codes.data()) != G711_OK ||
                       Decode_G711(codes.data(), kRate, o.law, pcm.data()) != G711_OK)) {
      std::fprintf(stderr, "g711_tone_demo: G.711 round trip failed\n");
      return 1;
    }
    const auto path = dir / o.file;
    if (!write_wav(path, pcm)) {
      std::fprintf(stderr, "g711_tone_demo: %s: cannot write\n", path.c_str());
      return 1;
    }
    if (o.law < 0) {
      std::printf("%s  original\n", path.c_str());
    } else {
      std::printf("%s  %s round trip, SNR %.1f dB\n", path.c_str(),
                  o.law == G711_LAW_ALAW ? "A-law" : "mu-law", snr_db(tone, pcm));
    }
  }
  return 0;
}
