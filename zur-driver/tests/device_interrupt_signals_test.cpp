// The mask the thread that drives the device runs under: every request to
// end the run (Ctrl-C, termination, a closed terminal, Ctrl-\) still ends it
// at once, and every other signal waits until the device sequence is over.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zur-driver/device.hpp"

namespace device_interrupt_signals_test {
namespace {

// Restores the calling thread's mask however the test ends.
class SavedMask {
 public:
  SavedMask() { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  ~SavedMask() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SavedMask(const SavedMask&) = delete;
  SavedMask& operator=(const SavedMask&) = delete;

 private:
  sigset_t saved_{};
};

TEST(DeviceInterruptSignals, LeavesEveryRequestToEndTheRunUnblockedAndBlocksTheRest) {
  const SavedMask saved;
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);

  ASSERT_TRUE(zur_driver::block_device_interrupt_signals());
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);

  struct Case {
    std::string name;
    int signal;
    bool blocked;
  };
  const std::vector<Case> cases{
      {"SIGINT", SIGINT, false},   {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false},
      {"SIGQUIT", SIGQUIT, false}, {"SIGUSR1", SIGUSR1, true},  {"SIGALRM", SIGALRM, true},
      {"SIGCHLD", SIGCHLD, true},  {"SIGPIPE", SIGPIPE, true},  {"SIGWINCH", SIGWINCH, true},
  };
  for (const Case& c : cases) EXPECT_EQ(sigismember(&mask, c.signal) == 1, c.blocked) << c.name;
}

}  // namespace
}  // namespace device_interrupt_signals_test
