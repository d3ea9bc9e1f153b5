// The placeholder library loaded at run time and called from many threads at once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Hollow, ReturnsZeroFromEveryThreadWhenLoadedAtRunTime) {
  // RTLD_NOW resolves undefined symbols here, so a missing one fails the open, not a later call.
  void* lib = dlopen(HOLLOW_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Fn = int (*)();
  auto fn = reinterpret_cast<Fn>(dlsym(lib, "__emptylib"));
  ASSERT_NE(fn, nullptr) << dlerror();

  std::atomic<int> nonzero{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (fn() != 0) nonzero.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  }
  // Joining first keeps the locals captured by reference alive, makes both counts final, and
  // leaves no thread inside the library when dlclose runs.
  for (auto& th : threads) th.join();
  EXPECT_EQ(nonzero.load(), 0);
  // 8 threads times 10000 calls each.
  EXPECT_EQ(calls.load(), 80000);
  EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace
