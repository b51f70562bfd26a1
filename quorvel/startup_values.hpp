// The values derived once at start-up, after the option checks, that every
// later step shares: the tile count, the MLP hidden width and the paths of the
// device runtime source and of the tile bootloader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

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
};

// Fails only for arguments the option checks refuse.
std::expected<StartupValues, zur_common::Error> derive_startup_values(const Arguments& arguments);

}  // namespace quorvel
