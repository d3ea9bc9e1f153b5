/* blockpool: physically contiguous, mapped buffers for media hardware.
 *
 * Buffers come from the ion allocator device ("/dev/ion") or, where that is missing, from the
 * pmem device ("/dev/pmem_adsp"); the choice is made once per process, on the first
 * phy_cont_malloc. A buffer is named by the virtual address the allocation returned:
 *
 *   uintptr_t va = phy_cont_malloc(64 * 1024, 0);
 *   if (va != 0) {
 *     uint32_t pa = phy_cont_getpa(va);       // hand pa to the hardware
 *     phy_cont_flush_cache(va, 0);           // maintain the cache over the whole buffer
 *     phy_cont_free(va);
 *   }
 *
 * Every function may be called from any thread. Virtual addresses are pointer-sized; physical
 * addresses are 32-bit, as the devices report them.
 */
#ifndef BLOCKPOOL_H
#define BLOCKPOOL_H

#include <stdint.h>

#if defined(__GNUC__)
#define BLOCKPOOL_API __attribute__((visibility("default")))
#else
#define BLOCKPOOL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One buffer, as a back-end describes it. On the 32-bit device this is six 32-bit words. */
typedef struct phy_cont_buffer {
  int32_t fd;      /* descriptor of the device the buffer came from */
  int32_t map_fd;  /* ion: descriptor that was mapped; pmem: 0 */
  uint32_t size;   /* length in bytes, as requested */
  uintptr_t vaddr; /* start of the mapping in this process */
  uint32_t paddr;  /* physical start, as the device reports it */
  uint32_t handle; /* ion: allocation handle; pmem: 0 */
} phy_cont_buffer;

/* Allocates size bytes; type must be 0, 2 or 4. Returns the virtual address, or 0. */
BLOCKPOOL_API uintptr_t phy_cont_malloc(uint32_t size, int type);
/* Frees the buffer that starts exactly at vaddr; any other address does nothing. */
BLOCKPOOL_API void phy_cont_free(uintptr_t vaddr);
/* Physical address of any byte inside a buffer, or 0. */
BLOCKPOOL_API uint32_t phy_cont_getpa(uintptr_t vaddr);
/* Virtual address of any physical byte inside a buffer, or 0. */
BLOCKPOOL_API uintptr_t phy_cont_getva(uint32_t paddr);
/* Cache maintenance (type 0, 1 or 2) over the whole buffer containing vaddr. */
BLOCKPOOL_API void phy_cont_flush_cache(uintptr_t vaddr, int type);
/* Cache maintenance (type 0, 1 or 2) over length bytes from vaddr, inside the buffer holding it. */
BLOCKPOOL_API void phy_cont_flush_cache_range(uintptr_t vaddr, uint32_t length, int type);

/* The back-ends, usable directly. The *_malloc functions return a heap descriptor or NULL; the
 * *_free functions release everything it holds and return 0, -1 for NULL, -2 for a negative fd. */
BLOCKPOOL_API phy_cont_buffer* ion_malloc(uint32_t size);
BLOCKPOOL_API int ion_free(phy_cont_buffer* buffer);
/* Does nothing and returns 0: ion buffers need no maintenance from here. */
BLOCKPOOL_API int ion_flush_cache(int fd, uint32_t offset, uint32_t length, int type);
BLOCKPOOL_API phy_cont_buffer* pmem_malloc(uint32_t size);
BLOCKPOOL_API int pmem_free(phy_cont_buffer* buffer);
/* Asks the pmem device to maintain length bytes at offset of the buffer open on fd. Returns the
 * device's answer, or fd itself when fd is negative or type is not 0, 1 or 2. */
BLOCKPOOL_API int pmem_flush_cache(int fd, uint32_t offset, uint32_t length, int type);

#ifdef __cplusplus
}
#endif

#endif /* BLOCKPOOL_H */
