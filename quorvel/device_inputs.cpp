#include "quorvel/device_inputs.hpp"

#include <filesystem>

#include "quorvel/read_file.hpp"

namespace quorvel {
namespace {

using FileReader = std::expected<std::vector<std::uint8_t>, std::error_code> (*)(const std::filesystem::path&);

std::expected<std::vector<std::uint8_t>, zur_common::Error> read_input(const std::filesystem::path& path,
                                                                       FileReader read) {
  auto bytes = read(path);
  if (!bytes) return std::unexpected(zur_common::Error::msg(bytes.error().message()).context("read " + path.string()));
  return std::move(*bytes);
}

}  // namespace

std::expected<DeviceInputs, zur_common::Error> read_device_files(const std::filesystem::path& configuration_path,
                                                                 const std::filesystem::path& bootloader_path) {
  auto configuration = read_input(configuration_path, read_configuration_image);
  if (!configuration) return std::unexpected(configuration.error());
  auto bootloader = read_input(bootloader_path, read_file);
  if (!bootloader) return std::unexpected(bootloader.error());
  return DeviceInputs{std::move(*configuration), std::move(*bootloader)};
}

std::expected<DeviceInputs, zur_common::Error> read_device_inputs(const Arguments& arguments,
                                                                  const StartupValues& values) {
  return read_device_files(arguments.configuration, values.bootloader);
}

}  // namespace quorvel
