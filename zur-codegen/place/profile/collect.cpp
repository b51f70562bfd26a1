/*
 * Rebuilds a finished placement as a profile of records per tile. It analyses the program again,
 * splits the result by tile and visits the images in logical order; for each tile it turns
 * allocation requests into member records, then adds layout, image and tail records and sorts
 * them. All tiles share one label table, whose texts go into the profile after the last tile. The
 * first error ends the whole collection, so no partial profile is returned.
 */
#include "zur-codegen/place/profile/collect.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zur-codegen/place/allocation_requests.hpp"
#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/place/profile/labels.hpp"
#include "zur-codegen/place/profile/layout_records.hpp"
#include "zur-codegen/place/profile/member_records.hpp"
#include "zur-codegen/place/tile_share.hpp"
#include "zur-common/checked.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::place::profile {
namespace {


std::unexpected<ProfileError> invalid(std::string reason) {
  return std::unexpected(ProfileError::invalid(std::move(reason)));
}

// One share per profile tile; groups beyond the images are refused, tiles
// beyond the graph get nothing.
std::expected<std::vector<TileShare>, ProfileError> shares_by_tile(const low::graph::TileGraph& graph,
                                                                         const AllocationAnalysis& analysis,
                                                                         std::size_t tiles) {
  std::vector<TileShare> shares = split_by_tile(graph, analysis);
  // With 5 graph tiles and 3 images, tiles 3 and 4 must have empty shares, and the resize below
  // then drops them. With 2 graph tiles and 3 images this loop does not run, and the resize
  // appends an empty share for tile 2.
  for (std::size_t tile = tiles; tile < shares.size(); ++tile) {
    if (!shares[tile].alias_groups.empty() || !shares[tile].iterated.empty()) {
      return invalid(fmt::format("storage on tile {} but only {} tile images", tile, tiles));
    }
  }
  shares.resize(tiles);
  return shares;
}

std::expected<Tile, ProfileError> collect_tile(const low::LowProgram& program, const AllocationAnalysis& analysis,
                                                    const InputsByShard& inputs, const TileShare& share,
                                                    const std::map<low::graph::BlockValueId, std::uint32_t>& addresses,
                                                    std::span<const memory::MemoryAllocation> layout,
                                                    std::span<const zur_package::TileImage> images, std::uint16_t logical,
                                                    std::uint16_t physical, Labels& labels) {
  // Blocks of the iterated groups are mapped to their alias roots, since storage is requested per
  // alias group. The set keeps a root once even when several blocks share it.
  std::set<ShardIndex> iterated_roots;
  for (const IteratedGroup* group : share.iterated) {
    for (const low::graph::BlockValueId block : group->blocks) iterated_roots.insert(analysis.roots.at(block.index));
  }
  const auto requests = allocation_requests(program, share.iterated, iterated_roots, share.alias_groups, analysis);
  if (!requests) return std::unexpected(ProfileError::placement(requests.error()));

  Tile tile{logical, physical, {}};
  for (const AllocationRequest& request : *requests) {
    auto emitted = member_records(program, analysis, inputs, addresses, request, labels, tile.allocations);
    if (!emitted) return std::unexpected(emitted.error());
  }
  // Member and support records have to be in the list before image_records runs, because it treats
  // whatever is already there as covered. In the other order the image data would be recorded over
  // placed shards and reservations.
  support_records(layout, program.load_time_initialization, labels, tile.allocations);
  // The image is looked up by its physical id and not by its position in the span, which collect
  // uses as the logical tile number. Finding none is not an error.
  const auto image = std::ranges::find(images, std::uint32_t{physical}, &zur_package::TileImage::physical_tile);
  if (image != images.end()) {
    auto emitted = image_records(*image, labels, tile.allocations);
    if (!emitted) return std::unexpected(emitted.error());
  }
  // Added after the image records, so the tail does not count as covered when the gaps are
  // computed.
  tile.allocations.push_back(tail_record(labels));
  // Orders by first step, then start address, then last step. Being stable, the sort leaves
  // records equal in all three in the order they were emitted, which keeps the output
  // reproducible.
  std::ranges::stable_sort(tile.allocations, {},
                           [](const Allocation& a) { return std::tuple(a.first, a.start, a.last); });
  return tile;
}

}  // namespace

std::expected<Profile, ProfileError> collect(const low::LowProgram& program,
                                                  const std::map<low::graph::BlockValueId, std::uint32_t>& addresses,
                                                  std::span<const memory::MemoryAllocation> layout,
                                                  std::span<const zur_package::TileImage> images) {
  const auto analysis = analyze_allocations(program);
  if (!analysis) return std::unexpected(ProfileError::placement(analysis.error()));
  const low::graph::TileGraph& graph = *program.graph;
  const InputsByShard inputs = inputs_by_shard(graph);
  const auto shares = shares_by_tile(graph, *analysis, images.size());
  if (!shares) return std::unexpected(shares.error());

  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  Labels labels;
  Profile profile{SCHEMA_VERSION, zur_package::TILE_MEMORY_BASE, zur_package::TILE_MEMORY_END, {}, {}};
  for (std::size_t i = 0; i < images.size(); ++i) {
    // An index that does not fit 16 bits and a logical tile the topology does not know both leave
    // physical empty and so end in the same error.
    const auto logical = zur_common::checked_cast<std::uint16_t>(i);
    const auto physical = logical ? topology.physical(*logical) : std::nullopt;
    if (!physical) return invalid(fmt::format("logical tile {} has no Z600 physical id", i));
    auto tile = collect_tile(program, *analysis, inputs, (*shares)[i], addresses, layout, images, *logical, *physical,
                             labels);
    if (!tile) return std::unexpected(tile.error());
    profile.tiles.push_back(std::move(*tile));
  }
  profile.labels = labels.texts();
  return profile;
}

}  // namespace zur_codegen::place::profile
