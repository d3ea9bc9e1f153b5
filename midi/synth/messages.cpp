// Channel messages: every status and controller applied to the channel records and their voices.
#include "bank/bank.h"
#include "fixed.h"
#include "synth/control.h"
#include "synth/instance.h"
#include "synth/synth.h"

namespace {

namespace status {
constexpr uint8_t kNoteOff = 0x8;
constexpr uint8_t kNoteOn = 0x9;
constexpr uint8_t kControl = 0xB;
constexpr uint8_t kProgram = 0xC;
constexpr uint8_t kPressure = 0xD;
constexpr uint8_t kBend = 0xE;
constexpr uint8_t kSystem = 0xF;
}  // namespace status

namespace controller {
constexpr uint8_t kModulation = 1;
constexpr uint8_t kDataMsb = 6;
constexpr uint8_t kVolume = 7;
constexpr uint8_t kPan = 10;
constexpr uint8_t kExpression = 11;
constexpr uint8_t kDataLsb = 38;
constexpr uint8_t kSustain = 64;
constexpr uint8_t kReverbSend = 91;
constexpr uint8_t kChorusSend = 93;
constexpr uint8_t kNrpnLsb = 98;
constexpr uint8_t kNrpnMsb = 99;
constexpr uint8_t kRpnLsb = 100;
constexpr uint8_t kRpnMsb = 101;
constexpr uint8_t kAllSoundOff = 120;
constexpr uint8_t kResetAllControllers = 121;
constexpr uint8_t kAllNotesOff = 123;  // 123..127: all notes off and the mode messages
}  // namespace controller

namespace rpn {
constexpr uint16_t kBendRange = 0;
constexpr uint16_t kFineTune = 1;
constexpr uint16_t kCoarseTune = 2;
}  // namespace rpn

constexpr uint8_t kPedalDown = 64;  // controller 64 values from here on press the pedal
constexpr int16_t kCoarseLimit = 24;

bool is_voice_of(const MidiVoice& v, uint32_t channel) {
  return v.status != 0 && (v.status & 0x0Fu) == channel;
}

// Calls f on every active voice of the channel, in pool order.
template <typename F>
void for_each_voice_of(MidiDecoder* d, uint32_t channel, F f) {
  for (uint32_t i = 0; i < d->voiceCount; ++i) {
    if (is_voice_of(d->voices[i], channel)) f(d->voices[i]);
  }
}

// Into the release stage. A voice not yet rendered gets its first envelope step here, since an
// envelope that has not started ignores a release: a note that ends in the batch it began in
// still ends.
void release(MidiVoice& v) {
  if (_midiInRelease(&v.envelope) != 0) return;
  if (v.age == 0) _midiProcessEnvelope(&v.envelope);
  _midiReleaseEnvelope(&v.envelope);
}

// A note off or all-notes-off: held for the pedal while it is down, else released.
void end_note(const MidiChannel& channel, MidiVoice& v) {
  if (channel.sustain != 0) {
    v.held = 1;
  } else {
    release(v);
  }
}

void release_held(MidiDecoder* d, uint32_t channel) {
  for_each_voice_of(d, channel, [](MidiVoice& v) {
    if (v.held == 0) return;
    v.held = 0;
    release(v);
  });
}

void note_off(MidiDecoder* d, uint32_t c, uint8_t key) {
  if (c == kPercussionChannel) return;  // drums end with their sample
  const MidiChannel& channel = d->channels[c];
  for_each_voice_of(d, c, [&](MidiVoice& v) {
    if (v.key == key) end_note(channel, v);
  });
}

void clear_selection(MidiChannel& channel) {
  channel.rpn = kRpnNone;
  channel.rpnMsb = kDataNone;
  channel.rpnLsb = kDataNone;
  channel.dataMsb = kDataNone;
  channel.dataLsb = kDataNone;
}

// Cents from the data entry pair: 14 bits around 8192 scaled to -100..100, toward zero.
int16_t fine_tune_of(const MidiChannel& channel) {
  const int32_t msb = channel.dataMsb == kDataNone ? 64 : channel.dataMsb;
  const int32_t lsb = channel.dataLsb == kDataNone ? 0 : channel.dataLsb;
  const int32_t data = fx::add(fx::mul(msb - 64, 128), lsb);       // |data| < 2^14
  return static_cast<int16_t>(fx::mul(data, 10049) / 819200);  // |product| < 2^27
}

void data_entry_msb(MidiChannel& channel, uint8_t value) {
  switch (channel.rpn) {
    case rpn::kBendRange:
      channel.bendRange = value;
      channel.dataMsb = value;
      break;
    case rpn::kFineTune:
      channel.dataMsb = value;
      channel.fineTune = fine_tune_of(channel);
      break;
    case rpn::kCoarseTune: {
      channel.dataMsb = value;
      channel.coarseTune = fx::clamp<int16_t>(static_cast<int16_t>(value - 64), -kCoarseLimit, kCoarseLimit);
      break;
    }
    default:
      break;  // nothing selected, or a parameter this synthesizer does not have
  }
}

void data_entry_lsb(MidiChannel& channel, uint8_t value) {
  switch (channel.rpn) {
    case rpn::kBendRange:
      channel.bendRangeCents = value;
      channel.dataLsb = value;
      break;
    case rpn::kFineTune:
      channel.dataLsb = value;
      channel.fineTune = fine_tune_of(channel);
      break;
    default:
      break;
  }
}

void control_change(MidiDecoder* d, uint32_t c, uint8_t number, uint8_t value) {
  MidiChannel& channel = d->channels[c];
  switch (number) {
    case controller::kModulation: channel.modulation = value; break;
    case controller::kDataMsb: data_entry_msb(channel, value); break;
    case controller::kVolume: channel.volume = value; break;
    case controller::kPan: channel.pan = value; break;
    case controller::kExpression: channel.expression = value; break;
    case controller::kDataLsb: data_entry_lsb(channel, value); break;
    case controller::kSustain:
      channel.sustain = value >= kPedalDown ? 1 : 0;
      if (channel.sustain == 0) release_held(d, c);
      break;
    case controller::kReverbSend: channel.reverbSend = value; break;
    case controller::kChorusSend: channel.chorusSend = value; break;
    case controller::kNrpnLsb:
    case controller::kNrpnMsb:
      clear_selection(channel);  // non-registered parameters select nothing
      break;
    case controller::kRpnLsb:
      channel.rpnLsb = value;
      if (channel.rpnMsb != kDataNone) channel.rpn = static_cast<uint16_t>(channel.rpnMsb * 128 + value);
      break;
    case controller::kRpnMsb:
      channel.rpnMsb = value;
      if (channel.rpnLsb != kDataNone) channel.rpn = static_cast<uint16_t>(value * 128 + channel.rpnLsb);
      break;
    case controller::kAllSoundOff:
      for_each_voice_of(d, c, [d](MidiVoice& v) { _midiResetVoice(d, &v); });
      break;
    case controller::kResetAllControllers:
      _midiHandleResetAllControllers(&channel);
      release_held(d, c);
      break;
    default:
      if (number >= controller::kAllNotesOff) {
        for_each_voice_of(d, c, [&](MidiVoice& v) { end_note(channel, v); });
      }
      break;  // bank select, data increment and decrement, 122 and the rest: ignored
  }
}

}  // namespace

extern "C" {

MIDI_API void _midiParseSynthMidiMsg(MidiDecoder* decoder, uint32_t message) {
  const MidiMessage m = MidiMessage::unpack(message);
  MidiChannel& channel = decoder->channels[m.channel];
  switch (m.status) {
    case status::kNoteOff:
      note_off(decoder, m.channel, m.data1);
      break;
    case status::kNoteOn:
      if (m.channel == kPercussionChannel) {
        _midiHandlePercNoteOn(decoder, message, m.channel, m.data1, m.data2, decoder->patches.percussion);
      } else if (m.data2 != 0) {
        _midiHandleNoteOn(decoder, message, decoder->patches.instruments);
      } else {
        note_off(decoder, m.channel, m.data1);
      }
      break;
    case status::kControl:
      control_change(decoder, m.channel, m.data1, m.data2);
      break;
    case status::kProgram:
      if (m.channel != kPercussionChannel) channel.program = m.data1;
      break;
    case status::kPressure:
      channel.pressure = m.data1;
      break;
    case status::kBend:
      channel.bend = m.data2;  // the least significant byte is dropped
      break;
    case status::kSystem:
      for (MidiChannel& each : decoder->channels) clear_selection(each);
      break;
    default:
      break;  // key pressure, and words that carry no channel message
  }
}

}  // extern "C"
