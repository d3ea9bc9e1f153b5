// The fixture of the phy_cont_ suites. Each suite runs in its own executable over one back-end
// (the choice is made once per process): BLOCKPOOL_TEST_OVER_PMEM hides "/dev/ion" so that pmem
// is chosen, and names the suites after the back-end.
#ifndef BLOCKPOOL_TESTS_PHY_CONT_FIXTURE_H
#define BLOCKPOOL_TESTS_PHY_CONT_FIXTURE_H

#include "test_support.h"

#if BLOCKPOOL_TEST_OVER_PMEM
#define PHY_CONT_SUITE PhyContOverPmem
#define PHY_CONT_TYPE_SUITE PhyContOverPmemTypes
#else
#define PHY_CONT_SUITE PhyContOverIon
#define PHY_CONT_TYPE_SUITE PhyContOverIonTypes
#endif

namespace blockpool_test {

inline constexpr bool kOverPmem = BLOCKPOOL_TEST_OVER_PMEM;

inline devemu::Config backend_config(uint32_t phys_base = kPhysBase) {
  return {.ion_present = !kOverPmem, .pmem_present = true, .phys_base = phys_base};
}

// Device activity of the back-end under test.
inline int allocations() {
  devemu::Counters c = devemu::counters();
  return kOverPmem ? c.pmem_phys : c.ion_allocs;
}

class PhyContTest : public DeviceTest {
 protected:
  PhyContTest() : DeviceTest(backend_config()) {}
};

}  // namespace blockpool_test

#endif  // BLOCKPOOL_TESTS_PHY_CONT_FIXTURE_H
