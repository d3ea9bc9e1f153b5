/* hollow: a placeholder library with a single export that does nothing. */
#ifndef HOLLOW_H
#define HOLLOW_H

#if defined(__GNUC__)
#define HOLLOW_API __attribute__((visibility("default")))
#else
#define HOLLOW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Does nothing and returns 0; safe from any thread. */
HOLLOW_API int __emptylib(void);

#ifdef __cplusplus
}
#endif

#endif /* HOLLOW_H */
