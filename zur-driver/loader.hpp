// Puts a validated package onto an opened, reset and configured device: the
// vendor's tile bootloader goes in through the hardware autoloader, then the
// tile images stream to it through one pinned transport buffer, 64 tiles per
// batch in 1,024-byte frames, each batch handed over on the host mark
// register; the execute sentinel and the initial mark finish the load.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-driver/device.hpp"
#include "zur-driver/driver_error.hpp"
#include "zur-package/application.hpp"

namespace zur_driver {

inline constexpr std::uint32_t LOADER_FRAME_BYTES = 1024;
inline constexpr std::uint32_t LOADER_PAYLOAD_BYTES = 992;
inline constexpr std::uint32_t LOADER_MAX_FRAMES = 643;
inline constexpr std::uint32_t LOADER_BATCH_TILES = 64;
inline constexpr std::uint32_t LOADER_IMAGE_ADDRESS = 0x4C010;
inline constexpr std::uint32_t LOADER_MIN_IMAGE_BYTES = 16692;
inline constexpr std::size_t TRANSPORT_BUFFER_BYTES = 0x2842000;
inline constexpr std::uint32_t TRANSPORT_FRAMES_OFFSET = 4096;
inline constexpr std::uint32_t BOOTLOADER_ADDRESS = 0x4C000;
inline constexpr std::uint32_t BOOTLOADER_MAX_BYTES = 4096;

class Loader {
 public:
  // Reads the bootloader's one load segment at 0x4C000 from its ELF file.
  static std::expected<Loader, DriverError> create(const Device& device, std::span<const std::uint8_t> bootloader_file);

  // Loads the package; an initial mark of 0 means the tile count / 64.
  std::expected<void, DriverError> load(const zur_package::Application& application, std::uint32_t initial_mark) const;

  // The bootloader image as written by the autoloader: a multiple of 1,024 bytes.
  const std::vector<std::uint8_t>& bootloader_image() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

// The tile image as consecutive 1,024-byte loader frames.
std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                 std::span<const std::uint8_t> image);

}  // namespace zur_driver
