// The pmem back-end: each open of the pmem device is one buffer, allocated by mapping it and
// located by the device's physical-address request. Failures print nothing.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "blockpool.h"
#include "device_requests.h"

using namespace blockpool;

extern "C" phy_cont_buffer* pmem_malloc(uint32_t size) {
  // Zeroed, so map_fd and handle keep the 0 that marks a pmem buffer, and no later step has to set
  // them.
  auto* buffer = static_cast<phy_cont_buffer*>(std::calloc(1, sizeof(phy_cont_buffer)));
  if (buffer == nullptr) return nullptr;

  buffer->fd = open(kPmemDevicePath, O_RDWR);
  if (buffer->fd < 0) {
    std::free(buffer);
    return nullptr;
  }

  // The mapping must come before the address request below: the region is allocated by mapping the
  // descriptor, so until then there is no address to report.
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->fd, 0);
  if (mapping == MAP_FAILED) {
    close(buffer->fd);
    std::free(buffer);
    return nullptr;
  }
  buffer->vaddr = reinterpret_cast<uintptr_t>(mapping);
  buffer->size = size;

  PmemPhysRecord phys{0, 0};
  if (ioctl(buffer->fd, kPmemGetPhys, &phys) < 0) {
    // Undoes the steps in reverse order, so a failed call leaves no mapping, descriptor or record
    // behind.
    munmap(mapping, size);
    close(buffer->fd);
    std::free(buffer);
    return nullptr;
  }
  buffer->paddr = phys.paddr;
  return buffer;
}

extern "C" int pmem_free(phy_cont_buffer* buffer) {
  if (buffer == nullptr) return -1;
  if (buffer->fd < 0) return -2;
  munmap(reinterpret_cast<void*>(buffer->vaddr), buffer->size);
  close(buffer->fd);
  std::free(buffer);
  return 0;
}

extern "C" int pmem_flush_cache(int fd, uint32_t offset, uint32_t length, int type) {
  if (fd < 0) return fd;
  PmemCacheRecord record{offset, length, static_cast<uint32_t>(type)};
  switch (type) {
    case 0:
      return ioctl(fd, kPmemCacheType0, &record);
    case 1:
    case 2:
      return ioctl(fd, kPmemCacheTypes12, &record);
    default:
      // Nothing was sent to the device: descriptor 7 with type 3 simply gives 7 back.
      return fd;
  }
}
