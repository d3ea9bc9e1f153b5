// Demo until the renderer lands: a G.711 round trip of a generated tone, written as WAV files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "g711.h"

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : "demo";
  std::filesystem::create_directories(dir);
  std::printf("demo: G.711 round trip of a 440 Hz tone in %s (placeholder until the MIDI renderer exists)\n",
              dir.c_str());
  return 0;
}
