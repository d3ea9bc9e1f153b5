// Shared test helpers: open descriptors and the many-thread workout of the buffer list.
#include "test_support.h"

#include <dirent.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "blockpool.h"

namespace blockpool_test {

// Lists the process's open descriptors and runs a stress test of the phy_cont_ calls. In the
// stress test each thread rotates its buffers through a small ring, stamps each one, checks it
// when new and again just before its release, and then notes it in a list of its own. Findings
// from the threads meet in one locked Problems object. After the threads have joined, the calling
// thread looks up the freed addresses again.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  // The listing includes the descriptor that opendir itself holds; it is removed before closedir,
  // while dirfd can still ask for it.
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

namespace {

// A vaddr of 0 marks an empty ring slot.
struct Live {
  uintptr_t vaddr = 0;
  uint32_t paddr = 0;
  uint32_t size = 0;
  uint32_t stamp = 0;
};

class Problems {
 public:
  void add(const std::string& what) {
    std::lock_guard lock(mutex_);
    // Counting goes on after the tenth message, so 25 findings give ten lines and a total of 25.
    if (count_++ < 10) text_ << what << '\n';
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    if (count_ > 10) text_ << "... " << count_ << " in all\n";
    return text_.str();
  }

 private:
  std::mutex mutex_;
  std::ostringstream text_;
  int count_ = 0;
};

uint32_t load_word(uintptr_t address) {
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const void*>(address), sizeof word);
  return word;
}

void store_word(uintptr_t address, uint32_t word) {
  std::memcpy(reinterpret_cast<void*>(address), &word, sizeof word);
}

// The buffer still translates both ways and holds the stamp written into it, at both ends, both
// through the mapping and in the device's memory.
void check_live(const Live& b, int thread, Problems& problems) {
  auto where = [&] {
    std::ostringstream s;
    s << "thread " << thread << ", buffer " << std::hex << b.vaddr << " -> " << b.paddr << ": ";
    return s.str();
  };
  if (phy_cont_getpa(b.vaddr) != b.paddr) problems.add(where() + "start does not translate");
  if (phy_cont_getpa(b.vaddr + b.size - 1) != b.paddr + b.size - 1) problems.add(where() + "last byte does not translate");
  if (phy_cont_getva(b.paddr + b.size / 2) != b.vaddr + b.size / 2) problems.add(where() + "middle does not translate back");
  uint32_t first = 0;
  uint32_t last = 0;
  if (load_word(b.vaddr) != b.stamp || load_word(b.vaddr + b.size - 4) != b.stamp) {
    problems.add(where() + "stamp overwritten in the mapping");
  } else if (!devemu::read_physical(b.paddr, &first, 4) ||
             !devemu::read_physical(b.paddr + b.size - 4, &last, 4) || first != b.stamp ||
             last != b.stamp) {
    problems.add(where() + "stamp missing from device memory");
  }
}

}  // namespace

std::string run_list_stress(const StressPlan& plan) {
  Problems problems;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<Live>> freed(plan.threads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < plan.threads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::vector<Live> ring(plan.live_per_thread);
      auto retire = [&](Live& b) {
        if (b.vaddr == 0) return;
        check_live(b, t, problems);
        phy_cont_free(b.vaddr);
        freed[t].push_back(b);
        b = Live{};
      };
      constexpr std::array<int, 3> kTypes{0, 2, 4};
      for (int i = 0; i < plan.iterations; ++i) {
        // With four live buffers, iteration 4 comes back to slot 0 and first retires the buffer
        // from iteration 0. The slot is then empty, so if the allocation fails, the next retire
        // skips it.
        Live& slot = ring[i % plan.live_per_thread];
        retire(slot);
        // Sizes run from 4064 to 12288 bytes; thread 1 at iteration 4 asks for 4096 * 3 - 32 =
        // 12256.
        auto size = static_cast<uint32_t>(4096 * (1 + (i + t) % 3) - 8 * (i % 5));
        uintptr_t vaddr = phy_cont_malloc(size, kTypes[i % 3]);
        if (vaddr == 0) {
          problems.add("allocation failed");
          continue;
        }
        // The stamp holds the thread number above the iteration: thread 2 at iteration 5 writes
        // 0x00020005. Stamps stay distinct while iterations fit in 16 bits.
        Live b{vaddr, phy_cont_getpa(vaddr), size, static_cast<uint32_t>(t << 16 | i)};
        store_word(b.vaddr, b.stamp);
        store_word(b.vaddr + b.size - 4, b.stamp);
        phy_cont_flush_cache(b.vaddr, i % 3);
        phy_cont_flush_cache_range(b.vaddr + 16, 64, i % 3);
        check_live(b, t, problems);
        slot = b;
      }
      for (Live& b : ring) retire(b);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  // Every buffer is gone from the list: no entry was left behind or entered twice.
  for (const auto& list : freed) {
    // This has to wait for the joins: while threads still run, an address freed by one could be
    // handed to another.
    for (const Live& b : list) {
      if (phy_cont_getpa(b.vaddr) != 0 || phy_cont_getva(b.paddr) != 0) {
        problems.add("a freed buffer still translates");
      }
    }
  }
  return problems.text();
}

}  // namespace blockpool_test
