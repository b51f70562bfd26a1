/*
 * Derives the tile count and then the hidden width, returning the first error, and fills in
 * default paths for options not given. The configuration image starts empty, since nothing is read
 * from disk here.
 */
#include "quorvel/startup_values.hpp"

#include "quorvel/option_checks.hpp"

namespace quorvel {

std::expected<StartupValues, zur_common::Error> derive_startup_values(const Arguments& arguments) {
  auto tiles = tile_count(arguments);
  if (!tiles) return std::unexpected(tiles.error());
  auto hidden = mlp_hidden_width(arguments);
  if (!hidden) return std::unexpected(hidden.error());
  return StartupValues{
      .tile_count = *tiles,
      .mlp_hidden_width = *hidden,
      .runtime_source = arguments.runtime_source.value_or(QUORVEL_RUNTIME_SOURCE),
      .bootloader = arguments.bootloader.value_or(arguments.sdk / "bin/zur/tile_bootloader_cc_zur21.elf"),
      .configuration_image = std::nullopt,
  };
}

}  // namespace quorvel
