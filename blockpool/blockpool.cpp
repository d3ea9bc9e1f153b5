// The process-wide list of buffers handed out, and the phy_cont_ interface over the back-end
// chosen on the first allocation.
#include "blockpool.h"

#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "backend.h"
#include "device_requests.h"

#if defined(__arm__)
static_assert(sizeof(phy_cont_buffer) == 24 && offsetof(phy_cont_buffer, handle) == 20,
              "the device's descriptor is six 32-bit words");
#endif

namespace {

struct phy_cont_node {
  phy_cont_buffer* mem;
  phy_cont_node* next;
};

// The list, newest buffer first. Every read and write of it holds g_list_lock.
pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
phy_cont_node* g_list = nullptr;

// Written once, inside g_choice_once. Other functions read it only after finding a node in the
// list, which was inserted after the choice, so the mutex orders the read after the write.
pthread_once_t g_choice_once = PTHREAD_ONCE_INIT;
const phy_cont_backend* g_backend = nullptr;

void choose_backend() {
  g_backend = access(blockpool::kIonDevicePath, R_OK | W_OK) == 0 ? &blockpool::kIonBackend
                                                                  : &blockpool::kPmemBackend;
}

class ListLock {
 public:
  ListLock() { pthread_mutex_lock(&g_list_lock); }
  ~ListLock() { pthread_mutex_unlock(&g_list_lock); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
};

// start <= address < start + size, without forming start + size (which may wrap).
template <typename Address>
bool holds(Address start, uint32_t size, Address address) {
  return address >= start && address - start < size;
}

phy_cont_buffer* find_by_vaddr(uintptr_t vaddr) {
  for (phy_cont_node* node = g_list; node != nullptr; node = node->next) {
    if (holds(node->mem->vaddr, node->mem->size, vaddr)) return node->mem;
  }
  return nullptr;
}

bool is_flush_type(int type) { return type == 0 || type == 1 || type == 2; }

}  // namespace

extern "C" uintptr_t phy_cont_malloc(uint32_t size, int type) {
  pthread_once(&g_choice_once, choose_backend);
  if (type != 0 && type != 2 && type != 4) return 0;

  auto* node = static_cast<phy_cont_node*>(std::malloc(sizeof(phy_cont_node)));
  if (node == nullptr) return 0;
  node->mem = g_backend->mem_alloc(size);
  if (node->mem == nullptr) {
    std::free(node);
    return 0;
  }
  uintptr_t vaddr = node->mem->vaddr;
  {
    ListLock lock;
    node->next = g_list;
    g_list = node;
  }
  return vaddr;
}

extern "C" void phy_cont_free(uintptr_t vaddr) {
  phy_cont_node* found = nullptr;
  const phy_cont_backend* backend = nullptr;
  {
    ListLock lock;
    for (phy_cont_node** link = &g_list; *link != nullptr; link = &(*link)->next) {
      if ((*link)->mem->vaddr == vaddr) {
        found = *link;
        *link = found->next;
        backend = g_backend;
        break;
      }
    }
  }
  if (found == nullptr) return;
  backend->mem_free(found->mem);
  std::free(found);
}

extern "C" uint32_t phy_cont_getpa(uintptr_t vaddr) {
  ListLock lock;
  const phy_cont_buffer* mem = find_by_vaddr(vaddr);
  if (mem == nullptr) return 0;
  return static_cast<uint32_t>(vaddr - mem->vaddr) + mem->paddr;
}

extern "C" uintptr_t phy_cont_getva(uint32_t paddr) {
  ListLock lock;
  for (phy_cont_node* node = g_list; node != nullptr; node = node->next) {
    if (holds(node->mem->paddr, node->mem->size, paddr)) {
      return node->mem->vaddr + (paddr - node->mem->paddr);
    }
  }
  return 0;
}

extern "C" void phy_cont_flush_cache(uintptr_t vaddr, int type) {
  if (!is_flush_type(type)) return;
  ListLock lock;
  const phy_cont_buffer* mem = find_by_vaddr(vaddr);
  if (mem != nullptr) g_backend->cache_flush(mem->fd, 0, mem->size, type);
}

extern "C" void phy_cont_flush_cache_range(uintptr_t vaddr, uint32_t length, int type) {
  if (!is_flush_type(type)) return;
  ListLock lock;
  const phy_cont_buffer* mem = find_by_vaddr(vaddr);
  if (mem != nullptr) {
    g_backend->cache_flush(mem->fd, static_cast<uint32_t>(vaddr - mem->vaddr), length, type);
  }
}
