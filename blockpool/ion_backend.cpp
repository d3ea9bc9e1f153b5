// The ion back-end: a handle from the ion device, mapped through the descriptor the device gives
// for it, with its physical address from the device's custom request.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "blockpool.h"
#include "device_requests.h"

using namespace blockpool;

namespace {

// The failure messages carry fixed line numbers: they are part of the output that logs on the
// device are matched against, so they are stated here rather than taken from __LINE__.
constexpr int kLineDescriptor = 174;
constexpr int kLineOpen = 181;
constexpr int kLineAlloc = 187;
constexpr int kLineMap = 194;
constexpr int kLinePhys = 207;

constexpr const char* kMallocFailed = "malloc in %s(line %d) fail\n";
constexpr const char* kOpenFailed = "open in %s(line %d) fail, ret fd %d\n";
constexpr const char* kIonAllocFailed = "ion_alloc in %s(line %d) fail, ret %d\n";
constexpr const char* kPhysFailed = "MEM_GET_PHYS in %s(line %d) fail, ret %d\n";

// The request's result, or the negated errno when it fails.
int ion_ioctl(int fd, unsigned long request, void* arg) {
  int ret = ioctl(fd, request, arg);
  return ret < 0 ? -errno : ret;
}

void free_handle(int fd, uint32_t handle) {
  IonHandleRequest request{handle};
  ion_ioctl(fd, ION_IOC_FREE, &request);
}

// Releases what a failed allocation obtained after its handle: the mapped descriptor when there
// is one, the handle, the device descriptor and the descriptor record.
phy_cont_buffer* abandon(phy_cont_buffer* buffer, bool map_fd_obtained) {
  if (map_fd_obtained) close(buffer->map_fd);
  free_handle(buffer->fd, buffer->handle);
  close(buffer->fd);
  std::free(buffer);
  return nullptr;
}

}  // namespace

extern "C" phy_cont_buffer* ion_malloc(uint32_t size) {
  auto* buffer = static_cast<phy_cont_buffer*>(std::calloc(1, sizeof(phy_cont_buffer)));
  if (buffer == nullptr) {
    std::printf(kMallocFailed, __func__, kLineDescriptor);
    return nullptr;
  }

  buffer->fd = open(kIonDevicePath, O_RDWR);
  if (buffer->fd < 0) {
    std::printf(kOpenFailed, __func__, kLineOpen, buffer->fd);
    std::free(buffer);
    return nullptr;
  }

  IonAllocRequest alloc{size, 0, kIonHeapMask, 0, 0};
  int ret = ion_ioctl(buffer->fd, ION_IOC_ALLOC, &alloc);
  if (ret < 0) {
    std::printf(kIonAllocFailed, __func__, kLineAlloc, ret);
    close(buffer->fd);
    std::free(buffer);
    return nullptr;
  }
  buffer->handle = alloc.handle;

  // -1 until the device fills it, so a reply without a descriptor counts as a failure.
  IonMapRequest map{buffer->handle, -1};
  ret = ion_ioctl(buffer->fd, ION_IOC_MAP, &map);
  if (ret < 0) {
    std::printf(kIonAllocFailed, __func__, kLineMap, ret);
    return abandon(buffer, false);
  }
  if (map.fd < 0) {
    std::printf(kIonAllocFailed, __func__, kLineMap, -EINVAL);
    return abandon(buffer, false);
  }
  buffer->map_fd = map.fd;

  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->map_fd, 0);
  if (mapping == MAP_FAILED) {
    int err = errno;
    std::printf(kIonAllocFailed, __func__, kLineMap, -err);
    return abandon(buffer, true);
  }
  buffer->vaddr = reinterpret_cast<uintptr_t>(mapping);
  buffer->size = size;

  IonPhysRecord phys{0, size, buffer->handle};
  IonCustomRequest custom{kIonPhysCommand, reinterpret_cast<unsigned long>(&phys)};
  ret = ioctl(buffer->fd, ION_IOC_CUSTOM, &custom);
  if (ret < 0) {
    std::printf(kPhysFailed, __func__, kLinePhys, ret);
    munmap(mapping, size);
    return abandon(buffer, true);
  }
  buffer->paddr = phys.paddr;
  return buffer;
}

extern "C" int ion_free(phy_cont_buffer* buffer) {
  if (buffer == nullptr) return -1;
  if (buffer->fd < 0) return -2;
  munmap(reinterpret_cast<void*>(buffer->vaddr), buffer->size);
  close(buffer->map_fd);
  free_handle(buffer->fd, buffer->handle);
  close(buffer->fd);
  std::free(buffer);
  return 0;
}

extern "C" int ion_flush_cache(int, uint32_t, uint32_t, int) { return 0; }
