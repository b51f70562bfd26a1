// Fuzz target of the configuration-capture reader: a "ZURCFG1" image replayed
// by the driver onto a freshly opened and initialised simulated device. The
// driver must refuse what the device would not accept: any protocol violation
// the device records fails the input, like a refused image without a message.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "zur-driver/backend.hpp"
#include "zur-driver/device.hpp"
#include "zur-sim/device/simulated_device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zur_sim::device::register_simulated_backend();
  // A fresh device per input: nothing one capture wrote reaches the next.
  auto sim = std::make_shared<zur_sim::device::SimulatedDevice>();
  zur_sim::device::install_device(sim);
  {
    auto device = zur_driver::Device::open(zur_driver::SIMULATED_DEVICE_PATH);
    zur_fuzz::check(device.has_value(), "opening the simulated device");
    zur_fuzz::check(device->initialize().has_value(), "initialising the simulated device");
    auto replayed = device->replay_configuration(zur_fuzz::as_bytes(data, size));
    if (!replayed) zur_fuzz::check(!replayed.error().message().empty(), "an error without a message");
  }
  auto violations = sim->violations();
  if (!violations.empty()) {
    std::string all;
    for (const auto& v : violations) all += v + "; ";
    zur_fuzz::fail("the simulated device saw violations: " + all);
  }
  zur_sim::device::install_device(nullptr);
  return 0;
}
