/*
 * Builds one image per physical tile and registers the debug maps that describe the same code.
 * Both functions walk generated programs and host segments by physical index, so entry p of each
 * span must belong to tile p. Image building prepares the runtime link once and then hands the
 * tiles to a parallel map, while the debug maps are added serially because they all write into one
 * application. Errors travel back as values from either path.
 */
#include "zur-codegen/package/assembly/tile_images.hpp"

#include <optional>

#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/build_tile.hpp"
#include "zur-codegen/package/debug_maps.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::package::assembly {

namespace {

// Narrows a vector index to the 32-bit tile id, turning an index that does not fit into an error
// instead of a truncated id.
std::expected<std::uint32_t, PackageBuildError> physical_id(std::size_t p) {
  const auto id = zur_common::checked_cast<std::uint32_t>(p);
  if (!id) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  return *id;
}

}  // namespace

std::expected<std::vector<zur_package::TileImage>, PackageBuildError> build_tile_images(
    std::span<const emit::GeneratedProgram> generated, std::span<const std::vector<zur_package::Segment>> host_segments,
    std::span<const std::uint16_t> logical_of, const TileImageContext& context) {
  return build_phase(
      "build_tile_images", [&]() -> std::expected<std::vector<zur_package::TileImage>, PackageBuildError> {
        // Programs must match the tiles exactly, but host segments may have surplus entries, which
        // are never read.
        if (generated.size() != logical_of.size() || host_segments.size() < logical_of.size()) {
          return std::unexpected(PackageBuildError::invalid("tile images need a program and host segments per tile"));
        }
        // Every tile links the runtime with its own symbols, from one link
        // prepared for them all; the links are independent, so they run on
        // the pool, in tile order for the first error.
        const std::optional<zur_elf::PreparedLink> prepared =
            prepare_runtime_link(context.objects, context.compilations, context.retained);
        TileImageContext shared = context;
        // This points into the local `prepared`, which outlives the parallel map below. It is null
        // when no link could be prepared, and `build_tile` receives it either way.
        shared.prepared_link = prepared ? &*prepared : nullptr;
        return zur_common::parallel_map(logical_of.size(),
                                        [&](std::size_t p) -> std::expected<zur_package::TileImage, PackageBuildError> {
                                          const auto id = physical_id(p);
                                          if (!id) return std::unexpected(id.error());
                                          return build_tile(*id, logical_of[p], generated[p], host_segments[p], shared);
                                        });
      });
}

std::expected<void, PackageBuildError> add_debug_maps(zur_package::Application& application,
                                                      const zur_elf::LinkedImage& linked,
                                                      std::span<const emit::GeneratedProgram> generated,
                                                      std::span<const std::vector<zur_package::Segment>> host_segments,
                                                      std::uint32_t code_address) {
  // The linked code is added first and once. Nothing is rolled back here, so after a later error
  // the application can keep the entries added so far.
  if (auto added = add_linked_debug_map(application, linked); !added) return added;
  if (host_segments.size() < generated.size()) {
    return std::unexpected(PackageBuildError::invalid("debug maps need host segments per tile"));
  }
  for (std::size_t p = 0; p < generated.size(); ++p) {
    const auto id = physical_id(p);
    if (!id) return std::unexpected(id.error());
    if (auto added = add_generated_debug_map(application, *id, code_address, generated[p]); !added) return added;
    add_host_exchange_program_regions(application, *id, host_segments[p]);
  }
  return {};
}

}  // namespace zur_codegen::package::assembly
