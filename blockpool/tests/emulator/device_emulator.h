// A userspace stand-in for the ion and pmem devices, for machines that have neither.
//
// Linked into a test executable, it defines access, open, close, ioctl, mmap and munmap (and the
// heap's malloc and calloc), so the library's real calls reach it by symbol interposition. Calls
// on "/dev/ion" and "/dev/pmem_adsp" and on the descriptors it hands out are served here; every
// other call goes on to the C library. Device descriptors are real descriptors (anonymous shared
// memory), so they show in /proc/self/fd and mappings of them are real shared mappings.
//
// The emulation speaks the records of device_requests.h: ion allocation, map, free and custom
// command 0 (physical address of a handle); pmem physical address and cache maintenance. Physical
// addresses are handed out first-fit, page-aligned, from a configurable base. It keeps tables of
// live handles, descriptors and mappings, and can be told to fail any one step with a chosen errno.
#ifndef BLOCKPOOL_TESTS_DEVICE_EMULATOR_H
#define BLOCKPOOL_TESTS_DEVICE_EMULATOR_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "device_requests.h"

namespace devemu {

// The steps that can be made to fail.
enum class Step {
  IonOpen,             // open("/dev/ion")
  IonAlloc,            // ION_IOC_ALLOC
  IonMap,              // ION_IOC_MAP
  IonMapNoDescriptor,  // ION_IOC_MAP succeeds but hands back a negative descriptor (errno unused)
  IonMmap,             // mmap of an ion map descriptor
  IonPhys,             // ION_IOC_CUSTOM, physical address
  IonFree,             // ION_IOC_FREE
  PmemOpen,            // open("/dev/pmem_adsp")
  PmemMmap,            // mmap of a pmem descriptor
  PmemPhys,            // pmem physical-address request
  PmemCache,           // pmem cache request
  kCount,
};

struct Config {
  bool ion_present = true;   // "/dev/ion" passes access and opens
  bool pmem_present = true;  // "/dev/pmem_adsp" passes access and opens
  uint32_t phys_base = 0x10000000;
  // Yields the processor this many times inside each access() probe of "/dev/ion", holding the
  // probe open so that callers racing to probe overlap.
  int ion_probe_yields = 0;
};

// Replaces the configuration and clears armed faults, counters and request logs. Live handles,
// descriptors and mappings are kept: they belong to whoever holds them.
void configure(const Config& config);

// The next time `step` happens it fails with errno `error`; one shot.
void fail_next(Step step, int error);

// On the calling thread, lets `after` heap allocations (malloc or calloc) through and fails the
// next one with ENOMEM; one shot.
void fail_heap_allocation(int after = 0);

// What is alive in the emulation.
struct Tables {
  int ion_clients = 0;               // open descriptors of "/dev/ion"
  int ion_handles = 0;               // handles not yet freed
  int ion_map_fds = 0;               // open descriptors from ION_IOC_MAP
  int pmem_fds = 0;                  // open descriptors of "/dev/pmem_adsp"
  int mappings = 0;                  // live mappings of device memory
  int handles_dropped_at_close = 0;  // handles still allocated when their client was closed
  bool operator==(const Tables&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Tables& tables);
Tables tables();

// What was asked of the devices since the last configure.
struct Counters {
  int ion_access_checks = 0;  // access() calls on "/dev/ion"
  int device_requests = 0;    // every ioctl on a device descriptor
  int ion_allocs = 0;
  int ion_maps = 0;
  int ion_frees = 0;
  int ion_phys = 0;
  int pmem_phys = 0;
  int pmem_cache = 0;
};
Counters counters();

struct CacheRequest {
  int fd;
  unsigned long request;
  blockpool::PmemCacheRecord record;
};
// Every pmem cache request received, oldest first.
std::vector<CacheRequest> cache_requests();
// The records of the last ion allocation and physical-address requests, as received, with the
// handle or address the emulation answered filled in.
blockpool::IonAllocRequest last_ion_alloc();
blockpool::IonPhysRecord last_ion_phys();

// Reads device memory by physical address; false unless the range lies inside one live buffer.
bool read_physical(uint32_t paddr, void* out, std::size_t length);

}  // namespace devemu

#endif  // BLOCKPOOL_TESTS_DEVICE_EMULATOR_H
