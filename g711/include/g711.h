/* g711: ITU-T G.711 A-law and mu-law encoding, decoding and code conversion.
 *
 *   int16_t pcm[160]; uint8_t codes[160];
 *   Encode_G711(pcm, 160, G711_LAW_ULAW, codes);    8-bit mu-law codes
 *   Decode_G711(codes, 160, G711_LAW_ULAW, pcm);    back to 16-bit linear
 *
 * Every function works on whole caller buffers in one call, keeps no state and allocates nothing,
 * so any number of threads may call it at once. Results: G711_OK, or G711_ERR_ARGUMENT for a
 * rejected argument (then nothing is written). Element i of an output depends only on element i
 * of the input. */
#ifndef G711_H
#define G711_H

#include <stdint.h>

#if defined(__GNUC__)
#define G711_API __attribute__((visibility("default")))
#else
#define G711_API
#endif

/* The law selector: any other value is rejected. */
#define G711_LAW_ALAW 0
#define G711_LAW_ULAW 1

#define G711_OK 0
#define G711_ERR_ARGUMENT (-5)    /* a count below 1, a null buffer or an unknown law */
#define G711_ERR_BUFFER_SIZE (-2) /* GetLibVersion_G711: null buffer or fewer than 57 bytes */

/* The version text is 56 characters; its buffer needs one more for the NUL. */
#define G711_VERSION_BUFFER_SIZE 57

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes count linear samples into count codes of the given law. */
G711_API int Encode_G711(const int16_t input[], int count, int law, uint8_t output[]);

/* Decodes count codes of the given law into count linear samples. */
G711_API int Decode_G711(const uint8_t input[], int count, int law, int16_t output[]);

/* Converts count A-law codes to mu-law with the G.711 table; input and output may be the same. */
G711_API int ALawToULaw_G711(const uint8_t input[], int count, uint8_t output[]);

/* Converts count mu-law codes to A-law with the G.711 table; input and output may be the same. */
G711_API int ULawToALaw_G711(const uint8_t input[], int count, uint8_t output[]);

/* Copies the version text and its NUL into buffer; G711_ERR_BUFFER_SIZE when buffer is null or
 * size is below G711_VERSION_BUFFER_SIZE. */
G711_API int GetLibVersion_G711(char buffer[], int size);

#ifdef __cplusplus
}
#endif

#endif /* G711_H */
