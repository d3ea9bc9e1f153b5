/* blockpool: physically contiguous, mapped buffers for media hardware. */
#ifndef BLOCKPOOL_H
#define BLOCKPOOL_H

#if defined(__GNUC__)
#define BLOCKPOOL_API __attribute__((visibility("default")))
#else
#define BLOCKPOOL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* BLOCKPOOL_H */
