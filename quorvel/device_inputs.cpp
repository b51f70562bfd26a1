/*
 * Gathers the configuration and bootloader bytes into one DeviceInputs, reading both from disk or
 * copying a configuration already held in the start-up values. The configuration is settled first,
 * so when both files are bad its error is reported and the bootloader is not opened.
 */
#include "quorvel/device_inputs.hpp"

#include <filesystem>

#include "quorvel/read_file.hpp"

namespace quorvel {
namespace {

std::expected<std::vector<std::uint8_t>, zur_common::Error> read_input(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  // The reason stays the inner message and the path is wrapped around it, so the error tells which
  // file failed.
  if (!bytes) return std::unexpected(zur_common::Error::msg(bytes.error().reason).context("read " + path.string()));
  return std::move(*bytes);
}

}  // namespace

std::expected<DeviceInputs, zur_common::Error> read_device_files(const std::filesystem::path& configuration_path,
                                                                 const std::filesystem::path& bootloader_path) {
  auto configuration = read_configuration_image(configuration_path);
  if (!configuration) return std::unexpected(configuration.error());
  auto bootloader = read_input(bootloader_path);
  if (!bootloader) return std::unexpected(bootloader.error());
  return DeviceInputs{std::move(*configuration), std::move(*bootloader)};
}

std::expected<DeviceInputs, zur_common::Error> read_device_inputs(const Arguments& arguments,
                                                                  const StartupValues& values) {
  if (!values.configuration_image) return read_device_files(arguments.configuration, values.bootloader);
  auto bootloader = read_input(values.bootloader);
  if (!bootloader) return std::unexpected(bootloader.error());
  // The image is copied because values is const and stays with the caller, while the local
  // bootloader bytes can be moved.
  return DeviceInputs{*values.configuration_image, std::move(*bootloader)};
}

}  // namespace quorvel
