// The two files every device road reads before it takes the device lock, so
// that a missing file fails without waiting for the device: the device
// configuration capture and the tile bootloader.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quorvel/arguments.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

struct DeviceInputs {
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> bootloader;
};

// Errors: "read {}" with the path of the file that could not be read.
std::expected<DeviceInputs, zur_common::Error> read_device_inputs(const Arguments& arguments,
                                                                  const StartupValues& values);

}  // namespace quorvel
