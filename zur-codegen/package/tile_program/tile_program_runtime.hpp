// The device runtime of a tile-program package: compiled from its source,
// linked alone (no kernels) with the routines the hand-written programs call,
// once for the whole package. Its symbol table is the routine table every
// tile's code is emitted with; the tile images link it again per tile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-elf/linked_image.hpp"
#include "zur-elf/toolchain.hpp"

namespace zur_codegen::package::tile_program {

struct TileProgramRuntime {
  // The runtime object alone, the only object of every link.
  std::vector<std::vector<std::uint8_t>> objects;
  // Sorted by bytes, each name once.
  std::vector<std::string> retained;
  // Linked for logical tile 0 with program and staging address 0.
  zur_elf::LinkedImage linked;
};

// The four routines every such package keeps, every symbol the programs'
// compute steps call, the cycle-sampling routine when any step is sampled and
// the word copy when there is aperture data to copy; sorted, each once.
std::vector<std::string> tile_program_retained_routines(std::span<const tile::TileProgram> programs, bool aperture_copies);

// Compiles `runtime_source` as "static_runtime" without defines (`Elf` on
// failure, `Io` when its object cannot be read) and links it.
std::expected<TileProgramRuntime, PackageBuildError> link_tile_program_runtime(
    const zur_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source,
    std::span<const tile::TileProgram> programs, bool aperture_copies);

}  // namespace zur_codegen::package::tile_program
