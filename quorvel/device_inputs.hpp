// The two files every device road reads before it takes the device lock, so
// that a missing file fails without waiting for the device: the device
// configuration capture and the tile bootloader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "quorvel/arguments.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

struct DeviceInputs {
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> bootloader;
};

// Errors: "read {}" with the path of the file that could not be read, or of
// the configuration when it is no whole image (read_file.hpp). The
// configuration is read no further than its own header bounds it.
std::expected<DeviceInputs, zur_common::Error> read_device_files(const std::filesystem::path& configuration,
                                                                 const std::filesystem::path& bootloader);

// The same for the configuration and bootloader a run was given; a
// configuration image the start-up checks have read already is taken as they
// read it, without opening its path again.
std::expected<DeviceInputs, zur_common::Error> read_device_inputs(const Arguments& arguments,
                                                                  const StartupValues& values);

}  // namespace quorvel
