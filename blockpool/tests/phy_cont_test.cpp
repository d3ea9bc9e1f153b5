// The phy_cont_ interface over either back-end: translation, the type check, freeing, addresses
// that match no buffer, and many threads sharing the list.
#include <gtest/gtest.h>

#include "blockpool.h"
#include "phy_cont_fixture.h"

namespace {

using namespace blockpool_test;

// Exercises allocation, address translation and freeing through the phy_cont_ functions, with
// expectations that hold for both back-ends. The fixture header's macros give the suites a name
// per back-end, and kOverPmem or allocations() selects the right counter where the two differ.
// Tests translate addresses before and after a free and compare the emulation's tables and
// counters to see what reached the device. They free what they allocate, as the fixture's closing
// check expects nothing to be left.
class PHY_CONT_SUITE : public PhyContTest {};

TEST_F(PHY_CONT_SUITE, AllocatesFromTheBackEndChosenForTheProcess) {
  uintptr_t vaddr = phy_cont_malloc(4096, 0);
  ASSERT_NE(vaddr, 0u);
  devemu::Tables t = devemu::tables();
  EXPECT_EQ(t.pmem_fds, kOverPmem ? 1 : 0);
  EXPECT_EQ(t.ion_handles, kOverPmem ? 0 : 1);
  phy_cont_free(vaddr);
}

TEST_F(PHY_CONT_SUITE, TranslatesBothWaysWithInclusiveStartAndExclusiveEnd) {
  // 8292 bytes is deliberately not a whole number of pages. The address v + 8292 still lies in the
  // buffer's third page, yet it must translate to 0, because the bound is the requested size and
  // not the rounded one.
  constexpr uint32_t kSize = 8192 + 100;
  uintptr_t v = phy_cont_malloc(kSize, 0);
  ASSERT_NE(v, 0u);
  uint32_t p = phy_cont_getpa(v);
  EXPECT_EQ(p, kPhysBase);

  EXPECT_EQ(phy_cont_getpa(v + 1), p + 1);
  EXPECT_EQ(phy_cont_getpa(v + kSize - 1), p + kSize - 1);
  EXPECT_EQ(phy_cont_getpa(v + kSize), 0u);
  EXPECT_EQ(phy_cont_getpa(v - 1), 0u);

  EXPECT_EQ(phy_cont_getva(p), v);
  EXPECT_EQ(phy_cont_getva(p + 1), v + 1);
  EXPECT_EQ(phy_cont_getva(p + kSize - 1), v + kSize - 1);
  EXPECT_EQ(phy_cont_getva(p + kSize), 0u);
  EXPECT_EQ(phy_cont_getva(p - 1), 0u);
  phy_cont_free(v);
  EXPECT_EQ(phy_cont_getpa(v), 0u);
  EXPECT_EQ(phy_cont_getva(p), 0u);
}

TEST_F(PHY_CONT_SUITE, TranslatesBuffersThatEndAtTheTopOfThePhysicalRange) {
  // Must come before the allocation, which takes its address from this base. The buffer then
  // covers 0xFFFFE000 to 0xFFFFFFFF, and its end, 0xFFFFE000 + 0x2000, wraps to 0 in 32 bits. A
  // plain test of address < start + size in uint32_t would find no address inside it.
  devemu::configure(backend_config(0xFFFFE000));
  uintptr_t v = phy_cont_malloc(0x2000, 0);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(phy_cont_getpa(v), 0xFFFFE000u);
  EXPECT_EQ(phy_cont_getpa(v + 0x1FFF), 0xFFFFFFFFu);
  EXPECT_EQ(phy_cont_getva(0xFFFFFFFF), v + 0x1FFF);
  EXPECT_EQ(phy_cont_getva(0xFFFFE000), v);
  // Zero is the wrapped end of the buffer, so it must still count as outside.
  EXPECT_EQ(phy_cont_getva(0), 0u);
  phy_cont_free(v);
}

TEST_F(PHY_CONT_SUITE, TranslatesEachAddressByTheBufferThatHoldsIt) {
  constexpr uint32_t kSizes[] = {4096, 3 * 4096 + 8, 100};
  uintptr_t v[3];
  uint32_t p[3];
  for (int i = 0; i < 3; ++i) {
    v[i] = phy_cont_malloc(kSizes[i], 2);
    ASSERT_NE(v[i], 0u);
    p[i] = phy_cont_getpa(v[i]);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(phy_cont_getpa(v[i] + kSizes[i] / 2), p[i] + kSizes[i] / 2) << i;
    EXPECT_EQ(phy_cont_getva(p[i] + kSizes[i] - 1), v[i] + kSizes[i] - 1) << i;
  }
  // Frees the middle of the three so that the checks below cover both sides: its own addresses
  // stop translating, while the buffers allocated before and after it stay reachable.
  phy_cont_free(v[1]);
  EXPECT_EQ(phy_cont_getpa(v[1] + 8), 0u);
  EXPECT_EQ(phy_cont_getva(p[1] + 8), 0u);
  EXPECT_EQ(phy_cont_getpa(v[0] + 8), p[0] + 8);
  EXPECT_EQ(phy_cont_getva(p[2] + 8), v[2] + 8);
  phy_cont_free(v[0]);
  phy_cont_free(v[2]);
}

TEST_F(PHY_CONT_SUITE, FreeOfAnAddressInsideButNotAtTheStartDoesNothing) {
  uintptr_t v = phy_cont_malloc(8192, 4);
  ASSERT_NE(v, 0u);
  devemu::Tables before = devemu::tables();
  phy_cont_free(v + 1);
  // Page-aligned and inside the buffer, but still not its start: only the exact address
  // phy_cont_malloc returned releases it.
  phy_cont_free(v + 4096);
  EXPECT_EQ(devemu::tables(), before);
  EXPECT_NE(phy_cont_getpa(v), 0u);
  phy_cont_free(v);
  EXPECT_EQ(phy_cont_getpa(v), 0u);
  phy_cont_free(v);  // a second free finds nothing
}

TEST_F(PHY_CONT_SUITE, AddressesThatMatchNoBufferAreIgnored) {
  uintptr_t v = phy_cont_malloc(4096, 0);
  ASSERT_NE(v, 0u);
  int requests = devemu::counters().device_requests;
  // A stack address is a real, nonzero address that lies in no device mapping.
  uintptr_t unknown = reinterpret_cast<uintptr_t>(&requests);

  EXPECT_EQ(phy_cont_getpa(0), 0u);
  EXPECT_EQ(phy_cont_getpa(unknown), 0u);
  EXPECT_EQ(phy_cont_getva(0), 0u);
  EXPECT_EQ(phy_cont_getva(kPhysBase - 1), 0u);
  phy_cont_free(0);
  phy_cont_free(unknown);
  phy_cont_flush_cache(unknown, 0);
  phy_cont_flush_cache_range(unknown, 16, 1);
  // One past the last byte, so this already belongs to no buffer.
  phy_cont_flush_cache(v + 4096, 2);
  EXPECT_EQ(devemu::counters().device_requests, requests);
  EXPECT_EQ(phy_cont_getpa(v), kPhysBase);
  phy_cont_free(v);
}

TEST_F(PHY_CONT_SUITE, FailedNodeAllocationReturnsZeroWithoutAskingTheDevice) {
  std::string out = stdout_of([] {
    // Fails the very first heap allocation. That no device allocation is counted shows the list
    // node is obtained before the back-end is asked, so there is nothing to undo.
    devemu::fail_heap_allocation();
    EXPECT_EQ(phy_cont_malloc(4096, 0), 0u);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(allocations(), 0);
}

class PHY_CONT_TYPE_SUITE : public PhyContTest, public testing::WithParamInterface<int> {};

TEST_P(PHY_CONT_TYPE_SUITE, AcceptsOnlyTypesZeroTwoAndFour) {
  int type = GetParam();
  bool accepted = type == 0 || type == 2 || type == 4;
  uintptr_t v = phy_cont_malloc(4096, type);
  EXPECT_EQ(v != 0, accepted);
  // A refused type must be turned away before the back-end is called, not allocated and then
  // released.
  EXPECT_EQ(allocations(), accepted ? 1 : 0);
  // For refused types v is 0, which phy_cont_free ignores, so no branch is needed.
  phy_cont_free(v);
}

INSTANTIATE_TEST_SUITE_P(Types, PHY_CONT_TYPE_SUITE, testing::Values(-1, 0, 1, 2, 3, 4, 5, 6, 8));

TEST_F(PHY_CONT_SUITE, ManyThreadsShareTheListWithoutLosingOrDuplicatingBuffers) {
  StressPlan plan;
  EXPECT_EQ(run_list_stress(plan), "");
  devemu::Counters c = devemu::counters();
  // Exactly one device allocation per thread and iteration; a different total means a call was
  // lost or repeated.
  EXPECT_EQ(allocations(), plan.threads * plan.iterations);
  if (kOverPmem) {
    // Over pmem each iteration accounts for two cache requests. Ion flushes never reach the
    // device, so the other branch counts handle frees instead, one for each allocation.
    EXPECT_EQ(c.pmem_cache, 2 * plan.threads * plan.iterations);
  } else {
    EXPECT_EQ(c.ion_frees, plan.threads * plan.iterations);
  }
  // The fixture checks that every handle, descriptor and mapping was released.
}

}  // namespace
