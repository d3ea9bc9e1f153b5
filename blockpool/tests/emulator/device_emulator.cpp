// The emulated ion and pmem devices, and the C library entry points that route calls to them.
#include "device_emulator.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <ostream>

using namespace blockpool;

namespace devemu {
namespace {

// ---- The next definitions of the interposed calls (the C library's, or a sanitizer's). ----

using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
using AccessFn = int (*)(const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, std::size_t, int, int, int, off_t);
using Mmap64Fn = void* (*)(void*, std::size_t, int, int, int, off64_t);
using MunmapFn = int (*)(void*, std::size_t);
using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);

// The interposed entry points serve the whole process, and a sanitizer's runtime (and the loader)
// call some of them before the runtime is initialised. So they, and what they call on the way
// through to the next definition, carry no instrumentation and use plain words with atomic
// builtins rather than library types.
#define DEVEMU_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

// Looks the function up on first use and caches it in the slot. Two threads may both do the
// lookup, but they store the same pointer, so relaxed atomics are enough and no lock is needed.
template <typename Fn>
DEVEMU_UNINSTRUMENTED Fn resolve(Fn& slot, const char* name) {
  Fn fn = __atomic_load_n(&slot, __ATOMIC_RELAXED);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(&slot, fn, __ATOMIC_RELAXED);
  }
  return fn;
}

OpenFn g_open = nullptr;
OpenFn g_open64 = nullptr;
CloseFn g_close = nullptr;
AccessFn g_access = nullptr;
IoctlFn g_ioctl = nullptr;
MmapFn g_mmap = nullptr;
Mmap64Fn g_mmap64 = nullptr;
MunmapFn g_munmap = nullptr;
MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;

// For code that already holds g_mutex. Calling close() there would enter the interposed version,
// which may take the same non-recursive mutex again and deadlock.
int real_close(int fd) { return resolve(g_close, "close")(fd); }

// ---- Heap faults and the heap's bootstrap while its next definition is being looked up. ----

constinit thread_local int t_heap_countdown = -1;
// True while this thread is inside a heap lookup. It is per thread, so an allocation made by the
// lookup itself is told apart from ordinary allocations in other threads.
constinit thread_local bool t_resolving_heap = false;

// Counts down the calling thread's allocations. Armed with 2, it lets two through (2, then 1),
// fails the third on 0, and the decrement leaves -1, which disarms it.
DEVEMU_UNINSTRUMENTED bool heap_fault_due() {
  if (t_heap_countdown < 0) return false;
  return t_heap_countdown-- == 0;
}

// Served only if looking up the heap's functions allocates; never released.
alignas(16) unsigned char g_bootstrap[4096];
std::size_t g_bootstrap_used = 0;

// Hands out slices of g_bootstrap by bumping an offset atomically, so concurrent callers get
// separate ranges. Sizes are rounded up to 16 to keep the alignment: 1 takes 16 bytes, 17 takes
// 32. A request that does not fit gives null, and its share of the offset is not given back.
DEVEMU_UNINSTRUMENTED void* bootstrap_alloc(std::size_t size) {
  size = (size + 15) & ~std::size_t{15};
  std::size_t at = __atomic_fetch_add(&g_bootstrap_used, size, __ATOMIC_RELAXED);
  return at + size <= sizeof g_bootstrap ? g_bootstrap + at : nullptr;
}

// Like resolve(), but null when called again from within a lookup on the same thread. dlsym may
// allocate, which would lead back into malloc or calloc here and recurse without end; the null
// sends that inner call to bootstrap_alloc instead.
template <typename Fn>
DEVEMU_UNINSTRUMENTED Fn resolve_heap(Fn& slot, const char* name) {
  Fn fn = __atomic_load_n(&slot, __ATOMIC_RELAXED);
  if (fn == nullptr && !t_resolving_heap) {
    t_resolving_heap = true;
    fn = resolve(slot, name);
    t_resolving_heap = false;
  }
  return fn;
}

// Fills the slots at load time, heap first, so the remaining lookups can already allocate from the
// next heap. Calls that arrive before this constructor still work, because each entry point
// resolves its own slot on demand.
[[gnu::constructor]] void resolve_all() {
  resolve_heap(g_malloc, "malloc");
  resolve_heap(g_calloc, "calloc");
  resolve(g_open, "open");
  resolve(g_open64, "open64");
  resolve(g_close, "close");
  resolve(g_access, "access");
  resolve(g_ioctl, "ioctl");
  resolve(g_mmap, "mmap");
  resolve(g_mmap64, "mmap64");
  resolve(g_munmap, "munmap");
}

// ---- Device state. Everything below is guarded by g_mutex. ----

constexpr std::size_t kCapacity = 512;
constexpr uint64_t kPage = 4096;
constexpr uint32_t kMaxLength = 0x40000000;  // larger requests are refused as out of memory

// A fixed-capacity, unordered table. It lives entirely inside g_state, so recording a descriptor,
// handle or mapping never calls the interposed heap while g_mutex is held.
template <typename T>
struct Table {
  std::array<T, kCapacity> items{};
  std::size_t count = 0;

  // False when full; the caller must then undo whatever it was about to record.
  bool add(const T& item) {
    if (count == kCapacity) return false;
    items[count++] = item;
    return true;
  }
  // Fills the gap with the last item, so order is not kept and pointers from find() may now name a
  // different item. A loop that removes must look at the same position again rather than advance.
  // The item must be one of the live ones.
  void remove(T* item) { *item = items[--count]; }
  T* begin() { return items.data(); }
  T* end() { return items.data() + count; }
  template <typename Pred>
  T* find(Pred pred) {
    for (T& item : *this) {
      if (pred(item)) return &item;
    }
    return nullptr;
  }
};

enum class Kind : uint8_t { IonClient, IonMap, Pmem };

// One open descriptor the emulation answers for. The descriptor is a real memfd, or a duplicate of
// one, so its number is unique in the process and the kernel can map it.
struct DeviceFd {
  int fd;
  Kind kind;
  uint32_t handle;  // IonMap: the handle it maps
  uint32_t paddr;   // IonMap: the handle's memory; Pmem: the region, once mapped
  uint32_t length;  // page-rounded; 0 for a pmem descriptor not yet mapped
};

// An ion allocation. It keeps its own memfd, separate from the descriptors that ION_IOC_MAP gives
// out, so closing one of those leaves the handle's memory in place.
struct Handle {
  uint32_t id;
  int client;  // the ion descriptor it was allocated on
  int memfd;   // the memory behind it
  uint32_t paddr;
  uint32_t length;  // page-rounded
};

struct Mapping {
  uintptr_t addr;
  uint64_t length;  // page-rounded
};

// armed and errors are indexed by Step; an error value is meaningful only while its armed flag is
// set. Handle numbers start at 1, so the 0 in a fresh allocation request does not name the first
// handle.
struct State {
  Config config;
  std::array<bool, static_cast<std::size_t>(Step::kCount)> armed{};
  std::array<int, static_cast<std::size_t>(Step::kCount)> errors{};
  Counters counters;
  Table<DeviceFd> fds;
  Table<Handle> handles;
  Table<Mapping> mappings;
  int dropped = 0;
  uint32_t next_handle = 1;
  IonAllocRequest last_alloc{};
  IonPhysRecord last_phys{};
  std::vector<CacheRequest> cache_log;
};

// Constant-initialised, so the entry points can use the lock and the state even when called before
// this file's dynamic initialisers would have run.
constinit std::mutex g_mutex;
constinit State g_state;

// How many device descriptors and mappings are alive, published for the entry points so that
// calls concerning no device pass by without the lock. Written under g_mutex.
std::size_t g_live_fds = 0;
std::size_t g_live_mappings = 0;

// Call with g_mutex held, after a change to either table and before unlocking. The release stores
// pair with the acquire load in live(). A skipped call could leave a count at zero, and close,
// ioctl, mmap or munmap would then bypass the emulation for a live device.
void publish_counts() {
  __atomic_store_n(&g_live_fds, g_state.fds.count, __ATOMIC_RELEASE);
  __atomic_store_n(&g_live_mappings, g_state.mappings.count, __ATOMIC_RELEASE);
}

DEVEMU_UNINSTRUMENTED bool live(const std::size_t& count) {
  return __atomic_load_n(&count, __ATOMIC_ACQUIRE) != 0;
}

// Written out instead of calling strcmp, which a sanitizer may intercept and which may be unusable
// before its runtime is ready.
DEVEMU_UNINSTRUMENTED bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

DEVEMU_UNINSTRUMENTED bool names_device(const char* path) {
  return path != nullptr && (same_text(path, kIonDevicePath) || same_text(path, kPmemDevicePath));
}

// Tells whether open's optional mode argument was passed; reading it otherwise is undefined.
// O_TMPFILE is a mask that includes the O_DIRECTORY bit, so the whole mask is compared: a plain
// O_DIRECTORY open must not count.
DEVEMU_UNINSTRUMENTED bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// 1 and 4096 both give 4096, 4097 gives 8192, and 0 stays 0. The 64-bit arithmetic keeps lengths
// near 4 GiB from wrapping.
uint64_t round_to_page(uint64_t length) { return (length + kPage - 1) / kPage * kPage; }

// Consumes the fault armed for a step, so it strikes once. When nothing is armed, the error is
// left untouched. Where a caller makes this check decides what a fault can mask: an earlier
// refusal leaves it armed for the next call.
bool take_fault(Step step, int* error) {
  auto i = static_cast<std::size_t>(step);
  if (!g_state.armed[i]) return false;
  g_state.armed[i] = false;
  *error = g_state.errors[i];
  return true;
}

DeviceFd* find_fd(int fd) {
  return g_state.fds.find([fd](const DeviceFd& d) { return d.fd == fd; });
}

// Both the number and the client must match, so a handle allocated on one ion descriptor is
// unknown on another.
Handle* find_handle(int client, uint32_t id) {
  return g_state.handles.find([&](const Handle& h) { return h.id == id && h.client == client; });
}

// First fit from the configured base among the regions held by handles and pmem descriptors.
bool allocate_phys(uint64_t length, uint32_t* paddr) {
  // The passes repeat until none moves the candidate, since the tables are unordered and a move
  // can land on a region already checked. With the base at 0x10000 and regions 0x12000+0x1000 and
  // then 0x10000+0x2000, a request for 0x1000 moves to 0x12000 in the first pass, to 0x13000 in
  // the second, and the third confirms it.
  uint64_t candidate = g_state.config.phys_base;
  auto clash = [&](uint64_t start, uint64_t size) {
    // An empty region never clashes, which skips pmem descriptors that have not been mapped yet.
    if (size == 0 || candidate >= start + size || start >= candidate + length) return false;
    candidate = start + size;
    return true;
  };
  for (bool moved = true; moved;) {
    moved = false;
    for (const Handle& h : g_state.handles) moved = clash(h.paddr, h.length) || moved;
    for (const DeviceFd& d : g_state.fds) {
      if (d.kind == Kind::Pmem) moved = clash(d.paddr, d.length) || moved;
    }
  }
  // Physical addresses are 32-bit: a region may end exactly at 4 GiB but not beyond it.
  if (candidate + length > (uint64_t{1} << 32)) return false;
  *paddr = static_cast<uint32_t>(candidate);
  return true;
}

// Returns the new descriptor or a negated errno. Absence is tested before the fault, so opening a
// missing device does not use up an armed failure. For pmem the memfd is also the buffer's memory,
// and it stays empty until the first mapping sizes it.
int open_device(Kind kind, int flags) {
  bool present = kind == Kind::IonClient ? g_state.config.ion_present : g_state.config.pmem_present;
  if (!present) return -ENOENT;
  int error = 0;
  if (take_fault(kind == Kind::IonClient ? Step::IonOpen : Step::PmemOpen, &error)) return -error;
  int fd = memfd_create(kind == Kind::IonClient ? "emulated-ion" : "emulated-pmem",
                        (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  if (fd < 0) return -errno;
  if (!g_state.fds.add(DeviceFd{fd, kind, 0, 0, 0})) {
    real_close(fd);
    return -EMFILE;
  }
  return fd;
}

// Returns 0 or a positive errno, unlike open_device. Counters rise before the checks, so refused
// requests are counted too.
int ion_request(DeviceFd& client, unsigned long request, void* arg) {
  State& s = g_state;
  int error = 0;
  if (request == ION_IOC_ALLOC) {
    auto* rec = static_cast<IonAllocRequest*>(arg);
    ++s.counters.ion_allocs;
    // Recorded before any check so that a refused request can still be inspected; the handle is
    // added only on success.
    s.last_alloc = *rec;
    if (take_fault(Step::IonAlloc, &error)) return error;
    if (rec->length == 0) return EINVAL;
    if (rec->length > kMaxLength) return ENOMEM;
    uint64_t length = round_to_page(rec->length);
    uint32_t paddr = 0;
    if (!allocate_phys(length, &paddr)) return ENOMEM;
    int memfd = memfd_create("emulated-ion-buffer", MFD_CLOEXEC);
    if (memfd < 0) return errno;
    Handle handle{s.next_handle++, client.fd, memfd, paddr, static_cast<uint32_t>(length)};
    // The memory is sized before the handle is recorded. If either step fails, closing the memfd
    // releases everything, and the handle number is simply not reused.
    if (ftruncate(memfd, static_cast<off_t>(length)) != 0 || !s.handles.add(handle)) {
      real_close(memfd);
      return ENOMEM;
    }
    rec->handle = handle.id;
    s.last_alloc.handle = handle.id;
    return 0;
  }
  if (request == ION_IOC_MAP) {
    auto* rec = static_cast<IonMapRequest*>(arg);
    ++s.counters.ion_maps;
    Handle* handle = find_handle(client.fd, rec->handle);
    // Checked before the faults, so a request with an unknown handle leaves them armed.
    if (handle == nullptr) return EINVAL;
    if (take_fault(Step::IonMap, &error)) return error;
    // Simulates a device that reports success but supplies no descriptor, the case ion_malloc
    // detects by checking for a negative fd.
    if (take_fault(Step::IonMapNoDescriptor, &error)) {
      rec->fd = -1;
      return 0;
    }
    // A duplicate shares the handle's memory but has its own lifetime, so the caller can close it
    // without affecting the handle.
    int fd = fcntl(handle->memfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (!s.fds.add(DeviceFd{fd, Kind::IonMap, handle->id, handle->paddr, handle->length})) {
      real_close(fd);
      return EMFILE;
    }
    rec->fd = fd;
    return 0;
  }
  if (request == ION_IOC_FREE) {
    auto* rec = static_cast<IonHandleRequest*>(arg);
    ++s.counters.ion_frees;
    Handle* handle = find_handle(client.fd, rec->handle);
    if (handle == nullptr) return EINVAL;
    if (take_fault(Step::IonFree, &error)) return error;
    // Only the handle's own reference goes away. Map descriptors and mappings made from it stay
    // valid until they are closed or unmapped.
    real_close(handle->memfd);
    s.handles.remove(handle);
    return 0;
  }
  if (request == ION_IOC_CUSTOM) {
    auto* rec = static_cast<IonCustomRequest*>(arg);
    if (rec->command != kIonPhysCommand) return EINVAL;
    // The argument carries the record's address as an integer; driver and caller share one process
    // here, so it can be used directly.
    auto* phys = reinterpret_cast<IonPhysRecord*>(rec->argument);
    ++s.counters.ion_phys;
    s.last_phys = *phys;
    Handle* handle = find_handle(client.fd, phys->handle);
    if (handle == nullptr) return EINVAL;
    if (take_fault(Step::IonPhys, &error)) return error;
    phys->paddr = handle->paddr;
    s.last_phys.paddr = handle->paddr;
    return 0;
  }
  return ENOTTY;
}

int pmem_request(DeviceFd& device, unsigned long request, void* arg) {
  State& s = g_state;
  int error = 0;
  if (request == kPmemGetPhys) {
    auto* rec = static_cast<PmemPhysRecord*>(arg);
    ++s.counters.pmem_phys;
    if (take_fault(Step::PmemPhys, &error)) return error;
    // A length of 0 means the region has not been allocated, so asking for the address before
    // mapping is an error.
    if (device.length == 0) return EINVAL;
    rec->paddr = device.paddr;
    rec->length = device.length;
    return 0;
  }
  if (request == kPmemCacheType0 || request == kPmemCacheTypes12) {
    ++s.counters.pmem_cache;
    // Logged before the fault check, so a request that is made to fail still appears in the log.
    s.cache_log.push_back(CacheRequest{device.fd, request, *static_cast<PmemCacheRecord*>(arg)});
    if (take_fault(Step::PmemCache, &error)) return error;
    return 0;
  }
  return ENOTTY;
}

int device_request(DeviceFd& device, unsigned long request, void* arg) {
  // Counts requests on any device descriptor, including those refused below, such as every request
  // on an ion map descriptor.
  ++g_state.counters.device_requests;
  switch (device.kind) {
    case Kind::IonClient:
      return ion_request(device, request, arg);
    case Kind::Pmem:
      return pmem_request(device, request, arg);
    case Kind::IonMap:
      break;
  }
  return ENOTTY;
}

// Checks a mapping of a device descriptor; 0 when it may go ahead.
int admit_mapping(DeviceFd& device, uint64_t length, int64_t offset) {
  int error = 0;
  if (device.kind == Kind::IonClient) return ENODEV;
  // The fault comes before the argument checks, so an armed failure is reported even for a length
  // that would be refused anyway.
  if (take_fault(device.kind == Kind::IonMap ? Step::IonMmap : Step::PmemMmap, &error)) return error;
  if (length == 0 || offset < 0) return EINVAL;
  if (device.kind == Kind::Pmem && device.length == 0) {
    // The first mapping of a pmem descriptor allocates its region.
    if (offset != 0) return EINVAL;
    if (length > kMaxLength) return ENOMEM;
    uint64_t rounded = round_to_page(length);
    uint32_t paddr = 0;
    if (!allocate_phys(rounded, &paddr)) return ENOMEM;
    // The length is set only after the file has been sized. If sizing fails, the descriptor still
    // counts as unmapped and a later mapping can try again.
    if (ftruncate(device.fd, static_cast<off_t>(rounded)) != 0) return errno;
    device.paddr = paddr;
    device.length = static_cast<uint32_t>(rounded);
  }
  // Tests the exact length, not the rounded one: in an 8192-byte region at offset 4096, 4096 bytes
  // fit and 4097 are refused.
  if (static_cast<uint64_t>(offset) + length > device.length) return EINVAL;
  return 0;
}

// A template because mmap and mmap64 have different offset types. The lock is held from the lookup
// to the recording, so the descriptor cannot be closed through the emulation in between.
template <typename Fn, typename Offset>
void* serve_mmap(Fn next, void* addr, std::size_t length, int prot, int flags, int fd, Offset offset) {
  std::lock_guard lock(g_mutex);
  DeviceFd* device = find_fd(fd);
  if (device == nullptr) return next(addr, length, prot, flags, fd, offset);
  if (int error = admit_mapping(*device, length, offset); error != 0) {
    errno = error;
    return MAP_FAILED;
  }
  void* mapping = next(addr, length, prot, flags, fd, offset);
  if (mapping != MAP_FAILED &&
      !g_state.mappings.add(Mapping{reinterpret_cast<uintptr_t>(mapping), round_to_page(length)})) {
    // Goes to the next munmap directly, since the interposed one may try to take the lock already
    // held here.
    resolve(g_munmap, "munmap")(mapping, length);
    errno = ENOMEM;
    return MAP_FAILED;
  }
  publish_counts();
  return mapping;
}

// Unmaps under the lock, so another thread's device mapping cannot reuse the address and be
// recorded before the old entry is dropped.
int serve_munmap(void* addr, std::size_t length) {
  std::lock_guard lock(g_mutex);
  int ret = resolve(g_munmap, "munmap")(addr, length);
  if (ret == 0) {
    auto start = reinterpret_cast<uintptr_t>(addr);
    uint64_t end = start + round_to_page(length);
    for (Mapping* m = g_state.mappings.begin(); m != g_state.mappings.end();) {
      // Only mappings that lie wholly within the range are forgotten. For one of 0x2000 bytes at
      // 0x7000, unmapping 5000 bytes there rounds up to 0x2000 and removes the entry, while
      // unmapping 4096 keeps it.
      if (m->addr >= start && m->addr + m->length <= end) {
        g_state.mappings.remove(m);
      } else {
        ++m;
      }
    }
    publish_counts();
  }
  return ret;
}

int serve_access(const char* path) {
  bool ion = std::strcmp(path, kIonDevicePath) == 0;
  bool present = false;
  int yields = 0;
  {
    std::lock_guard lock(g_mutex);
    if (ion) ++g_state.counters.ion_access_checks;
    present = ion ? g_state.config.ion_present : g_state.config.pmem_present;
    yields = ion ? g_state.config.ion_probe_yields : 0;
  }
  // Yields after the lock is released, so other threads can reach the probe meanwhile. Holding the
  // lock would serialise them and hide a caller that probes more than once.
  for (int i = 0; i < yields; ++i) sched_yield();
  if (present) return 0;
  errno = ENOENT;
  return -1;
}

int serve_open(const char* path, int flags) {
  Kind kind = std::strcmp(path, kIonDevicePath) == 0 ? Kind::IonClient : Kind::Pmem;
  std::lock_guard lock(g_mutex);
  int fd = open_device(kind, flags);
  // Published before the descriptor is returned, so the caller's next call on it finds a nonzero
  // count and enters the emulation.
  publish_counts();
  if (fd < 0) {
    errno = -fd;
    return -1;
  }
  return fd;
}

int serve_close(int fd) {
  std::lock_guard lock(g_mutex);
  if (DeviceFd* device = find_fd(fd)) {
    if (device->kind == Kind::IonClient) {
      // Closing a client releases its handles, as the device would; the tests count these.
      for (Handle* h = g_state.handles.begin(); h != g_state.handles.end();) {
        if (h->client == fd) {
          real_close(h->memfd);
          ++g_state.dropped;
          g_state.handles.remove(h);
        } else {
          ++h;
        }
      }
    }
    g_state.fds.remove(device);
    publish_counts();
  }
  // Still under the lock: once closed, the number can be reused at once, and a new device
  // descriptor with that number must not meet the old entry.
  return real_close(fd);
}

int serve_ioctl(int fd, unsigned long request, void* arg) {
  {
    // This scope ends before the call is forwarded, so an ioctl on an unrelated descriptor that
    // blocks does not hold up the emulated devices.
    std::lock_guard lock(g_mutex);
    if (DeviceFd* device = find_fd(fd)) {
      int error = device_request(*device, request, arg);
      publish_counts();
      if (error != 0) {
        errno = error;
        return -1;
      }
      return 0;
    }
  }
  return resolve(g_ioctl, "ioctl")(fd, request, arg);
}

}  // namespace

// Resets settings, pending faults, counters and logs, but not open descriptors, handles, mappings,
// the dropped count or handle numbering. Buffers allocated earlier therefore stay usable after a
// change of configuration.
void configure(const Config& config) {
  std::lock_guard lock(g_mutex);
  g_state.config = config;
  g_state.armed = {};
  g_state.counters = {};
  g_state.last_alloc = {};
  g_state.last_phys = {};
  g_state.cache_log.clear();
}

// Holds one pending failure per step; arming the same step again replaces its error.
void fail_next(Step step, int error) {
  std::lock_guard lock(g_mutex);
  g_state.armed[static_cast<std::size_t>(step)] = true;
  g_state.errors[static_cast<std::size_t>(step)] = error;
}

// Affects only the calling thread. 0 fails its next malloc or calloc, and a negative value cancels
// a pending failure.
void fail_heap_allocation(int after) { t_heap_countdown = after; }

std::ostream& operator<<(std::ostream& out, const Tables& t) {
  return out << "{ion clients " << t.ion_clients << ", handles " << t.ion_handles << ", map fds "
             << t.ion_map_fds << ", pmem fds " << t.pmem_fds << ", mappings " << t.mappings
             << ", handles dropped at close " << t.handles_dropped_at_close << "}";
}

// The dropped count accumulates over the life of the process, so a handle left unfreed when its
// client closed keeps showing in later snapshots.
Tables tables() {
  std::lock_guard lock(g_mutex);
  Tables t;
  for (const DeviceFd& d : g_state.fds) {
    if (d.kind == Kind::IonClient) ++t.ion_clients;
    if (d.kind == Kind::IonMap) ++t.ion_map_fds;
    if (d.kind == Kind::Pmem) ++t.pmem_fds;
  }
  t.ion_handles = static_cast<int>(g_state.handles.count);
  t.mappings = static_cast<int>(g_state.mappings.count);
  t.handles_dropped_at_close = g_state.dropped;
  return t;
}

Counters counters() {
  std::lock_guard lock(g_mutex);
  return g_state.counters;
}

std::vector<CacheRequest> cache_requests() {
  std::lock_guard lock(g_mutex);
  return g_state.cache_log;
}

IonAllocRequest last_ion_alloc() {
  std::lock_guard lock(g_mutex);
  return g_state.last_alloc;
}

IonPhysRecord last_ion_phys() {
  std::lock_guard lock(g_mutex);
  return g_state.last_phys;
}

// Reads the memory behind a physical address through its memfd, without using a mapping, which
// lets a caller compare what was written at a virtual address with what the hardware would see.
// The whole range must lie in one region, otherwise the result is false.
bool read_physical(uint32_t paddr, void* out, std::size_t length) {
  std::lock_guard lock(g_mutex);
  auto inside = [&](uint32_t start, uint32_t size) {
    // The sums are 64-bit because a region ending at 4 GiB, such as 0xFFFFF000 plus 0x1000, would
    // wrap to 0 in 32 bits and match nothing.
    return paddr >= start && uint64_t{paddr} + length <= uint64_t{start} + size;
  };
  int fd = -1;
  uint32_t start = 0;
  if (const Handle* handle =
          g_state.handles.find([&](const Handle& h) { return inside(h.paddr, h.length); })) {
    fd = handle->memfd;
    start = handle->paddr;
  } else if (const DeviceFd* device = g_state.fds.find([&](const DeviceFd& d) {
               return d.kind == Kind::Pmem && d.length != 0 && inside(d.paddr, d.length);
             })) {
    fd = device->fd;
    start = device->paddr;
  }
  if (fd < 0) return false;
  return pread(fd, out, length, paddr - start) == static_cast<ssize_t>(length);
}

}  // namespace devemu

using namespace devemu;

extern "C" {

// The entry points run for the whole process, sanitizer runtimes included (some call them
// before they are initialised), so their doors carry no instrumentation: calls that concern no
// device pass straight through, and only the rest enter the emulation.

DEVEMU_UNINSTRUMENTED int access(const char* path, int mode) noexcept {
  if (names_device(path)) return serve_access(path);
  return resolve(g_access, "access")(path, mode);
}

DEVEMU_UNINSTRUMENTED int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = takes_mode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (names_device(path)) return serve_open(path, flags);
  return resolve(g_open, "open")(path, flags, mode);
}

DEVEMU_UNINSTRUMENTED int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = takes_mode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (names_device(path)) return serve_open(path, flags);
  return resolve(g_open64, "open64")(path, flags, mode);
}

DEVEMU_UNINSTRUMENTED int close(int fd) {
  // The live count is only a quick filter. While any device descriptor is open, every close of a
  // nonnegative descriptor takes the lock, and serve_close then finds out whether it is a
  // device's.
  if (fd >= 0 && live(g_live_fds)) return serve_close(fd);
  return real_close(fd);
}

DEVEMU_UNINSTRUMENTED int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (fd >= 0 && live(g_live_fds)) return serve_ioctl(fd, request, arg);
  return resolve(g_ioctl, "ioctl")(fd, request, arg);
}

DEVEMU_UNINSTRUMENTED void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                                 off_t offset) noexcept {
  MmapFn next = resolve(g_mmap, "mmap");
  // Anonymous mappings never involve a device and skip the lock, even if a descriptor is passed
  // along with them.
  if (fd >= 0 && (flags & MAP_ANONYMOUS) == 0 && live(g_live_fds)) {
    return serve_mmap(next, addr, length, prot, flags, fd, offset);
  }
  return next(addr, length, prot, flags, fd, offset);
}

DEVEMU_UNINSTRUMENTED void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                                   off64_t offset) noexcept {
  Mmap64Fn next = resolve(g_mmap64, "mmap64");
  if (fd >= 0 && (flags & MAP_ANONYMOUS) == 0 && live(g_live_fds)) {
    return serve_mmap(next, addr, length, prot, flags, fd, offset);
  }
  return next(addr, length, prot, flags, fd, offset);
}

DEVEMU_UNINSTRUMENTED int munmap(void* addr, size_t length) noexcept {
  // There is no descriptor to test here, so the count of mappings decides; mappings can outlive
  // the descriptors they were made from.
  if (live(g_live_mappings)) return serve_munmap(addr, length);
  return resolve(g_munmap, "munmap")(addr, length);
}

DEVEMU_UNINSTRUMENTED void* malloc(size_t size) noexcept {
  // malloc and calloc share one countdown, so a test counts both kinds of call together.
  if (heap_fault_due()) {
    errno = ENOMEM;
    return nullptr;
  }
  MallocFn fn = resolve_heap(g_malloc, "malloc");
  return fn != nullptr ? fn(size) : bootstrap_alloc(size);
}

DEVEMU_UNINSTRUMENTED void* calloc(size_t count, size_t size) noexcept {
  if (heap_fault_due()) {
    errno = ENOMEM;
    return nullptr;
  }
  CallocFn fn = resolve_heap(g_calloc, "calloc");
  if (fn != nullptr) return fn(count, size);
  // The bootstrap path has to reject an overflowing product itself. Dividing avoids computing it:
  // a wrapped product would look like a small request and return too little memory.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return bootstrap_alloc(count * size);  // static storage: already zero
}

}  // extern "C"
