// The ion back-end on its own: the requests it makes, what it releases, and every failure path.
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

// Drives ion_malloc, ion_free and ion_flush_cache directly over the emulated ion device and checks
// them from three sides: the fields of the returned buffer, the requests the emulation logged, and
// its tables of live handles, descriptors and mappings. The failure suite arms one fault per case,
// or asks for zero bytes, then compares the result, the printed text and the number of handle
// frees. Faults are one shot, so each has to be armed just before the call it is meant for.
class IonBackend : public DeviceTest {};

TEST_F(IonBackend, AllocatesFromHeapTwoMapsTheHandleAndReportsItsPhysicalAddress) {
  phy_cont_buffer* buffer = ion_malloc(10000);
  ASSERT_NE(buffer, nullptr);

  // The emulation fills its answer into these records, so the handle it issued can be followed
  // from the allocation into the physical-address request and into the buffer.
  blockpool::IonAllocRequest alloc = devemu::last_ion_alloc();
  EXPECT_EQ(alloc.length, 10000u);
  EXPECT_EQ(alloc.alignment, 0u);
  EXPECT_EQ(alloc.heap_mask, 0x2u);
  EXPECT_EQ(alloc.flags, 0u);
  blockpool::IonPhysRecord phys = devemu::last_ion_phys();
  EXPECT_EQ(phys.length, 10000u);
  EXPECT_EQ(phys.handle, alloc.handle);

  EXPECT_GE(buffer->fd, 0);
  EXPECT_GE(buffer->map_fd, 0);
  EXPECT_NE(buffer->map_fd, buffer->fd);
  EXPECT_EQ(buffer->size, 10000u);
  EXPECT_NE(buffer->vaddr, 0u);
  // Addresses are handed out first-fit from the configured base, so with nothing else alive the
  // buffer starts exactly there.
  EXPECT_EQ(buffer->paddr, kPhysBase);
  EXPECT_EQ(buffer->handle, alloc.handle);
  EXPECT_EQ(devemu::tables(), (devemu::Tables{.ion_clients = 1, .ion_handles = 1, .ion_map_fds = 1,
                                              .mappings = 1}));

  // The mapping is the device's memory: what is written through it is there at the physical address.
  std::vector<unsigned char> written(buffer->size);
  // Multiplying by the odd number 7 gives every byte value once in each 256 bytes, so data shifted
  // by a few bytes cannot compare equal. Index 0 gives 1, index 36 gives 253 and index 37 gives
  // 260, stored as 4.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<unsigned char>(i * 7 + 1);
  std::memcpy(reinterpret_cast<void*>(buffer->vaddr), written.data(), written.size());
  std::vector<unsigned char> device(buffer->size);
  ASSERT_TRUE(devemu::read_physical(buffer->paddr, device.data(), device.size()));
  EXPECT_EQ(device, written);

  EXPECT_EQ(ion_free(buffer), 0);
  EXPECT_EQ(devemu::counters().ion_frees, 1);
}

TEST_F(IonBackend, BuffersAliveTogetherGetSeparatePhysicalRanges) {
  phy_cont_buffer* first = ion_malloc(4097);
  phy_cont_buffer* second = ion_malloc(4096);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->paddr, kPhysBase);
  // Ranges start on page boundaries: 4097 bytes spill into a second page, so the next free start
  // is 0x2000 above the base. A first buffer of 4096 bytes would hide a missing round-up.
  EXPECT_EQ(second->paddr, kPhysBase + 0x2000);
  EXPECT_NE(first->handle, second->handle);
  EXPECT_EQ(ion_free(first), 0);
  EXPECT_EQ(ion_free(second), 0);
}

TEST_F(IonBackend, FreeRejectsNullAndNegativeDescriptorWithoutTouchingAnything) {
  EXPECT_EQ(ion_free(nullptr), -1);
  // On the stack: a release of it would be caught by the sanitizers.
  phy_cont_buffer stray{-1, 3, 4096, 0x1000, kPhysBase, 7};
  // The two refusals have their own codes, -1 for a null pointer and -2 for a negative descriptor,
  // and neither may issue an ioctl.
  EXPECT_EQ(ion_free(&stray), -2);
  EXPECT_EQ(devemu::counters().device_requests, 0);
}

TEST_F(IonBackend, FlushCacheSucceedsWithoutAskingTheDevice) {
  phy_cont_buffer* buffer = ion_malloc(4096);
  ASSERT_NE(buffer, nullptr);
  // The allocation has already made ioctls, so the flushes are measured against this count and not
  // against zero.
  int requests = devemu::counters().device_requests;
  for (int type : {0, 1, 2, 3, -1}) EXPECT_EQ(ion_flush_cache(buffer->fd, 0, 4096, type), 0);
  EXPECT_EQ(devemu::counters().device_requests, requests);
  EXPECT_EQ(ion_free(buffer), 0);
}

// One failing call of ion_malloc. A row sets fail_heap or step, or neither when the size alone
// makes the device refuse, as with zero bytes.
struct IonFailure {
  const char* name;
  bool fail_heap = false;       // the descriptor's heap allocation fails
  std::optional<Step> step{};   // or this device step fails ...
  int error = 0;                // ... with this errno
  uint32_t size = 8192;
  const char* message = "";
  // Stays 0 for steps that fail before a handle exists and is 1 for each step after a successful
  // allocation, where the handle must be given back.
  int handle_frees = 0;         // ION_IOC_FREE requests expected
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name for the
// parameter instead of its raw bytes.
void PrintTo(const IonFailure& c, std::ostream* out) { *out << c.name; }

class IonMallocFailure : public DeviceTest, public testing::WithParamInterface<IonFailure> {};

TEST_P(IonMallocFailure, ReturnsNullPrintsTheStepAndReleasesWhatItObtained) {
  const IonFailure& c = GetParam();
  phy_cont_buffer* buffer = nullptr;
  std::string out = stdout_of([&] {
    if (c.step) devemu::fail_next(*c.step, c.error);
    // Armed last, because it hits the next malloc or calloc on this thread: a heap allocation made
    // between here and ion_malloc would use up the fault.
    if (c.fail_heap) devemu::fail_heap_allocation();
    buffer = ion_malloc(c.size);
  });
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(out, c.message);
  EXPECT_EQ(devemu::counters().ion_frees, c.handle_frees);
  // The fixture then checks that no descriptor, handle or mapping is left.
}

// Messages are compared in full. After the open, the printed value is a negative errno, so ENOMEM
// (12) shows as -12. A map that succeeds but yields a negative descriptor has no errno of its own
// and is expected as -22, the value of EINVAL.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, IonMallocFailure,
    testing::Values(
        IonFailure{.name = "Descriptor", .fail_heap = true, .message = "malloc in ion_malloc(line 174) fail\n"},
        IonFailure{.name = "Open", .step = Step::IonOpen, .error = ENOENT,
                   .message = "open in ion_malloc(line 181) fail, ret fd -1\n"},
        IonFailure{.name = "Alloc", .step = Step::IonAlloc, .error = ENOMEM,
                   .message = "ion_alloc in ion_malloc(line 187) fail, ret -12\n"},
        IonFailure{.name = "ZeroLengthRefusedByDevice", .size = 0,
                   .message = "ion_alloc in ion_malloc(line 187) fail, ret -22\n"},
        IonFailure{.name = "Map", .step = Step::IonMap, .error = EFAULT,
                   .message = "ion_alloc in ion_malloc(line 194) fail, ret -14\n", .handle_frees = 1},
        IonFailure{.name = "MapWithoutDescriptor", .step = Step::IonMapNoDescriptor,
                   .message = "ion_alloc in ion_malloc(line 194) fail, ret -22\n", .handle_frees = 1},
        IonFailure{.name = "Mmap", .step = Step::IonMmap, .error = EAGAIN,
                   .message = "ion_alloc in ion_malloc(line 194) fail, ret -11\n", .handle_frees = 1},
        IonFailure{.name = "PhysicalAddress", .step = Step::IonPhys, .error = EPERM,
                   .message = "MEM_GET_PHYS in ion_malloc(line 207) fail, ret -1\n", .handle_frees = 1}),
    [](const testing::TestParamInfo<IonFailure>& info) { return info.param.name; });

}  // namespace
