// Helpers shared by the blockpool suites: a fixture that checks the devices are left as found,
// the descriptors open in the process, captured standard output, and a many-thread workout of
// the buffer list.
#ifndef BLOCKPOOL_TESTS_TEST_SUPPORT_H
#define BLOCKPOOL_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "emulator/device_emulator.h"

namespace blockpool_test {

inline constexpr uint32_t kPhysBase = 0x20000000;

// Descriptors open in this process, read from /proc/self/fd.
std::set<int> open_fds();

// What `f` prints to standard output.
template <typename F>
std::string stdout_of(F&& f) {
  testing::internal::CaptureStdout();
  std::forward<F>(f)();
  return testing::internal::GetCapturedStdout();
}

// Configures the devices before each test; after it, nothing may be left in the device tables
// and the process must hold exactly the descriptors it held before.
class DeviceTest : public testing::Test {
 protected:
  explicit DeviceTest(devemu::Config config = {.phys_base = kPhysBase}) : config_(config) {}
  void SetUp() override {
    devemu::configure(config_);
    fds_before_ = open_fds();
  }
  void TearDown() override {
    EXPECT_EQ(devemu::tables(), devemu::Tables{});
    EXPECT_EQ(open_fds(), fds_before_);
  }

  devemu::Config config_;
  std::set<int> fds_before_;
};

// Many threads allocating, translating, writing, flushing and freeing through the phy_cont_
// interface at once, each keeping a few buffers alive so that frees come in no particular
// order. Returns a description of every inconsistency seen (empty when there was none) and
// leaves every buffer freed.
struct StressPlan {
  int threads = 8;
  int iterations = 150;
  int live_per_thread = 4;
};
std::string run_list_stress(const StressPlan& plan);

}  // namespace blockpool_test

#endif  // BLOCKPOOL_TESTS_TEST_SUPPORT_H
