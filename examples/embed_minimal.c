/* The smallest complete host of the synthesizer: plays a MIDI file with a sound bank into a
 * 16-bit stereo WAV file at 22050 Hz.
 *
 *   embed_minimal <bank> <song.mid> <out.wav>
 *
 * The bank is read through stdio callbacks (a callback stream), the song from a copy in memory
 * (a memory stream). Memory comes from malloc; no block is shared with other decoders. */
#include <midi_decoder.h>
#include <stdio.h>
#include <stdlib.h>

/* ---- Stream callbacks over stdio: `source` is a file name ---- */

static int32_t file_open(void* source, void** handle, const char* mode) {
  FILE* file = fopen((const char*)source, mode);
  if (file == NULL) return -1;
  *handle = file;
  return 0;
}

static int32_t file_close(void* handle) { return fclose((FILE*)handle) == 0 ? 0 : -1; }

static int32_t file_read(void* dst, uint32_t size, uint32_t* count, void* handle) {
  *count = size == 0 ? 0 : (uint32_t)fread(dst, size, *count, (FILE*)handle);
  return 0;
}

static int32_t file_seek(void* handle, int32_t offset, int32_t origin) {
  const int whence = origin == MIDI_SEEK_SET ? SEEK_SET : origin == MIDI_SEEK_CUR ? SEEK_CUR : SEEK_END;
  return fseek((FILE*)handle, offset, whence) == 0 ? 0 : -1;
}

static int32_t file_tell(void* handle, uint32_t* position) {
  const long where = ftell((FILE*)handle);
  if (where >= 0) *position = (uint32_t)where;
  return 0;
}

/* ---- Memory: every block is a fresh heap block ---- */

static int32_t heap_alloc(void** block, uint32_t size, MidiAllocRecord* record) {
  if (record != NULL) record->alreadyLoaded = 0; /* the library fills the block itself */
  *block = malloc(size);
  return 0;
}

static int32_t heap_free(void* block, MidiAllocRecord* record) {
  (void)record;
  free(block);
  return 0;
}

/* ---- A WAV header for 16-bit stereo PCM ---- */

static void put_u32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8); p[2] = (unsigned char)(v >> 16); p[3] = (unsigned char)(v >> 24);
}

static int write_wav_header(FILE* out, uint32_t rate, uint32_t data_bytes) {
  unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                         16, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 16, 0,
                         'd', 'a', 't', 'a', 0, 0, 0, 0};
  put_u32(h + 4, 36 + data_bytes);
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * 4);
  put_u32(h + 40, data_bytes);
  return fwrite(h, 1, sizeof h, out) == sizeof h ? 0 : -1;
}

/* Reads a whole file into a malloc'ed block. */
static unsigned char* read_all(const char* path, uint32_t* size) {
  unsigned char* data = NULL;
  long length;
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) > 0 && fseek(file, 0, SEEK_SET) == 0) {
    data = malloc((size_t)length);
    if (data != NULL && fread(data, 1, (size_t)length, file) != (size_t)length) {
      free(data);
      data = NULL;
    }
    *size = (uint32_t)length;
  }
  fclose(file);
  return data;
}

int main(int argc, char** argv) {
  MidiDecoderParams params = {0};
  MidiStream bank = {0}, song = {0};
  MidiOutputInfo out;
  MidiDecoder* decoder = NULL;
  unsigned char* image;
  uint32_t image_size = 0, data_bytes = 0;
  int32_t rc;
  FILE* wav;

  if (argc != 4) {
    fprintf(stderr, "usage: embed_minimal <bank> <song.mid> <out.wav>\n");
    return 2;
  }

  /* Output: 16-bit stereo at 22050 Hz, 100 batches (about 0.1 s) per call, 32 notes at once. */
  params.channels = 2;
  params.bitsPerSample = 16;
  params.rateCode = MIDI_RATE_22050;
  params.batchesPerCall = 100;
  params.polyphony = 32;
  params.leftLevel = 127;
  params.rightLevel = 127;
  params.reverbOn = 1;
  params.chorusOn = 0;
  params.callbacks.bankOps.open = file_open;
  params.callbacks.bankOps.close = file_close;
  params.callbacks.bankOps.read = file_read;
  params.callbacks.bankOps.seek = file_seek;
  params.callbacks.bankOps.tell = file_tell;
  params.callbacks.alloc = heap_alloc;
  params.callbacks.free = heap_free;
  /* The song is a memory stream, so midiOps is never called; a table with empty slots will do. */

  bank.source = argv[1];
  bank.type = MIDI_STREAM_FILE;

  image = read_all(argv[2], &image_size);
  if (image == NULL) {
    fprintf(stderr, "%s: cannot be read\n", argv[2]);
    return 1;
  }
  song.handle = image;
  song.cursor = image;
  song.size = image_size;
  song.type = MIDI_STREAM_MEMORY;

  rc = DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder);
  if (rc != MIDI_OK) {
    fprintf(stderr, "%s: the decoder refused the bank (result %d)\n", argv[1], (int)rc);
    free(image);
    return 1;
  }
  wav = fopen(argv[3], "wb");
  if (wav == NULL || write_wav_header(wav, out.sampleRate, 0) != 0) {
    fprintf(stderr, "%s: cannot be written\n", argv[3]);
    if (wav != NULL) fclose(wav);
    DecoderFree_MIDI(&bank, &params, &decoder);
    free(image);
    return 1;
  }

  rc = DecoderOpenStream_MIDI(&song, &params, decoder);
  if (rc == MIDI_OK) {
    do {
      rc = DecodeStream_MIDI(&song, &out, &bank, &params, decoder);
      if (rc == MIDI_DECODE_MORE || rc == MIDI_DECODE_END) {
        data_bytes += (uint32_t)fwrite(out.buffer, 1, out.bytes, wav);
      }
    } while (rc == MIDI_DECODE_MORE);
    DecoderCloseStream_MIDI(&song, &params, decoder);
  }
  DecoderFree_MIDI(&bank, &params, &decoder);
  free(image);

  /* Now that the length is known, the header gets its sizes. */
  if (fseek(wav, 0, SEEK_SET) != 0 || write_wav_header(wav, out.sampleRate, data_bytes) != 0) data_bytes = 0;
  if (fclose(wav) != 0 || data_bytes == 0) {
    fprintf(stderr, "%s: cannot be written\n", argv[3]);
    return 1;
  }
  if (rc != MIDI_DECODE_END) {
    fprintf(stderr, "%s: playback failed (result %d)\n", argv[2], (int)rc);
    return 1;
  }
  printf("%s: %.1f seconds rendered to %s\n", argv[2], data_bytes / 4.0 / out.sampleRate, argv[3]);
  return 0;
}
