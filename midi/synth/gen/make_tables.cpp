// Writes midi/synth/tables.cpp, the synthesizer's constant pitch, bend, cent, sine and oscillator
// tables, from their rules. It runs on the build machine (floating point is fine here); its
// output is checked in, midi_tables_match_generator fails when the two differ, and synth_test
// recomputes every entry from the same rules.
//
//   c++ -std=c++20 -O2 -o make_tables midi/synth/gen/make_tables.cpp
//   ./make_tables > midi/synth/tables.cpp
//
// Every rounded entry is its rule's exact value rounded to nearest. The program refuses to write
// a table with an entry so close to a rounding tie (or, for the sine, to an integer) that the
// precision of long double could decide it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
constexpr long double kMinTieDistance = 1e-4L;

long double closest_tie = 1;

// 2^(num / den), with the whole octaves split off so that exp2 sees an exponent in [0, 1).
long double pow2(long long num, long long den) {
  long long q = num / den;
  long long r = num % den;
  if (r < 0) {
    r += den;
    q -= 1;
  }
  return std::ldexp(std::exp2(static_cast<long double>(r) / den), static_cast<int>(q));
}

// Rounds to nearest; an exact value (a whole power of two in every table here) may sit anywhere.
uint64_t round_checked(long double v, bool exact, const char* what) {
  const long double distance = std::fabs(v - std::floor(v) - 0.5L);
  if (!exact) {
    if (distance < kMinTieDistance) {
      std::fprintf(stderr, "make_tables: %s: %.10Lf is too close to a rounding tie\n", what, v);
      std::exit(1);
    }
    if (distance < closest_tie) closest_tie = distance;
  }
  return static_cast<uint64_t>(std::llround(v));
}

uint32_t bit_length(uint32_t v) {
  uint32_t n = 0;
  for (; v != 0; v >>= 1) ++n;
  return n;
}

std::string out;

void emit(const char* format, auto... args) {
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  out += line;
}

struct TuningRule {
  const char* name;
  long long den;  // entry i is 2^((i - 69) * scale + offset) / den)
  long long scale;
  long long offset;  // in units of 1/den
  const char* comment;
};

void tuning_table(const TuningRule& rule, const char* name) {
  emit("\n// %s\nconst MidiTuningEntry %s[kTuningEntries] = {\n", rule.comment, name);
  for (long long i = 0; i < 140; ++i) {
    const long long num = (i - 69) * rule.scale + rule.offset;
    const uint64_t v = round_checked(std::ldexp(pow2(num, rule.den), 32), num % rule.den == 0, rule.name);
    const uint32_t whole = static_cast<uint32_t>(v >> 32);
    const uint32_t fraction = static_cast<uint32_t>(v);
    const uint32_t length = bit_length(whole);
    const uint32_t shift = length != 0 && fraction == 0 ? length - 1 : length;
    emit("    {%2uu, 0x%08Xu, %u, 0},  // %lld\n", whole, fraction, shift, i);
  }
  emit("};\n");
}

struct LfoSpan {
  int first, last;
  uint32_t fade, period, depth;
};

// Oscillator parameters by program; programs not listed have no oscillator (0 0 0).
const std::vector<LfoSpan> kVibrato = {
    {0, 3, 131, 190, 4},     {4, 4, 131, 190, 3},     {5, 7, 131, 190, 4},     {8, 8, 789, 190, 4},
    {9, 9, 789, 190, 5},     {10, 10, 131, 250, 4},   {11, 11, 131, 250, 3},   {12, 13, 131, 250, 4},
    {14, 14, 131, 800, 4},   {15, 15, 131, 190, 6},   {16, 18, 526, 190, 5},   {19, 19, 526, 190, 3},
    {20, 20, 526, 190, 5},   {21, 21, 526, 190, 3},   {22, 22, 526, 190, 4},   {23, 23, 526, 190, 3},
    {24, 28, 250, 190, 4},   {29, 30, 250, 243, 4},   {31, 31, 250, 243, 3},   {32, 34, 131, 190, 3},
    {35, 35, 131, 243, 3},   {36, 36, 131, 190, 3},   {37, 37, 131, 190, 2},   {38, 38, 131, 243, 4},
    {39, 39, 131, 190, 3},   {40, 40, 350, 169, 6},   {41, 43, 350, 190, 6},   {44, 44, 250, 190, 3},
    {45, 46, 131, 190, 4},   {48, 51, 250, 190, 3},   {52, 53, 500, 190, 3},   {54, 54, 500, 190, 4},
    {56, 56, 131, 217, 4},   {57, 57, 131, 234, 4},   {58, 58, 131, 217, 4},   {59, 59, 131, 234, 4},
    {60, 60, 131, 190, 3},   {61, 63, 131, 190, 4},   {64, 64, 657, 190, 4},   {65, 65, 605, 190, 4},
    {66, 67, 350, 210, 4},   {68, 68, 710, 190, 4},   {69, 69, 605, 190, 4},   {70, 70, 578, 217, 4},
    {71, 71, 350, 190, 4},   {72, 74, 578, 166, 4},   {75, 76, 368, 190, 3},   {77, 77, 368, 190, 5},
    {78, 79, 368, 190, 3},   {80, 86, 131, 190, 3},   {87, 87, 131, 190, 4},   {88, 88, 131, 190, 3},
    {89, 89, 131, 190, 4},   {90, 92, 131, 190, 3},   {93, 94, 131, 190, 4},   {95, 96, 131, 190, 3},
    {97, 97, 131, 190, 4},   {98, 98, 131, 190, 3},   {99, 100, 131, 190, 4},  {101, 101, 131, 190, 3},
    {102, 102, 631, 253, 5}, {103, 103, 500, 234, 4}, {104, 106, 350, 190, 4}, {107, 107, 131, 190, 3},
    {108, 108, 526, 190, 4}, {109, 109, 350, 203, 5}, {110, 110, 350, 215, 5}, {118, 118, 350, 250, 4},
};
const std::vector<LfoSpan> kTremolo = {
    {11, 11, 184, 285, 30},  {22, 22, 2631, 172, 76},   {44, 44, 0, 149, 29},    {67, 67, 0, 161, 16},
    {70, 70, 1578, 149, 33}, {71, 71, 1315, 158, 23},   {73, 73, 1578, 149, 33}, {77, 77, 1578, 149, 33},
    {79, 79, 1578, 149, 33}, {111, 111, 1578, 149, 33},
};

void lfo_table(const std::vector<LfoSpan>& spans, const char* name, const char* comment) {
  emit("\n// %s: {fade-in time, period, depth} by program.\nconst MidiLfoRow %s[128] = {\n", comment, name);
  for (int program = 0; program < 128; ++program) {
    LfoSpan row{program, program, 0, 0, 0};
    for (const LfoSpan& span : spans) {
      if (span.first <= program && program <= span.last) row = span;
    }
    emit("    {%u, %u, %u},  // %d\n", row.fade, row.period, row.depth, program);
  }
  emit("};\n");
}

}  // namespace

int main() {
  emit("// Generated by gen/make_tables.cpp from the rules stated there; do not edit.\n");
  emit("#include \"synth/synth.h\"\n\nextern \"C\" {\n");

  const TuningRule tuning[] = {
      {"gTuningTable0", 12, 1, 0, "2^((i - 69) / 12): equal temperament"},
      {"gTuningTable1", 1200, 100, 5, "2^((i - 69) / 12 + 5 / 1200): equal temperament, 5 cents sharp"},
      {"gTuningTable2", 1200, 100, -5, "2^((i - 69) / 12 - 5 / 1200): equal temperament, 5 cents flat"},
      {"gTuningTable3", 24, 1, 0, "2^((i - 69) / 24): quarter tones"},
      {"gTuningTable4", 72, 1, 0, "2^((i - 69) / 72): sixths of a semitone"},
      {"gTuningTable5", 36, 1, 0, "2^((i - 69) / 36): thirds of a semitone"},
  };
  for (const TuningRule& rule : tuning) tuning_table(rule, rule.name);
  emit(
      "\nconst MidiTuningEntry* const gTuneTable[kTuningTables] = {\n"
      "    gTuningTable0, gTuningTable1, gTuningTable2, gTuningTable3, gTuningTable4, gTuningTable5,\n};\n");
  tuning_table({"gBaseTable", 12, 1, 0, "A copy of gTuningTable0"}, "gBaseTable");

  emit(
      "\n// [range][position]: 4096 * 2^(range * (position - 64) / (12 * 64)) below position 64,\n"
      "// 4096 * 2^(range * (position - 64) / (12 * 63)) from 64 on.\n"
      "const uint16_t gBendTable[kBendRanges][128] = {\n");
  for (long long range = 0; range <= 12; ++range) {
    emit("    {  // range %lld\n", range);
    for (long long position = 0; position < 128; ++position) {
      const long long num = range * (position - 64);
      const long long den = position < 64 ? 768 : 756;
      const uint64_t v = round_checked(std::ldexp(pow2(num, den), 12), num % den == 0, "gBendTable");
      emit("%s%4llu,%s", position % 16 == 0 ? "        " : " ", static_cast<unsigned long long>(v),
           position % 16 == 15 ? "\n" : "");
    }
    emit("    },\n");
  }
  emit("};\n");

  for (int sign : {1, -1}) {
    emit("\n// [cents]: 2^31 * 2^(%scents / 1200).\nconst uint32_t %s[kCentEntries] = {\n",
         sign > 0 ? "" : "-", sign > 0 ? "gCentUpTable" : "gCentDownTable");
    for (long long cents = 0; cents < 106; ++cents) {
      const uint64_t v = round_checked(std::ldexp(pow2(sign * cents, 1200), 31), cents == 0, "gCentTable");
      emit("%s%10lluu,%s", cents % 6 == 0 ? "    " : " ", static_cast<unsigned long long>(v),
           cents % 6 == 5 || cents == 105 ? "\n" : "");
    }
    emit("};\n");
  }

  emit("\n// floor(512 * sin(i * pi / 512)): a quarter sine wave.\nconst int32_t sine_table[257] = {\n");
  for (int i = 0; i <= 256; ++i) {
    // The cosine of the complement near the top keeps the values exact at both ends.
    const long double v = 512 * (i <= 128 ? std::sin(i * kPi / 512) : std::cos((256 - i) * kPi / 512));
    const long double below = v - std::floor(v);
    if (i != 0 && i != 256 && (below < 1e-9L || below > 1 - 1e-9L)) {
      std::fprintf(stderr, "make_tables: sine_table[%d] = %.12Lf is too close to an integer\n", i, v);
      return 1;
    }
    emit("%s%3d,%s", i % 16 == 0 ? "    " : " ", static_cast<int>(std::floor(v)),
         i % 16 == 15 || i == 256 ? "\n" : "");
  }
  emit("};\n");

  lfo_table(kTremolo, "tremTable", "Tremolo");
  lfo_table(kVibrato, "vibrTable", "Vibrato");

  emit("\n}  // extern \"C\"\n");
  std::fputs(out.c_str(), stdout);
  std::fprintf(stderr, "make_tables: closest rounded entry lies %.6Lf from a tie\n", closest_tie);
  return 0;
}
