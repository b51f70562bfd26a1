// The values derived once at start-up, after the option checks, that every
// later step shares: the tile count, the MLP hidden width and the paths of the
// device runtime source and of the tile bootloader; and, once a road's checks
// have read it, the configuration image, which the device step then uses
// instead of opening the path again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "quorvel/arguments.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

struct StartupValues {
  std::uint16_t tile_count = 0;
  std::uint32_t mlp_hidden_width = 0;
  // "--runtime-source", or the device runtime source of the tree the program was built from.
  std::filesystem::path runtime_source;
  // "--bootloader", or "bin/zur/tile_bootloader_cc_zur21.elf" under the SDK directory.
  std::filesystem::path bootloader;
  // The configuration image as the checks before the build read and checked
  // it: a pipe or a FIFO given as the image can be read only once.
  std::optional<std::vector<std::uint8_t>> configuration_image;
};

// Fails only for arguments the option checks refuse.
std::expected<StartupValues, zur_common::Error> derive_startup_values(const Arguments& arguments);

}  // namespace quorvel
