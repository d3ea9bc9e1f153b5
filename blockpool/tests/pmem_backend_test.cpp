// The pmem back-end on its own: allocation, cache requests, release, and every failure path.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "blockpool.h"
#include "test_support.h"

namespace {

using blockpool_test::DeviceTest;
using blockpool_test::kPhysBase;
using blockpool_test::stdout_of;
using devemu::Step;

// Runs pmem_malloc, pmem_flush_cache and pmem_free against the emulated device and compares their
// results with what the emulator recorded. A test that gets a buffer must free it, because the
// shared fixture compares device tables and open descriptors once the test ends, so a leak fails
// there even when the test's own checks pass. Failures are armed in the emulator just before the
// call that should meet them.
class PmemBackend : public DeviceTest {};

TEST_F(PmemBackend, AllocatesByMappingTheDeviceAndReadsItsPhysicalAddress) {
  phy_cont_buffer* buffer = pmem_malloc(10000);
  ASSERT_NE(buffer, nullptr);
  EXPECT_GE(buffer->fd, 0);
  EXPECT_EQ(buffer->map_fd, 0);
  EXPECT_EQ(buffer->handle, 0u);
  EXPECT_EQ(buffer->size, 10000u);
  EXPECT_NE(buffer->vaddr, 0u);
  EXPECT_EQ(buffer->paddr, kPhysBase);
  EXPECT_EQ(devemu::counters().pmem_phys, 1);
  // Fields not named keep their defaults, so the comparison also fails if the allocation left an
  // entry in another table.
  EXPECT_EQ(devemu::tables(), (devemu::Tables{.pmem_fds = 1, .mappings = 1}));

  std::vector<unsigned char> written(buffer->size);
  // Five is odd, so the pattern runs through all 256 byte values (3, 8, 13 and so on) before it
  // repeats, and data shifted by fewer than 256 bytes would not match.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<unsigned char>(i * 5 + 3);
  std::memcpy(reinterpret_cast<void*>(buffer->vaddr), written.data(), written.size());
  std::vector<unsigned char> device(buffer->size);
  // Written through the mapping and read back by physical address, the bytes match only if both
  // addresses name the same memory.
  ASSERT_TRUE(devemu::read_physical(buffer->paddr, device.data(), device.size()));
  EXPECT_EQ(device, written);

  EXPECT_EQ(pmem_free(buffer), 0);
}

TEST_F(PmemBackend, FreeRejectsNullAndNegativeDescriptorWithoutTouchingAnything) {
  EXPECT_EQ(pmem_free(nullptr), -1);
  // On the stack: a release of it would be caught by the sanitizers.
  phy_cont_buffer stray{-1, 0, 4096, 0x1000, kPhysBase, 0};
  EXPECT_EQ(pmem_free(&stray), -2);
  EXPECT_EQ(devemu::counters().device_requests, 0);
}

struct CacheCase {
  int type;
  unsigned long request;  // 0: nothing is asked and the descriptor comes back
};

void PrintTo(const CacheCase& c, std::ostream* out) { *out << "type " << c.type; }

class PmemFlushCache : public DeviceTest, public testing::WithParamInterface<CacheCase> {};

TEST_P(PmemFlushCache, SendsOffsetLengthAndTypeWithTheRequestForTheType) {
  const CacheCase& c = GetParam();
  phy_cont_buffer* buffer = pmem_malloc(8192);
  ASSERT_NE(buffer, nullptr);
  int result = pmem_flush_cache(buffer->fd, 100, 200, c.type);
  std::vector<devemu::CacheRequest> requests = devemu::cache_requests();
  if (c.request == 0) {
    EXPECT_EQ(result, buffer->fd);
    EXPECT_TRUE(requests.empty());
  } else {
    EXPECT_EQ(result, 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fd, buffer->fd);
    EXPECT_EQ(requests[0].request, c.request);
    EXPECT_EQ(requests[0].record.offset, 100u);
    EXPECT_EQ(requests[0].record.length, 200u);
    EXPECT_EQ(requests[0].record.type, static_cast<uint32_t>(c.type));
  }
  EXPECT_EQ(pmem_free(buffer), 0);
}

// Types 1 and 2 share a request code, so only the type field of the record tells them apart. The
// values -1, 3 and 4 lie outside 0 to 2 and must send nothing.
INSTANTIATE_TEST_SUITE_P(Types, PmemFlushCache,
                         testing::Values(CacheCase{0, 0x40047008}, CacheCase{1, 0x40047010},
                                         CacheCase{2, 0x40047010}, CacheCase{3, 0}, CacheCase{-1, 0},
                                         CacheCase{4, 0}));

TEST_F(PmemBackend, FlushCacheReturnsANegativeDescriptorWithoutAsking) {
  EXPECT_EQ(pmem_flush_cache(-9, 0, 4096, 0), -9);
  EXPECT_EQ(devemu::counters().device_requests, 0);
}

TEST_F(PmemBackend, FlushCacheReturnsTheDevicesRefusal) {
  phy_cont_buffer* buffer = pmem_malloc(4096);
  ASSERT_NE(buffer, nullptr);
  // Armed after pmem_malloc, and used with type 1, which does send a request. The expected result
  // is a plain -1, not the errno.
  devemu::fail_next(Step::PmemCache, EIO);
  EXPECT_EQ(pmem_flush_cache(buffer->fd, 0, 4096, 1), -1);
  EXPECT_EQ(pmem_free(buffer), 0);
}

struct PmemFailure {
  const char* name;
  bool fail_heap = false;      // the descriptor's heap allocation fails
  std::optional<Step> step{};  // or this device step fails ...
  int error = 0;               // ... with this errno
  uint32_t size = 8192;
};

void PrintTo(const PmemFailure& c, std::ostream* out) { *out << c.name; }

class PmemMallocFailure : public DeviceTest, public testing::WithParamInterface<PmemFailure> {};

TEST_P(PmemMallocFailure, ReturnsNullSilentlyAndReleasesWhatItObtained) {
  const PmemFailure& c = GetParam();
  phy_cont_buffer* buffer = nullptr;
  std::string out = stdout_of([&] {
    if (c.step) devemu::fail_next(*c.step, c.error);
    // The heap failure is armed last, so no other statement runs between it and pmem_malloc.
    if (c.fail_heap) devemu::fail_heap_allocation();
    buffer = pmem_malloc(c.size);
  });
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(out, "");
  // The fixture then checks that no descriptor or mapping is left.
}

// The zero-length case arms no failure, so its null result has to come from the size alone.
// googletest builds the test names from the returned strings, so they must be unique and free of
// spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, PmemMallocFailure,
    testing::Values(PmemFailure{.name = "Descriptor", .fail_heap = true},
                    PmemFailure{.name = "Open", .step = Step::PmemOpen, .error = ENOENT},
                    PmemFailure{.name = "Mmap", .step = Step::PmemMmap, .error = ENOMEM},
                    PmemFailure{.name = "ZeroLengthRefusedByMmap", .size = 0},
                    PmemFailure{.name = "PhysicalAddress", .step = Step::PmemPhys, .error = EINVAL}),
    [](const testing::TestParamInfo<PmemFailure>& info) { return info.param.name; });

}  // namespace
