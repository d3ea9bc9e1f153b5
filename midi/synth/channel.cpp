// Channel records: their defaults at creation and the reset-all-controllers state.
#include "synth/channel.h"

#include "synth/instance.h"

extern "C" {

// Puts channel records into their starting state. Creation sets the lasting settings, such as
// volume, pan, program and tuning, then runs the controller reset, which leaves those settings
// alone, so a reset on its own keeps a channel's program and mix.
MIDI_API void _midiHandleResetAllControllers(MidiChannel* channel) {
  channel->expression = 127;
  channel->modulation = 0;
  channel->pressure = 0;
  channel->bend = 64;
  channel->dataMsb = kDataNone;
  channel->dataLsb = kDataNone;
  channel->sustain = 0;
  channel->rpnMsb = kDataNone;
  channel->rpnLsb = kDataNone;
  channel->rpn = kRpnNone;
}

MIDI_API void _midiInitChannels(MidiDecoder* decoder, uint32_t count) {
  if (count > kMidiChannelCount) count = kMidiChannelCount;  // the instance holds 16 records
  for (uint32_t i = 0; i < count; ++i) {
    MidiChannel& channel = decoder->channels[i];
    channel.number = static_cast<uint16_t>(i);
    channel.volume = 100;
    channel.pan = 64;
    channel.program = 0;
    channel.bendRange = 2;
    channel.bendRangeCents = 0;
    channel.reverbSend = 64;
    channel.chorusSend = 0;
    channel.fineTune = 0;
    channel.coarseTune = 0;
    // Fills the fields not set above, so creation and a later reset share one set of controller
    // defaults.
    _midiHandleResetAllControllers(&channel);
  }
}

}  // extern "C"
