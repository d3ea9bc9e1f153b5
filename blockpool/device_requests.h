// Request numbers and records spoken to the ion and pmem devices. Shared by the library and by
// the test emulation of the devices, so both sides agree on every byte.
#ifndef BLOCKPOOL_DEVICE_REQUESTS_H
#define BLOCKPOOL_DEVICE_REQUESTS_H

#include <cstddef>
#include <cstdint>

namespace blockpool {

inline constexpr const char* kIonDevicePath = "/dev/ion";
inline constexpr const char* kPmemDevicePath = "/dev/pmem_adsp";

// The kernel's request encoding: direction in bits 30-31, argument size in bits 16-29, driver
// type in bits 8-15, request number in bits 0-7.
inline constexpr unsigned long kIocWrite = 1;  // the caller hands data in
inline constexpr unsigned long kIocRead = 2;   // the driver hands data back
inline constexpr unsigned long kIocReadWrite = kIocRead | kIocWrite;

constexpr unsigned long ioc(unsigned long dir, char type, unsigned nr, std::size_t size) {
  return (dir << 30) | (static_cast<unsigned long>(size) << 16) |
         (static_cast<unsigned long>(static_cast<unsigned char>(type)) << 8) | nr;
}

// ion allocation: length, alignment and heap mask in, handle out.
struct IonAllocRequest {
  uint32_t length;
  uint32_t alignment;
  uint32_t heap_mask;
  uint32_t flags;
  uint32_t handle;
};

// ion map: handle in, a descriptor to mmap out.
struct IonMapRequest {
  uint32_t handle;
  int32_t fd;
};

// ion free: the handle to release.
struct IonHandleRequest {
  uint32_t handle;
};

// ion driver-specific request: a command and a pointer-sized argument (for command 0, the
// address of an IonPhysRecord). On the 32-bit device both fields are words.
struct IonCustomRequest {
  uint32_t command;
  unsigned long argument;
};

// Custom command 0: physical address of a handle's memory.
struct IonPhysRecord {
  uint32_t paddr;   // out
  uint32_t length;  // in
  uint32_t handle;  // in
};

// pmem physical address: the driver fills the first word and may fill the second.
struct PmemPhysRecord {
  uint32_t paddr;
  uint32_t length;
};

// pmem cache maintenance over part of a buffer; the type is interpreted by the driver.
struct PmemCacheRecord {
  uint32_t offset;
  uint32_t length;
  uint32_t type;
};

inline constexpr uint32_t kIonHeapMask = 0x2;
inline constexpr uint32_t kIonPhysCommand = 0;

inline constexpr unsigned long ION_IOC_ALLOC = ioc(kIocReadWrite, 'I', 0, sizeof(IonAllocRequest));
inline constexpr unsigned long ION_IOC_FREE = ioc(kIocReadWrite, 'I', 1, sizeof(IonHandleRequest));
inline constexpr unsigned long ION_IOC_MAP = ioc(kIocReadWrite, 'I', 2, sizeof(IonMapRequest));
inline constexpr unsigned long ION_IOC_CUSTOM = ioc(kIocReadWrite, 'I', 6, sizeof(IonCustomRequest));

// The pmem driver declares its requests with a one-word argument although it reads and writes
// the larger records above through the pointer; the numbers encode that declared word.
inline constexpr unsigned long kPmemGetPhys = ioc(kIocWrite, 'p', 1, sizeof(uint32_t));
inline constexpr unsigned long kPmemCacheType0 = ioc(kIocWrite, 'p', 8, sizeof(uint32_t));
inline constexpr unsigned long kPmemCacheTypes12 = ioc(kIocWrite, 'p', 16, sizeof(uint32_t));

static_assert(sizeof(IonAllocRequest) == 20 && sizeof(IonMapRequest) == 8 &&
              sizeof(IonHandleRequest) == 4 && sizeof(IonPhysRecord) == 12 &&
              sizeof(PmemPhysRecord) == 8 && sizeof(PmemCacheRecord) == 12);
static_assert(ION_IOC_ALLOC == 0xC0144900 && ION_IOC_FREE == 0xC0044901 && ION_IOC_MAP == 0xC0084902);
static_assert(kPmemGetPhys == 0x40047001 && kPmemCacheType0 == 0x40047008 &&
              kPmemCacheTypes12 == 0x40047010);
#if defined(__arm__)
// The device's 32-bit ABI: the custom request carries two words.
static_assert(sizeof(IonCustomRequest) == 8 && ION_IOC_CUSTOM == 0xC0084906);
#endif

}  // namespace blockpool

#endif  // BLOCKPOOL_DEVICE_REQUESTS_H
