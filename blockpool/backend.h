// The back-end table: the three operations the buffer list needs from an allocator device.
#ifndef BLOCKPOOL_BACKEND_H
#define BLOCKPOOL_BACKEND_H

#include <cstdint>

#include "blockpool.h"

struct phy_cont_backend {
  phy_cont_buffer* (*mem_alloc)(uint32_t size);
  int (*mem_free)(phy_cont_buffer* buffer);
  int (*cache_flush)(int fd, uint32_t offset, uint32_t length, int type);
};

namespace blockpool {

inline constexpr phy_cont_backend kIonBackend{ion_malloc, ion_free, ion_flush_cache};
inline constexpr phy_cont_backend kPmemBackend{pmem_malloc, pmem_free, pmem_flush_cache};

}  // namespace blockpool

#endif  // BLOCKPOOL_BACKEND_H
