// Synthesis control: channel records, the voice record and its pool, pitch and tuning tables,
// envelopes and oscillators, allocation and the per-batch voice update.
#pragma once

#include <cstdint>

#include "midi_decoder.h"
#include "synth/channel.h"
#include "synth/voice.h"

struct MidiDecoder;
