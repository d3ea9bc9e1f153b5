// The back-end is chosen once per process, on the first phy_cont_malloc whatever its type.
// Each scenario runs in a fresh child process, so its first call really is the first: this
// process itself never allocates through phy_cont_malloc.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "blockpool.h"
#include "emulator/device_emulator.h"

namespace {

// Runs `scenario` in a child process and gives its exit status; a failed check in the child
// prints what failed and exits with 1.
template <typename Scenario>
int in_child(Scenario scenario) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int code = scenario();
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#define CHILD_CHECK(condition)                                                     \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

int ion_chosen_though_first_call_rejects_type() {
  devemu::configure({.ion_present = true});
  CHILD_CHECK(phy_cont_malloc(4096, 1) == 0);
  CHILD_CHECK(devemu::counters().ion_access_checks == 1);
  uintptr_t v = phy_cont_malloc(4096, 0);
  CHILD_CHECK(v != 0);
  CHILD_CHECK(devemu::counters().ion_access_checks == 1);  // not probed again
  CHILD_CHECK(devemu::tables().ion_handles == 1 && devemu::tables().pmem_fds == 0);
  phy_cont_free(v);
  CHILD_CHECK(devemu::tables() == devemu::Tables{});
  return 0;
}

int pmem_chosen_and_kept_when_ion_appears() {
  devemu::configure({.ion_present = false});
  CHILD_CHECK(phy_cont_malloc(4096, 3) == 0);
  devemu::configure({.ion_present = true});
  uintptr_t v = phy_cont_malloc(4096, 0);
  CHILD_CHECK(v != 0);
  CHILD_CHECK(devemu::counters().ion_access_checks == 0);  // not probed again
  CHILD_CHECK(devemu::tables().pmem_fds == 1 && devemu::tables().ion_clients == 0);
  phy_cont_free(v);
  CHILD_CHECK(devemu::tables() == devemu::Tables{});
  return 0;
}

int simultaneous_first_calls_probe_once() {
  // The probe is held open so that, were the choice not guarded, every thread would make it.
  devemu::configure({.ion_present = true, .ion_probe_yields = 2000});
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<uintptr_t> buffers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      buffers[t] = phy_cont_malloc(4096, 0);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  CHILD_CHECK(devemu::counters().ion_access_checks == 1);
  CHILD_CHECK(devemu::tables().ion_handles == kThreads);
  for (uintptr_t v : buffers) {
    CHILD_CHECK(v != 0 && phy_cont_getpa(v) != 0);
    phy_cont_free(v);
  }
  CHILD_CHECK(devemu::tables() == devemu::Tables{});
  return 0;
}

TEST(BackendChoice, FirstCallChoosesIonWhenPresentEvenIfItRejectsTheType) {
  EXPECT_EQ(in_child(ion_chosen_though_first_call_rejects_type), 0);
}

TEST(BackendChoice, FirstCallChoosesPmemWhenIonIsMissingAndKeepsItWhenIonAppears) {
  EXPECT_EQ(in_child(pmem_chosen_and_kept_when_ion_appears), 0);
}

TEST(BackendChoice, SimultaneousFirstCallsProbeOnceAndAllUseTheChoice) {
  EXPECT_EQ(in_child(simultaneous_first_calls_probe_once), 0);
}

}  // namespace
