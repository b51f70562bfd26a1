// Which clock a device's waits measure: the device's own time when its
// backend reports one, the host's clock for a device that runs in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "zur-driver/backend.hpp"
#include "zur-driver/device.hpp"

namespace device_clock_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A backend whose device reports the time a test sets; it does nothing else.
struct SetTime {
  std::int64_t nanoseconds = 0;
};

SetTime& set_time(void* state) { return *static_cast<SetTime*>(state); }

constexpr zur_driver::BackendOps kTimedOps{
    [](void*, const char*) { return 0; },
    [](void*) { return 0; },
    [](void*, unsigned long, unsigned long) { return 0; },
    [](void*, std::uint32_t) -> std::uint32_t { return 0; },
    [](void*, std::uint32_t, std::uint32_t) {},
    [](void*) {},
    [](void*) {},
    [](void* s) { delete static_cast<SetTime*>(s); },
    [](void* s) { return set_time(s).nanoseconds; },
};

TEST(DeviceClockTest, ABackendThatReportsTimeSetsTheClockAndOtherDevicesUseTheHosts) {
  auto* time = new SetTime{1234};
  const zur_driver::Backend timed(&kTimedOps, time);
  const zur_driver::DeviceClock clock = zur_driver::DeviceClock::of(timed);
  EXPECT_EQ(clock.now().time_since_epoch(), 1234ns);
  time->nanoseconds = 10'000'000'000;
  EXPECT_EQ(clock.now().time_since_epoch(), 10s);

  const zur_driver::DeviceClock host = zur_driver::DeviceClock::of(zur_driver::linux_backend());
  const auto before = Clock::now();
  const auto now = host.now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, Clock::now());
}

}  // namespace

}  // namespace device_clock_test
