// The package's tile images and its debug maps, one physical tile after the
// other: each image linked with its own runtime symbols and holding its own
// generated code, rows and host segments; the debug maps name the linked
// code once for every tile and each tile's generated code, rows and host
// exchange programs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_image_context.hpp"
#include "zur-elf/linked_image.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::assembly {

// Phase "build_tile_images": the image of physical tile p (logical tile
// `logical_of[p]`) from its generated program and its host segments, in
// physical order. Tiles are built concurrently on the pool; a failure is
// that of the lowest failing tile, as a loop in physical order would report.
std::expected<std::vector<zur_package::TileImage>, PackageBuildError> build_tile_images(
    std::span<const emit::GeneratedProgram> generated, std::span<const std::vector<zur_package::Segment>> host_segments,
    std::span<const std::uint16_t> logical_of, const TileImageContext& context);

// The linked executable's regions and symbols, then per physical tile in
// ascending order its generated program's regions and its host exchange
// program regions.
std::expected<void, PackageBuildError> add_debug_maps(zur_package::Application& application,
                                                      const zur_elf::LinkedImage& linked,
                                                      std::span<const emit::GeneratedProgram> generated,
                                                      std::span<const std::vector<zur_package::Segment>> host_segments,
                                                      std::uint32_t code_address);

}  // namespace zur_codegen::package::assembly
