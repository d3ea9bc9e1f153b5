// The phy_cont_ interface over the pmem back-end: cache maintenance requests for whole buffers
// and ranges, and failed allocations that leave the list and the device as they were.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "blockpool.h"
#include "phy_cont_fixture.h"

namespace {

using namespace blockpool_test;

// Checks which cache requests the phy_cont_ flush functions send to the pmem device, and what a
// failed allocation leaves behind. Each flush test allocates, flushes, then reads the emulation's
// request log, which keeps arrival order, so requests can be matched by position. This table is
// indexed by flush type: types 1 and 2 share a request code and differ only in the record's type
// field.
constexpr unsigned long kRequestForType[] = {0x40047008, 0x40047010, 0x40047010};

class PhyContPmem : public PhyContTest {};

class PhyContPmemFlush : public PhyContTest, public testing::WithParamInterface<int> {};

TEST_P(PhyContPmemFlush, WholeBufferAsksFromOffsetZeroForItsFullSize) {
  int type = GetParam();
  uintptr_t v = phy_cont_malloc(10000, 0);
  ASSERT_NE(v, 0u);
  phy_cont_flush_cache(v + 1234, type);  // any address inside names the buffer
  std::vector<devemu::CacheRequest> requests = devemu::cache_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, kRequestForType[type]);
  // The 1234 bytes added to the address only select the buffer and do not move the start. The
  // length is the 10000 bytes asked for, not the 12288 of the three pages they occupy.
  EXPECT_EQ(requests[0].record.offset, 0u);
  EXPECT_EQ(requests[0].record.length, 10000u);
  EXPECT_EQ(requests[0].record.type, static_cast<uint32_t>(type));
  phy_cont_free(v);
}

TEST_P(PhyContPmemFlush, RangeAsksFromTheAddressOffsetForTheGivenLength) {
  int type = GetParam();
  uintptr_t v = phy_cont_malloc(10000, 2);
  ASSERT_NE(v, 0u);
  phy_cont_flush_cache_range(v + 100, 50, type);
  phy_cont_flush_cache_range(v, 10000, type);
  phy_cont_flush_cache_range(v + 9000, 1 << 20, type);  // the length is the device's to judge
  std::vector<devemu::CacheRequest> requests = devemu::cache_requests();
  ASSERT_EQ(requests.size(), 3u);
  // Offsets are the address minus the buffer's start. The last row keeps its length of 1 << 20
  // although only 1000 bytes remain after offset 9000, so the range must be passed on without
  // clipping.
  const uint32_t expected[3][2] = {{100, 50}, {0, 10000}, {9000, 1 << 20}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].request, kRequestForType[type]) << i;
    EXPECT_EQ(requests[i].record.offset, expected[i][0]) << i;
    EXPECT_EQ(requests[i].record.length, expected[i][1]) << i;
    EXPECT_EQ(requests[i].record.type, static_cast<uint32_t>(type)) << i;
  }
  phy_cont_free(v);
}

// The parameter indexes kRequestForType, so values outside 0 to 2 would read past the table; other
// types belong in the test below.
INSTANTIATE_TEST_SUITE_P(Types, PhyContPmemFlush, testing::Values(0, 1, 2));

TEST_F(PhyContPmem, FlushWithAnotherTypeAsksNothing) {
  uintptr_t v = phy_cont_malloc(4096, 0);
  ASSERT_NE(v, 0u);
  // Type 4 is accepted by phy_cont_malloc but is not a flush type, so the two sets of numbers must
  // not be mixed up.
  for (int type : {-1, 3, 4, 100}) {
    phy_cont_flush_cache(v, type);
    phy_cont_flush_cache_range(v, 16, type);
  }
  EXPECT_TRUE(devemu::cache_requests().empty());
  phy_cont_free(v);
}

TEST_F(PhyContPmem, FlushGoesToTheBufferThatHoldsTheAddress) {
  uintptr_t first = phy_cont_malloc(4096, 0);
  uintptr_t second = phy_cont_malloc(4096, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  phy_cont_flush_cache_range(first + 8, 8, 1);
  phy_cont_flush_cache_range(second + 16, 8, 1);
  std::vector<devemu::CacheRequest> requests = devemu::cache_requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each pmem buffer has a descriptor of its own, so differing descriptors show that each request
  // reached its own buffer. The offsets 8 and 16 are likewise counted from each buffer's own
  // start.
  EXPECT_NE(requests[0].fd, requests[1].fd);
  EXPECT_EQ(requests[0].record.offset, 8u);
  EXPECT_EQ(requests[1].record.offset, 16u);
  phy_cont_free(first);
  phy_cont_free(second);
}

TEST_F(PhyContPmem, FailedAllocationReturnsZeroSilentlyAndKeepsOtherBuffers) {
  uintptr_t kept = phy_cont_malloc(4096, 0);
  ASSERT_NE(kept, 0u);
  uint32_t kept_pa = phy_cont_getpa(kept);
  std::string out = stdout_of([] {
    devemu::fail_next(devemu::Step::PmemPhys, EINVAL);
    EXPECT_EQ(phy_cont_malloc(4096, 0), 0u);
    // The argument 1 lets one heap allocation through and fails the second, so the call breaks off
    // later than it would with the default of 0.
    devemu::fail_heap_allocation(1);
    EXPECT_EQ(phy_cont_malloc(4096, 0), 0u);
  });
  EXPECT_EQ(out, "");
  // The one descriptor and one mapping belong to the kept buffer; anything more would have been
  // left by the two failed calls.
  EXPECT_EQ(devemu::tables(), (devemu::Tables{.pmem_fds = 1, .mappings = 1}));
  EXPECT_EQ(phy_cont_getpa(kept), kept_pa);
  phy_cont_free(kept);
}

}  // namespace
