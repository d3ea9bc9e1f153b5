// The bank file's layout: list types, index table sizes, the header's fields and the byte layout of
// each item record. One description for the library's reader and the host's bank writer: constants
// only, no library type and no libc, so that both sides can include it.
#pragma once

#include <cstdint>

namespace bank_format {

// The four lists, in the order of the header's list offsets and of the index tables.
inline constexpr char kListTypes[4][5] = {"INST", "PERC", "WAVE", "fmt "};
inline constexpr uint32_t kInstruments = 128;  // instrument index entries, programs 0..127
inline constexpr uint32_t kPercussion = 47;    // percussion index entries, keys 35..81
inline constexpr uint32_t kSamples = 238;      // wave and format index entries
inline constexpr uint32_t kTableEntries[4] = {kInstruments, kPercussion, kSamples, kSamples};

// The header: 256 bytes, little-endian fields.
inline constexpr uint32_t kHeaderBytes = 256;
inline constexpr uint32_t kHeaderBankId = 0;       // u16
inline constexpr uint32_t kHeaderSampleCount = 6;  // u16
inline constexpr uint32_t kHeaderListOffsets = 8;  // four u32: instrument, percussion, wave, format list

inline constexpr uint32_t kNameBytes = 32;                 // names: NUL-padded, not necessarily terminated
inline constexpr uint32_t kSampleFormat8Bit = 0x01000010;  // signed 8-bit mono, the only format

// An instrument item: this header (its byte 43 a pad the reader skips), then the regions.
namespace instrument {
inline constexpr uint32_t kName = 2;
inline constexpr uint32_t kAux0 = 42;     // u8
inline constexpr uint32_t kParams = 44;   // parameter blocks, up to the region counts
inline constexpr uint32_t kCounts = 144;  // two u8: regions of layer 0, of layer 1
inline constexpr uint32_t kBytes = 146;
}  // namespace instrument

// One region record of an instrument; its last byte is a pad the reader skips.
namespace region {
inline constexpr uint32_t kLowKey = 4;         // u8
inline constexpr uint32_t kAux0 = 5;           // u8
inline constexpr uint32_t kInterpolate = 6;    // u16
inline constexpr uint32_t kMultiplyGain = 8;   // u16
inline constexpr uint32_t kTuningTable = 10;   // u16
inline constexpr uint32_t kLevel = 12;         // u8
inline constexpr uint32_t kOneShot = 13;       // u8
inline constexpr uint32_t kStartOffset = 14;   // u32
inline constexpr uint32_t kLoopStart = 20;     // u32
inline constexpr uint32_t kLoopLength = 24;    // u32
inline constexpr uint32_t kLoopFraction = 28;  // u32
inline constexpr uint32_t kEnvelope = 32;      // four u16: attack, decay, sustain level, release
inline constexpr uint32_t kSample = 40;        // u32
inline constexpr uint32_t kKeyOffset = 52;     // s8
inline constexpr uint32_t kBytes = 54;
}  // namespace region

// A percussion item; its last byte is a pad the reader skips.
namespace percussion {
inline constexpr uint32_t kName = 2;
inline constexpr uint32_t kAux0 = 34;     // u8
inline constexpr uint32_t kLevel = 35;    // u8
inline constexpr uint32_t kPan = 36;      // u8
inline constexpr uint32_t kRootKey = 37;  // u8
inline constexpr uint32_t kAux1 = 38;     // u16
inline constexpr uint32_t kSample = 40;   // u32 (the reader takes its low u16)
inline constexpr uint32_t kAux2 = 44;     // u8
inline constexpr uint32_t kBytes = 46;
}  // namespace percussion

// A format item (one per sample).
namespace format {
inline constexpr uint32_t kName = 0;
inline constexpr uint32_t kFormat = 36;  // u32, kSampleFormat8Bit
inline constexpr uint32_t kLength = 40;  // u32 (non-negative as s32): sample points
inline constexpr uint32_t kStored = 44;  // u32 (non-negative as s32): bytes in the wave item
inline constexpr uint32_t kAux0 = 48;    // u16
inline constexpr uint32_t kAux1 = 50;    // u16
inline constexpr uint32_t kBytes = 52;
}  // namespace format

}  // namespace bank_format
