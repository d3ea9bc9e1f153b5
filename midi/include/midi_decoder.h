/* midi: a wavetable MIDI synthesizer (shell). */
#ifndef MIDI_DECODER_H
#define MIDI_DECODER_H

#if defined(__GNUC__)
#define MIDI_API __attribute__((visibility("default")))
#else
#define MIDI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* MIDI_DECODER_H */
