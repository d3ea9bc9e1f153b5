/* midi: a wavetable MIDI synthesizer that renders Standard MIDI Files, or MIDI events handed in one
 * at a time, into 8- or 16-bit PCM using instruments from a RIFF "MONO" sound bank.
 *
 * The library allocates nothing and opens nothing by itself: every block of memory and every byte
 * of input reaches it through the callback table at the tail of MidiDecoderParams. All work, the
 * callbacks included, happens synchronously inside the call that needs it.
 *
 * Usage, playing a file (error handling shortened):
 *
 *     MidiDecoderParams params = {0};
 *     params.channels = 2; params.bitsPerSample = 16; params.rateCode = MIDI_RATE_44100;
 *     params.batchesPerCall = 10; params.polyphony = 32;
 *     params.leftLevel = 127; params.rightLevel = 127;
 *     params.callbacks.bankOps = my_file_ops;   // open/close/read/seek/tell on the bank
 *     params.callbacks.midiOps = my_file_ops;   // the same for the MIDI file
 *     params.callbacks.alloc = my_alloc; params.callbacks.free = my_free;
 *
 *     MidiStream bank = {0};                    // a callback stream: source is handed to open
 *     bank.source = "/usr/share/sounds/bank.bin"; bank.type = MIDI_STREAM_FILE;
 *     MidiStream song = {0};                    // a memory stream over a caller's image
 *     song.handle = image; song.cursor = image; song.size = image_size; song.type = MIDI_STREAM_MEMORY;
 *
 *     MidiOutputInfo out; MidiDecoder* decoder = NULL;
 *     if (DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder) != MIDI_OK) return;
 *     if (DecoderOpenStream_MIDI(&song, &params, decoder) == MIDI_OK) {
 *       int32_t rc;
 *       do {
 *         rc = DecodeStream_MIDI(&song, &out, &bank, &params, decoder);
 *         if (rc == MIDI_DECODE_MORE || rc == MIDI_DECODE_END) consume(out.buffer, out.bytes);
 *       } while (rc == MIDI_DECODE_MORE);
 *       DecoderCloseStream_MIDI(&song, &params, decoder);
 *     }
 *     DecoderFree_MIDI(&bank, &params, &decoder);
 *
 * Event mode replaces the middle part: DecoderEventInit_MIDI once, then DecodeEvent_MIDI for each
 * event, called again with the same event for as long as it answers MIDI_DECODE_MORE.
 */
#ifndef MIDI_DECODER_H
#define MIDI_DECODER_H

#include <stdint.h>

#if defined(__GNUC__)
#define MIDI_API __attribute__((visibility("default")))
#else
#define MIDI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------------------------------ */

enum {
  MIDI_OK = 0,
  MIDI_ERR_FAILED = -2,       /* malformed data, failed read or seek, failed load, failed bank close */
  MIDI_ERR_NOMEM = -4,        /* alloc returned no block */
  MIDI_ERR_INVALID = -5,      /* a stream's open failed, or a level above 127 */
  MIDI_ERR_UNSUPPORTED = -10, /* a setting or a piece of data the decoder does not support */
  MIDI_DECODE_NEED_EVENT = -9990, /* event mode: the event is applied, give the next one */
  MIDI_DECODE_END = -9995,        /* the MIDI file has ended; bytes holds what this call wrote */
  MIDI_DECODE_MORE = -9996        /* bytes holds what this call wrote; call again */
};

/* ---- Constants for the records below --------------------------------------------------------- */

enum {
  MIDI_STREAM_MEMORY = 0, /* MidiStream.type: a byte image in the caller's memory */
  MIDI_STREAM_FILE = 1    /* MidiStream.type: a source reached through a MidiStreamOps set */
};

enum {
  MIDI_SEEK_SET = 0, /* seek origins handed to MidiStreamOps.seek */
  MIDI_SEEK_CUR = 1,
  MIDI_SEEK_END = 2
};

enum {
  MIDI_RATE_22050 = 4, /* MidiDecoderParams.rateCode */
  MIDI_RATE_44100 = 7
};

/* ---- Records ------------------------------------------------------------------------------------ */

/* The instance; its contents are private to the library. */
typedef struct MidiDecoder MidiDecoder;

/* Accompanies the request for every loaded bank object (instrument, percussion patch, sample), so
 * that a host can hand several instances one shared copy. The instance record, the work buffer and
 * the track table are requested with a null record instead. */
typedef struct MidiAllocRecord {
  uint32_t objectId;      /* (bankId << 9) + slot: program, 128 + percussion index, 175 + sample */
  uint32_t flags;         /* 1, set by the library before each request */
  uint32_t alreadyLoaded; /* written by the host: 1 = the block already holds this object, complete */
  uint32_t reserved;      /* 0, set by the library before each request */
} MidiAllocRecord;

/* One set of stream callbacks. `handle` is whatever open stored; it is null while closed. */
typedef struct MidiStreamOps {
  /* 0 = opened and *handle set; anything else is a failure. mode is "rb". */
  int32_t (*open)(void* source, void** handle, const char* mode);
  /* 0 = closed. */
  int32_t (*close)(void* handle);
  /* On entry *count is the number of elements of `size` bytes wanted; on return it must hold the
   * number of whole elements stored at dst. The return value is ignored. */
  int32_t (*read)(void* dst, uint32_t size, uint32_t* count, void* handle);
  /* 0 = moved; anything else is a failure. origin is one of MIDI_SEEK_*. */
  int32_t (*seek)(void* handle, int32_t offset, int32_t origin);
  /* Stores the position in bytes from the start; *position is 0 on entry. Return value ignored. */
  int32_t (*tell)(void* handle, uint32_t* position);
} MidiStreamOps;

/* The caller's callbacks: the sound bank's stream, the MIDI file's stream, and memory. */
typedef struct MidiCallbackTable {
  MidiStreamOps bankOps;
  MidiStreamOps midiOps;
  /* Stores a block of `size` bytes in *block, or null on failure. record is null for plain blocks.
   * The return value is ignored. */
  int32_t (*alloc)(void** block, uint32_t size, MidiAllocRecord* record);
  /* Releases a block with the record it was obtained with. The return value is ignored. */
  int32_t (*free)(void* block, MidiAllocRecord* record);
} MidiCallbackTable;

/* The caller's parameter block, read at creation; every later call reads its callback table. */
typedef struct MidiDecoderParams {
  uint32_t channels;       /* 1 or 2 */
  uint32_t bitsPerSample;  /* 8 or 16 */
  uint32_t rateCode;       /* MIDI_RATE_22050 (4) or MIDI_RATE_44100 (7) */
  uint32_t batchesPerCall; /* most batches (about 1 ms each) one decode call renders; 0 renders none */
  int32_t polyphony;       /* 24 to 64 notes at once; the instance gets twice as many voices */
  uint32_t leftLevel;      /* 0 to 127, master level of the left side */
  uint32_t rightLevel;     /* 0 to 127, master level of the right side */
  uint32_t reverbOn;       /* non-zero: reverb enabled */
  uint32_t chorusOn;       /* non-zero: chorus enabled */
  MidiCallbackTable callbacks;
} MidiDecoderParams;

/* A stream descriptor owned by the caller. It must stay in place and unchanged by the caller while
 * the library uses it (the bank stream for the instance's life, the MIDI stream while open).
 *   memory stream: handle = first byte of the image, size = its length, cursor = next byte to read
 *                  (set it to handle before first use); source is not used.
 *   callback stream: source is handed to open, which fills handle; size and cursor are not used. */
typedef struct MidiStream {
  void* source;
  void* handle;
  uint32_t size;
  const uint8_t* cursor;
  uint32_t reserved;
  uint32_t type; /* MIDI_STREAM_MEMORY or MIDI_STREAM_FILE */
} MidiStream;

/* Filled at creation; the decode calls write PCM at buffer and report the bytes written. */
typedef struct MidiOutputInfo {
  void* buffer;           /* the output block; a caller may substitute a block at least as large */
  uint32_t sampleRate;    /* 22050 or 44100 */
  uint32_t channels;      /* 1 or 2 */
  uint32_t bitsPerSample; /* 8 or 16 */
  uint32_t bytes;         /* at creation: the output capacity; after a decode call: bytes written */
} MidiOutputInfo;

/* Event mode timing; both must be non-zero. */
typedef struct MidiEventTiming {
  uint32_t division; /* ticks per quarter note */
  uint32_t tempo;    /* microseconds per quarter note */
} MidiEventTiming;

/* One MIDI event, 12 bytes. */
typedef struct MidiEvent {
  uint32_t tick;    /* file reader: absolute tick; event mode: ticks that pass after the event */
  uint8_t channel;  /* 0 to 15; low byte of the tempo for a tempo event */
  uint8_t status;   /* 0x80..0xE0 channel messages, 0x10 tempo, 0x20 end of track, 0 empty */
  uint8_t data1;    /* 0 to 127; high byte of the tempo for a tempo event */
  uint8_t data2;    /* 0 to 127; middle byte of the tempo for a tempo event */
  uint32_t reserved; /* must be 0 */
} MidiEvent;

/* The library's version record: one static, read-only record. */
typedef struct MidiVersionInfo {
  uint32_t versionWords[4];
  char tag[4];
  const char* libraryName;
  const char* versionText;
  const char* buildDate;
} MidiVersionInfo;

/* ---- Entry points ------------------------------------------------------------------------------ */

/* The version record; the same pointer on every call, no instance needed. */
MIDI_API const MidiVersionInfo* _codecGetLibVersion_Midi(void);

/* Creates an instance: allocates it, opens the bank stream (which stays open until
 * DecoderFree_MIDI), reads the bank index, validates params and fills *output. On failure
 * *instance is null and nothing stays allocated or open. */
MIDI_API int32_t DecoderInitAlloc_MIDI(MidiStream* bank, MidiOutputInfo* output,
                                       const MidiDecoderParams* params, MidiDecoder** instance);

/* Releases an instance and closes the bank stream; *instance becomes null. If the bank stream's
 * close fails the result is MIDI_ERR_FAILED and the instance stays; a later call completes it. */
MIDI_API int32_t DecoderFree_MIDI(MidiStream* bank, const MidiDecoderParams* params,
                                  MidiDecoder** instance);

/* Opens a MIDI file stream and reads its header and tracks. On failure the stream is closed again. */
MIDI_API int32_t DecoderOpenStream_MIDI(MidiStream* midi, const MidiDecoderParams* params,
                                        MidiDecoder* instance);

/* Releases the track table and closes the MIDI file stream; always MIDI_OK. */
MIDI_API int32_t DecoderCloseStream_MIDI(MidiStream* midi, const MidiDecoderParams* params,
                                         MidiDecoder* instance);

/* Plays the open file forward by at most batchesPerCall batches: MIDI_DECODE_MORE,
 * MIDI_DECODE_END or MIDI_ERR_FAILED. */
MIDI_API int32_t DecodeStream_MIDI(MidiStream* midi, MidiOutputInfo* output, MidiStream* bank,
                                   const MidiDecoderParams* params, MidiDecoder* instance);

/* Prepares event mode with a division and a tempo. */
MIDI_API int32_t DecoderEventInit_MIDI(const MidiEventTiming* timing, MidiDecoder* instance);

/* Applies one event and renders what is due: MIDI_DECODE_NEED_EVENT, MIDI_DECODE_MORE,
 * MIDI_ERR_UNSUPPORTED or MIDI_ERR_FAILED. */
MIDI_API int32_t DecodeEvent_MIDI(MidiEvent event, MidiOutputInfo* output, MidiStream* bank,
                                  const MidiDecoderParams* params, MidiDecoder* instance);

#ifdef __cplusplus
} /* extern "C" */

/* On 32-bit targets the records that carry pointers have the sizes of their word counts. */
static_assert(sizeof(MidiEvent) == 12, "MidiEvent is three words");
static_assert(sizeof(MidiAllocRecord) == 16, "MidiAllocRecord is four words");
static_assert(sizeof(void*) != 4 || sizeof(MidiStream) == 24, "MidiStream is six words");
static_assert(sizeof(void*) != 4 || sizeof(MidiOutputInfo) == 20, "MidiOutputInfo is five words");
static_assert(sizeof(void*) != 4 || sizeof(MidiCallbackTable) == 48, "twelve callback slots");
static_assert(sizeof(void*) != 4 || sizeof(MidiDecoderParams) == 84, "nine words, then the callbacks");
#endif

#endif /* MIDI_DECODER_H */
