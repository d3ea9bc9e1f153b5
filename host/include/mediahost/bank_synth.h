// The built-in default bank: every General MIDI program and percussion key, generated from code
// (additive and filtered waveforms, noise-based drums, seamless loops, envelopes), no input file.
//
//   mediahost::BankDescription bank = mediahost::default_bank_description();
//   mediahost::BankWriter(bank).write_file("default.bank");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mediahost/bank_writer.h"

namespace mediahost {

// The bank number the default bank carries in its header.
inline constexpr uint16_t kDefaultBankId = 1;

// The playback rate every default-bank sample is generated for: a region's root key then sounds at
// its pitch with a step from the equal-tempered tuning table.
inline constexpr double kDefaultBankRate = 22050.0;

// The description of the default bank: 128 instruments, 47 percussion patches and the samples they
// share. Deterministic: the same bytes on every call.
BankDescription default_bank_description();

// The General MIDI name of program 0..127 and of percussion key 35..81 ("" outside the ranges).
const char* gm_program_name(uint32_t program);
const char* gm_percussion_name(uint32_t key);

}  // namespace mediahost
