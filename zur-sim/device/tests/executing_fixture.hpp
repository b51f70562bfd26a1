// The executing device of the tests, with hand-built packages loaded through
// the driver's loader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zur-driver/device.hpp"
#include "zur-driver/tests/sim_fixture.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/tests/hand_package.hpp"

namespace zur_sim::device::testing {

using zur_driver::testing::FakeClock;

// Every test gets a fresh executing device behind "sim:z600" and checks its
// protocol violations at the end, as the driver's tests do.
class ExecutingDeviceTest : public zur_driver::testing::SimDeviceTest {
 protected:
  void SetUp() override;

  // Opened with `path`, reset and configured with an empty capture.
  zur_driver::Device ready(const std::string& path = "sim:z600");

  std::expected<void, zur_driver::DriverError> load(const zur_driver::Device& device,
                                                    const zur_package::Application& app,
                                                    std::uint32_t initial_mark = 0);

  // The supervisor state of every tile of the package, once the tiles are
  // quiescent (the device runs them on its own threads).
  std::vector<std::uint32_t> states(const zur_driver::Device& device, std::uint32_t tiles);

  // Acknowledgements the host wrote so far.
  std::size_t acknowledgements_written() const;
};

}  // namespace zur_sim::device::testing
