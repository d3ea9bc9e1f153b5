// Note-on: melodic voices filled from an instrument's layers, percussion voices from the key's
// patch. Everything a voice needs for its life is computed here once; the per-batch update only
// follows pan, envelope, bend and the oscillators.
#include "fixed.h"
#include "bank/loader.h"
#include "synth/instance.h"
#include "synth/synth.h"
#include "synth/update.h"

namespace {

namespace vb = voice_bits;

constexpr uint32_t kOutputRateHigh = 44100;  // output rate at which every step is halved
constexpr int32_t kHighestKey = 127;
constexpr int32_t kHighestPitchIndex = kTuningEntries - 1;
constexpr int32_t kOctave = 12;
constexpr uint32_t kLastPercussionKey = kFirstPercussionKey + kBankPercussion - 1;  // 81
constexpr int32_t kPercussionBaseIndex = 60;  // plus (69 - root key): root key 60 reaches index 69, 1.0
constexpr uint8_t kSevenBitMax = 127;
constexpr uint32_t kSignBit = 0x80000000u;

struct Step {
  uint32_t whole;
  uint32_t fraction;
  uint16_t shift;  // step_shift(), except after halving (see halve_for_output)
};

// Octave folding into 0..highest; the values reaching here lie within a few octaves of the range.
int32_t fold(int32_t value, int32_t highest) {
  while (value > highest) value -= kOctave;
  while (value < 0) value += kOctave;
  return value;
}

Step table_step(const MidiTuningEntry* table, int32_t index) {
  const MidiTuningEntry& e = table[fold(index, kHighestPitchIndex)];
  return {e.whole, e.fraction, e.shift};
}

// The tables hold steps for 22050 Hz; at 44100 Hz each is half as long (a 64-bit shift), and its
// shift one less, so that the shift stays an upper bound of the halved step.
Step halve_for_output(const MidiDecoder* d, Step s) {
  if (d->settings.sampleRate != kOutputRateHigh) return s;
  const uint64_t halved = fx::join32_32(s.whole, s.fraction) >> 1;
  return {static_cast<uint32_t>(halved >> 32), static_cast<uint32_t>(halved),
          static_cast<uint16_t>(s.shift != 0 ? s.shift - 1 : 0)};
}

// Pi, In and Up from the base step: a step of exactly 1.0 plays one sample per frame; In only
// with Pi and Up only with In, so every result names a present kernel.
uint16_t pitch_bits(Step s, bool interpolate, bool fractional_loop) {
  const int in = interpolate ? vb::In : 0;
  const int in_up = interpolate ? vb::In | vb::Up : 0;
  int bits = 0;
  if (fractional_loop) {
    bits = vb::Pi | (s.whole >= 1 ? in_up : in);
  } else if (s.whole == 0) {
    bits = vb::Pi | in;
  } else if (s.whole == 1) {
    bits = s.fraction == 0 ? 0 : vb::Pi | in_up;  // exactly 1.0: plain one-to-one playback
  } else {
    bits = vb::Pi | (s.fraction != 0 ? in_up : 0);
  }
  return static_cast<uint16_t>(bits);
}

uint16_t send_bits(const MidiDecoder* d, const MidiChannel& channel) {
  uint16_t bits = 0;
  for (const MidiEffectSlot& effect : kEffects) {
    if (d->*effect.on != 0 && channel.*effect.channelSend != 0) bits |= effect.voiceBit;
  }
  return bits;
}

// Bank levels and pans are meant as 0..127; larger bytes count as 127 so that the products below
// stay within 32 bits.
uint32_t seven_bit(uint8_t value) { return value > kSevenBitMax ? kSevenBitMax : value; }

// (2v x 2l x 2vol x 2expr) / 128: each factor at most 254, the product below 2^32.
uint32_t note_level(uint32_t velocity, uint32_t level, const MidiChannel& channel) {
  return fx::umul(fx::umul(2 * velocity, 2 * level), fx::umul(2 * uint32_t{channel.volume}, 2 * uint32_t{channel.expression})) / 128;
}

// Status, key, frame count, buffers and channel: the fields every new voice starts with.
void start_voice(MidiDecoder* d, MidiVoice& v, uint8_t channel, uint8_t key) {
  v.status = static_cast<uint8_t>(0x90u + channel);
  mark_sounding(d, v);
  v.key = key;
  v.frameCount = d->settings.framesPerBatch;
  v.dryBuffer = d->dryBuffer;
  for (const MidiEffectSlot& effect : kEffects) v.*effect.voiceBuffer = d->*effect.send;
  v.channel = &d->channels[channel];
}

void set_step(MidiVoice& v, Step s) {
  v.baseStepInt = v.stepInt = s.whole;
  v.baseStepFrac = v.stepFrac = s.fraction;
  v.baseStepShift = v.stepShift = s.shift;
}

// Gains at pan p from the levels: the left side follows 128 - p (silent at 127), the right p.
void apply_pan(MidiVoice& v, uint8_t pan, bool doubled) {
  v.pan = pan;
  uint32_t left = pan == 127 ? 0 : fx::umul(v.levelLeft / 128, 128u - pan);
  uint32_t right = fx::umul(v.levelRight / 128, pan);
  if (doubled) {
    if (left < kSignBit) left *= 2;
    if (right < kSignBit) right *= 2;
  }
  v.gainLeft = left;
  v.gainRight = right;
  v.pannedLeft = left / 256;
  v.pannedRight = right / 256;
  v.shiftLeft = _midiToPower(0xFFFFFFFFu, left, 0);
  v.shiftRight = _midiToPower(0xFFFFFFFFu, right, 0);
}

void set_sends(MidiVoice& v, const MidiChannel& channel) {
  for (const MidiEffectSlot& effect : kEffects) v.*effect.voiceSend = channel.*effect.channelSend;
}

void start_lfo(MidiLfo& lfo, const MidiLfoRow& row, uint32_t depth_scale) {
  lfo = MidiLfo{};
  if (row.depth == 0) return;  // depth 0: off
  lfo.phaseStep = 32768 / row.period;
  lfo.fadeStep = row.fadeTime != 0 ? 65536 / row.fadeTime : 0;
  lfo.depth = fx::umul(row.depth, depth_scale);  // the tables' depths times 2 or 6: < 2^16
}

// The loop of a region, as offsets into its sample. `end` is cut back to the sample's end; a loop
// whose start would then lie before the first sample point (counting the extra point a fractional
// length wraps over) cannot be played, so the voice plays once instead.
struct Loop {
  bool loops;
  uint32_t end;
  uint32_t length;
  uint32_t fraction;  // 2^-32
};

Loop region_loop(const MidiRegion& r, uint32_t sample_length) {
  if (r.oneShot != 0 || r.loopStart == 0 || r.loopLength == 0) return {false, 0, 0, 0};
  const uint64_t wanted_end = uint64_t{r.loopStart} + r.loopLength;
  const uint32_t end = wanted_end < sample_length ? static_cast<uint32_t>(wanted_end) : sample_length;
  const uint32_t fraction = r.loopFraction << 24;  // the low byte's 1/256 moved to the top byte
  const uint64_t reach = uint64_t{r.loopLength} + (fraction != 0 ? 1 : 0);
  if (reach > end) return {false, 0, 0, 0};
  return {true, end, r.loopLength, fraction};
}

const MidiRegion* region_for(MidiRegion* const* layer, int32_t key) {
  uint32_t i = 0;
  while (i + 1 < kMaxLayerRegions && layer[i + 1] != nullptr && layer[i + 1]->lowKey <= key) ++i;
  return layer[i];
}

}  // namespace

extern "C" {

MIDI_API void _midiAllocateMeloVoice(MidiDecoder* decoder, MidiVoice* voice, MidiRegion* const* layer,
                                     uint8_t channel, uint8_t key, uint8_t velocity) {
  MidiChannel& ch = decoder->channels[channel];
  if (ch.volume == 0 || layer == nullptr || layer[0] == nullptr) return;

  const int32_t tuned_key = ch.coarseTune != 0 ? fold(fx::add(key, ch.coarseTune), kHighestKey) : key;
  const MidiRegion& region = *region_for(layer, tuned_key);
  const MidiSample* sample = region.sample;
  if (sample == nullptr) return;

  MidiVoice& v = *voice;
  start_voice(decoder, v, channel, key);

  const uint32_t length = sample->length;
  uint32_t start = region.startOffset < length ? region.startOffset : 0;
  if (region.loopStart != 0 && region.loopStart < start) start = region.loopStart;
  v.position = sample->data + start;
  v.positionFrac = 0;
  v.sampleEnd = sample->data + length;

  const MidiTuningEntry* table = gTuneTable[region.tuningTable < kTuningTables ? region.tuningTable : 0];
  Step step = halve_for_output(decoder, table_step(table, fx::add(tuned_key, region.keyOffset)));
  if (ch.fineTune != 0) {
    _midiRetune(step.whole, step.fraction, ch.fineTune, &step.whole, &step.fraction);
    step.shift = step_shift(step.whole, step.fraction);
  }
  set_step(v, step);

  const Loop loop = region_loop(region, length);
  v.loopEnd = loop.loops ? sample->data + loop.end : nullptr;
  v.loopLength = loop.length;
  v.loopFrac = loop.fraction;

  uint16_t flags = send_bits(decoder, ch);
  if (region.multiplyGain != 0) flags |= vb::Ml;
  flags |= pitch_bits(step, region.interpolate != 0, loop.loops && loop.fraction != 0);
  if (v.loopEnd != nullptr && v.loopLength != 0) flags |= vb::Lo;
  if (region.oneShot == 0) {
    flags |= vb::kEnvelope;
    _midiResetEnvelope(&v.envelope, region.envelope[0], region.envelope[1], region.envelope[2], region.envelope[3]);
  }
  v.flags = flags;
  voice_update::mark_step(v, true);

  const uint32_t level = note_level(velocity, seven_bit(region.level), ch);
  v.levelLeft = fx::umul(level, decoder->leftLevel);  // level < 2^25, output level <= 127
  v.levelRight = fx::umul(level, decoder->rightLevel);
  apply_pan(v, ch.pan, false);
  set_sends(v, ch);

  start_lfo(v.tremolo, tremTable[ch.program], 2);
  start_lfo(v.vibrato, vibrTable[ch.program], 6);
}

MIDI_API void _midiHandleNoteOn(MidiDecoder* decoder, uint32_t message, MidiInstrPatch* const* instruments) {
  const MidiMessage m = MidiMessage::unpack(message);
  const MidiChannel& ch = decoder->channels[m.channel];
  if (ch.volume == 0 || m.data2 == 0) return;
  const MidiInstrPatch* patch = instruments[ch.program];
  if (patch == nullptr || patch->layers[0] == nullptr) return;

  for (MidiRegion* const* layer : patch->layers) {
    if (layer == nullptr) break;
    MidiVoice* voice = _midiGetBestVoiceToUse(decoder, message);
    if (voice == nullptr) return;
    if (voice->status != 0) _midiResetVoice(decoder, voice);  // a steal
    _midiAllocateMeloVoice(decoder, voice, layer, m.channel, m.data1, m.data2);
  }
}

MIDI_API void _midiHandlePercNoteOn(MidiDecoder* decoder, uint32_t message, uint8_t channel, uint8_t key,
                                    uint8_t velocity, MidiPercPatch* const* percussion) {
  if (key < kFirstPercussionKey || key > kLastPercussionKey) return;
  const MidiPercPatch* patch = percussion[key - kFirstPercussionKey];
  MidiChannel& ch = decoder->channels[channel];
  if (patch == nullptr || ch.volume == 0 || velocity == 0) return;

  MidiVoice* voice = _midiGetBestVoiceToUse(decoder, message);
  if (voice == nullptr) return;
  if (voice->status != 0) _midiResetVoice(decoder, voice);  // a steal, or the same exclusive group
  const MidiSample* sample = patch->sample;
  if (sample == nullptr || sample->data == nullptr) return;

  MidiVoice& v = *voice;
  start_voice(decoder, v, channel, key);
  v.position = sample->data;
  v.positionFrac = 0;
  v.sampleEnd = sample->data + sample->length;
  v.loopEnd = nullptr;
  v.loopLength = 0;
  v.loopFrac = 0;
  v.tremolo = MidiLfo{};
  v.vibrato = MidiLfo{};

  // Root key 60 plays at the stored rate, each unit a quarter tone; root key 0 plays at the
  // stored rate of the output at 22050 Hz (and, like every step, at half of it at 44100 Hz).
  Step step{1, 0, 0};
  if (patch->rootKey != 0) {
    const int32_t difference = static_cast<int8_t>(static_cast<uint8_t>(69u - patch->rootKey));
    step = table_step(gTuningTable3, kPercussionBaseIndex + difference);
  }
  step = halve_for_output(decoder, step);
  set_step(v, step);

  uint16_t flags = send_bits(decoder, ch) | pitch_bits(step, true, false);
  if (key == 35 || key == 36 || key == 38 || key == 40) flags |= vb::Ml;  // bass and snare drums
  v.flags = flags;
  voice_update::mark_step(v, true);

  // The patch's own pan splits the level before the output levels and the channel's pan apply.
  const uint32_t level = note_level(velocity, seven_bit(patch->level), ch);
  const uint32_t pan = seven_bit(patch->pan);
  const uint32_t left_part = pan == 127 ? 0 : fx::umul(128 - pan, level) / 128;
  const uint32_t right_part = fx::umul(pan, level) / 128;
  v.levelLeft = fx::umul(left_part, decoder->leftLevel);
  v.levelRight = fx::umul(right_part, decoder->rightLevel);
  apply_pan(v, ch.pan, true);
  set_sends(v, ch);
}

}  // extern "C"
