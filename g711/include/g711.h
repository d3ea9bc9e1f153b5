/* g711: G.711 A-law and mu-law encoding, decoding and code conversion. */
#ifndef G711_H
#define G711_H

#if defined(__GNUC__)
#define G711_API __attribute__((visibility("default")))
#else
#define G711_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

G711_API int Encode_G711(const short input[], int count, int law, unsigned char output[]);

#ifdef __cplusplus
}
#endif

#endif /* G711_H */
