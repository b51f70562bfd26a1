// Fuzz target of the bootloader reader: the driver's loader made from the
// bytes as a bootloader file. The loader only keeps the device, so one
// simulated device opened once serves every input.
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.hpp"
#include "zur-driver/backend.hpp"
#include "zur-driver/device.hpp"
#include "zur-driver/loader.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace {

const zur_driver::Device& opened_device() {
  static const zur_driver::Device device = [] {
    zur_sim::device::register_simulated_backend();
    zur_sim::device::install_device(std::make_shared<zur_sim::device::SimulatedDevice>());
    auto opened = zur_driver::Device::open(zur_driver::SIMULATED_DEVICE_PATH);
    if (!opened) zur_fuzz::fail("opening the simulated device: " + opened.error().message());
    return std::move(*opened);
  }();
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loader = zur_driver::Loader::create(opened_device(), zur_fuzz::as_bytes(data, size));
  if (!loader) {
    zur_fuzz::check(!loader.error().message().empty(), "an error without a message");
    return 0;
  }
  const auto& image = loader->bootloader_image();
  zur_fuzz::check(!image.empty() || size > 0, "a bootloader image from nothing");
  return 0;
}
