/*
 * Gathers the segments of each tile, builds every tile against one shared link context and returns
 * the images in physical order. A tile's program, segment list and entry in `physical_tiles` are
 * matched by position, which is its logical tile; only the host plan is looked up by physical
 * tile. The first failure ends the call, and no partial list comes back.
 */
#include "zur-codegen/package/tile_program/tile_program_images.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "zur-codegen/package/build_tile.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::tile_program {

std::expected<std::vector<zur_package::TileImage>, PackageBuildError> build_tile_program_images(
    std::span<const std::uint16_t> physical_tiles, std::span<const TileProgramData> local,
    const host::HostPackagePlan& host, const TileProgramRuntime& runtime, const TileProgramCode& code) {
  ZUR_ASSERT(code.programs.size() == physical_tiles.size(), "one generated program per tile");
  // Segments by logical tile: the data in piece order, then the host segments.
  std::vector<std::vector<zur_package::Segment>> segments(physical_tiles.size());
  for (const TileProgramData& piece : local) {
    ZUR_ASSERT(piece.tile < segments.size(), "tile data of a tile without a program");
    auto size = zur_common::checked_cast<std::uint32_t>(piece.bytes.size());
    if (!size) return std::unexpected(PackageBuildError(IntegerConversionError{}));
    segments[piece.tile].push_back({piece.address, *size, TILE_DATA_FLAGS, piece.bytes});
  }
  for (std::size_t tile = 0; tile < physical_tiles.size(); ++tile) {
    ZUR_ASSERT(physical_tiles[tile] < host.segments.size(), "host plan without the tile's segments");
    // Two index spaces meet here: if logical tile 1 runs on physical tile 64, segments[1] receives
    // host.segments[64].
    const std::vector<zur_package::Segment>& host_segments = host.segments[physical_tiles[tile]];
    segments[tile].insert(segments[tile].end(), host_segments.begin(), host_segments.end());
  }

  const std::optional<zur_elf::PreparedLink> prepared = prepare_runtime_link(runtime.objects, {}, runtime.retained);
  // The context keeps a raw pointer into `prepared`, so that optional has to outlive every
  // build_tile call. Without a prepared link the pointer is null.
  const TileImageContext context{
      runtime.objects, {}, runtime.retained, code.base, host.staging_address, prepared ? &*prepared : nullptr};
  std::vector<zur_package::TileImage> images;
  images.reserve(physical_tiles.size());
  for (std::size_t tile = 0; tile < physical_tiles.size(); ++tile) {
    auto image = build_tile(physical_tiles[tile], static_cast<std::uint32_t>(tile), code.programs[tile], segments[tile],
                            context);
    if (!image) return std::unexpected(std::move(image.error()));
    images.push_back(std::move(*image));
  }
  // Images were appended by logical tile, which need not follow physical order: physical tiles 64,
  // 0 come out as 0, 64.
  std::ranges::sort(images, {}, &zur_package::TileImage::physical_tile);
  return images;
}

}  // namespace zur_codegen::package::tile_program
