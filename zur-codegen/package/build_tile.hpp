// One tile's image: the pieces the loader writes into the tile's SRAM before
// the tile starts at its boot jump. Every image starts with the boot jump,
// then the runtime and kernels linked for this tile, the exchange rows in
// address order, the tile's host segments, its generated code, and ends with
// the zero-filled runtime state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_image_context.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package {

// Flags of the pieces a tile executes or reads (boot jump, linked image,
// exchange rows, generated code), and of the runtime state.
inline constexpr std::uint32_t LOADED_CODE_FLAGS = 5;
inline constexpr std::uint32_t RUNTIME_STATE_FLAGS = 3;

// Links the runtime once more with this tile's runtime symbols (logical tile
// `logical_tile`, the context's program and staging addresses) and lays out
// the image of physical tile `physical_tile`. Link and symbol errors come back
// unchanged; two rows at one address are Invalid "duplicate exchange-row
// address in one tile program".
std::expected<zur_package::TileImage, PackageBuildError> build_tile(std::uint32_t physical_tile,
                                                                    std::uint32_t logical_tile,
                                                                    const emit::GeneratedProgram& program,
                                                                    std::span<const zur_package::Segment> host_segments,
                                                                    const TileImageContext& context);

// The 8-byte boot jump at the runtime entry stub: load `entry` into register
// 0, then jump through it. An entry at 0x100000 or above does not fit the load's
// immediate and fails as the exchange encoder's "setzi operand".
std::expected<zur_package::Segment, PackageBuildError> boot_segment(std::uint32_t entry);

}  // namespace zur_codegen::package
