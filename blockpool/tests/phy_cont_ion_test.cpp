// The phy_cont_ interface over the ion back-end: cache maintenance asks nothing of the device,
// failed allocations print their step and leave the list and the device as they were.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "blockpool.h"
#include "phy_cont_fixture.h"

namespace {

using namespace blockpool_test;

class PhyContIon : public PhyContTest {};

TEST_F(PhyContIon, FlushCacheSucceedsAndAsksNothingOfTheDevice) {
  uintptr_t v = phy_cont_malloc(8192, 0);
  ASSERT_NE(v, 0u);
  std::memset(reinterpret_cast<void*>(v), 0x5A, 8192);
  int requests = devemu::counters().device_requests;
  for (int type : {0, 1, 2}) {
    phy_cont_flush_cache(v, type);
    phy_cont_flush_cache(v + 100, type);
    phy_cont_flush_cache_range(v + 100, 50, type);
  }
  EXPECT_EQ(devemu::counters().device_requests, requests);
  unsigned char device[8192];
  ASSERT_TRUE(devemu::read_physical(phy_cont_getpa(v), device, sizeof device));
  for (unsigned char byte : device) ASSERT_EQ(byte, 0x5A);
  phy_cont_free(v);
}

TEST_F(PhyContIon, FailedDeviceStepReturnsZeroPrintsItAndKeepsOtherBuffers) {
  uintptr_t kept = phy_cont_malloc(4096, 0);
  ASSERT_NE(kept, 0u);
  uint32_t kept_pa = phy_cont_getpa(kept);
  std::string out = stdout_of([] {
    devemu::fail_next(devemu::Step::IonPhys, EPERM);
    EXPECT_EQ(phy_cont_malloc(4096, 0), 0u);
  });
  EXPECT_EQ(out, "MEM_GET_PHYS in ion_malloc(line 207) fail, ret -1\n");
  EXPECT_EQ(devemu::tables(), (devemu::Tables{.ion_clients = 1, .ion_handles = 1, .ion_map_fds = 1,
                                              .mappings = 1}));
  EXPECT_EQ(phy_cont_getpa(kept), kept_pa);
  phy_cont_free(kept);
}

TEST_F(PhyContIon, FailedDescriptorAllocationReturnsZeroAndPrintsIt) {
  // The list node is the first heap allocation, the back-end's descriptor the second.
  std::string out = stdout_of([] {
    devemu::fail_heap_allocation(1);
    EXPECT_EQ(phy_cont_malloc(4096, 0), 0u);
  });
  EXPECT_EQ(out, "malloc in ion_malloc(line 174) fail\n");
  EXPECT_EQ(devemu::counters().ion_allocs, 0);
}

}  // namespace
