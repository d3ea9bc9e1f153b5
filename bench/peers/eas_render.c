/* A minimal host over the Sonivox EAS public API, for the peer comparison: reads a MIDI file into
 * memory, renders it to the end with the library's built-in sound set and writes a 16-bit WAV file
 * (the library's own rate and channel count), so it does the same work as the other renderers.
 *
 *   eas_render [--effects] song.mid out.wav
 */
#include <eas.h>
#include <eas_chorus.h>
#include <eas_reverb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole song in memory, handed to the library as the opaque handle of the two callbacks below.
   main owns the bytes and frees them only after the library has shut down. */
struct Image {
  unsigned char* bytes;
  int size;
};

/* Returns the number of bytes copied, which is less than asked near the end: in a 100-byte image,
   20 bytes at offset 90 give 10. An offset outside the image gives 0. */
static int image_read_at(void* handle, void* buf, int offset, int size) {
  const struct Image* image = handle;
  if (offset < 0 || offset >= image->size) return 0;
  /* Compares with what is left instead of adding offset and size, a sum that could overflow an
     int. */
  if (size > image->size - offset) size = image->size - offset;
  memcpy(buf, image->bytes + offset, (size_t)size);
  return size;
}

static int image_size(void* handle) { return ((const struct Image*)handle)->size; }

/* Stores the low byte first, as WAV requires, whatever the byte order of the host. */
static void put_u32(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8); p[2] = (unsigned char)(v >> 16); p[3] = (unsigned char)(v >> 24);
}

/* Called twice: first with 0 to reserve the 44 bytes ahead of the samples, then with the real
   total once that is known. It leaves the file position at 44, so no samples may be written after
   the second call. */
static void write_wav_header(FILE* out, unsigned rate, unsigned channels, unsigned data_bytes) {
  unsigned char h[44] = "RIFF    WAVEfmt                     data    ";
  /* The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36 plus the data. */
  put_u32(h + 4, 36 + data_bytes);
  put_u32(h + 16, 16);
  h[20] = 1; h[21] = 0; h[22] = (unsigned char)channels; h[23] = 0;
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * channels * 2);
  h[32] = (unsigned char)(channels * 2); h[33] = 0; h[34] = 16; h[35] = 0;
  put_u32(h + 40, data_bytes);
  fseek(out, 0, SEEK_SET);
  fwrite(h, 1, sizeof h, out);
}

int main(int argc, char** argv) {
  /* Being 0 or 1, this also serves as the shift of the two file arguments. */
  int effects = argc > 1 && strcmp(argv[1], "--effects") == 0;
  if (argc != 3 + effects) {
    fprintf(stderr, "usage: eas_render [--effects] song.mid out.wav\n");
    return 2;
  }
  const char* song = argv[1 + effects];
  const char* wav = argv[2 + effects];
  FILE* in = fopen(song, "rb");
  if (!in) { perror(song); return 1; }
  struct Image image = {NULL, 0};
  if (fseek(in, 0, SEEK_END) == 0) image.size = (int)ftell(in);
  rewind(in);
  /* An empty file still asks for one byte, because malloc(0) may return NULL and would look like a
     failure. */
  image.bytes = malloc(image.size > 0 ? (size_t)image.size : 1);
  if (!image.bytes || fread(image.bytes, 1, (size_t)image.size, in) != (size_t)image.size) {
    fprintf(stderr, "%s: cannot read\n", song);
    return 1;
  }
  fclose(in);

  const S_EAS_LIB_CONFIG* config = EAS_Config();
  EAS_DATA_HANDLE eas = NULL;
  if (EAS_Init(&eas) != EAS_SUCCESS) { fprintf(stderr, "EAS_Init failed\n"); return 1; }
  /* The parameter is a bypass, so the flag is inverted: without --effects both modules are
     switched off. */
  EAS_SetParameter(eas, EAS_MODULE_REVERB, EAS_PARAM_REVERB_BYPASS, !effects);
  EAS_SetParameter(eas, EAS_MODULE_CHORUS, EAS_PARAM_CHORUS_BYPASS, !effects);
  if (effects) {
    EAS_SetParameter(eas, EAS_MODULE_REVERB, EAS_PARAM_REVERB_PRESET, EAS_PARAM_REVERB_CHAMBER);
    EAS_SetParameter(eas, EAS_MODULE_CHORUS, EAS_PARAM_CHORUS_PRESET, EAS_PARAM_CHORUS_PRESET1);
  }
  EAS_FILE locator = {&image, image_read_at, image_size};
  EAS_HANDLE stream = NULL;
  EAS_RESULT r = EAS_OpenFile(eas, &locator, &stream);
  if (r != EAS_SUCCESS || EAS_Prepare(eas, stream) != EAS_SUCCESS) {
    fprintf(stderr, "%s: the library cannot open it (%ld)\n", song, (long)r);
    return 1;
  }
  FILE* out = fopen(wav, "wb");
  if (!out) { perror(wav); return 1; }
  write_wav_header(out, (unsigned)config->sampleRate, (unsigned)config->numChannels, 0);
  /* Room for one render call: mixBufferSize frames of numChannels samples each. */
  EAS_PCM* buffer = malloc(sizeof(EAS_PCM) * (size_t)config->mixBufferSize * (size_t)config->numChannels);
  unsigned data_bytes = 0;
  for (;;) {
    EAS_STATE state;
    EAS_State(eas, stream, &state);
    if (state == EAS_STATE_STOPPED || state == EAS_STATE_ERROR) break;
    EAS_I32 frames = 0;
    if (EAS_Render(eas, buffer, config->mixBufferSize, &frames) != EAS_SUCCESS) break;
    /* Follows the frame count the library reported, not the size requested, so a short block adds
       no stale samples to the file. */
    size_t bytes = (size_t)frames * (size_t)config->numChannels * sizeof(EAS_PCM);
    fwrite(buffer, 1, bytes, out);
    data_bytes += (unsigned)bytes;
  }
  write_wav_header(out, (unsigned)config->sampleRate, (unsigned)config->numChannels, data_bytes);
  fclose(out);
  EAS_CloseFile(eas, stream);
  EAS_Shutdown(eas);
  free(buffer);
  free(image.bytes);
  return 0;
}
