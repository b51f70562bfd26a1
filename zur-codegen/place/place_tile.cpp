/*
 * Places one tile in two stages. Preparation checks that iterated blocks have storages of their
 * own, builds the allocation requests and sorts them by time. Placement runs those requests
 * through an arena made from the usable ranges, and if memory runs out starts over with a new
 * arena and the requests sorted by size. What the successful arena left unoccupied is returned as
 * free ranges along with the addresses. The prepared requests are only read during placement, so
 * one preparation serves repeated calls.
 */
#include "zur-codegen/place/place_tile.hpp"

#include <algorithm>

#include "zur-codegen/place/allocation_requests.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::place {
namespace {

constexpr const char* TARGET = "zur_codegen::place";
constexpr memory::AddressRange APERTURE{zur_package::HOST_EXCHANGE_APERTURE.start,
                                        zur_package::HOST_EXCHANGE_APERTURE.end};

std::expected<std::set<ShardIndex>, PlacementError> collect_iterated_roots(const TileShare& share,
                                                                           const AllocationAnalysis& analysis) {
  std::set<ShardIndex> roots;
  for (const IteratedGroup* group : share.iterated) {
    for (const low::graph::BlockValueId block : group->blocks) {
      // Blocks are compared by alias root, so two different blocks tied to one storage also count
      // as an overlap. Blocks laid out side by side cannot share an address.
      if (!roots.insert(analysis.roots.at(block.index)).second) {
        return std::unexpected(PlacementError::iterated_overlap());
      }
    }
  }
  return roots;
}

// Earlier first live step first; then interleaved before standard, larger
// alignment, larger size, earlier last step.
bool time_order(const AllocationRequest& a, const AllocationRequest& b) {
  const auto key = [](const AllocationRequest& r) {
    // The complement turns the ascending tuple comparison into larger first for alignment and
    // size, while the other keys stay ascending.
    return std::tuple(r.first, r.memory_class == mid::layout::MemoryClass::Zur21Interleaved ? 0 : 1,
                      ~r.alignment, ~r.bytes, r.last);
  };
  return key(a) < key(b);
}

// Larger alignment first, then larger size, longer lifetime, earlier first step.
bool size_order(const AllocationRequest& a, const AllocationRequest& b) {
  const auto key = [](const AllocationRequest& r) {
    // The lifetime length is last minus first, complemented so that the longer one leads: steps 2
    // to 9 go before steps 2 to 5 when alignment and size are equal.
    return std::tuple(~r.alignment, ~r.bytes, ~(r.last - r.first), r.first);
  };
  return key(a) < key(b);
}

// The parts of each usable range (the aperture left out) that no occupied range covers.
std::vector<memory::AddressRange> free_ranges(std::span<const memory::AddressRange> usable,
                                              std::vector<memory::AddressRange> occupied) {
  // Empty ranges cover nothing and are dropped before merging, so they cannot split a free range
  // in two.
  std::erase_if(occupied, [](const memory::AddressRange& range) { return range.first >= range.second; });
  const std::vector<memory::AddressRange> taken = memory::merge_ranges(std::move(occupied));
  std::vector<memory::AddressRange> free;
  for (const memory::AddressRange& range : usable) {
    // The aperture is recognised by its exact bounds and skipped even when nothing occupies it.
    if (range == APERTURE) continue;
    std::uint32_t cursor = range.first;
    // The cursor marks the end of what is already dealt with, which relies on the merged ranges
    // being ascending. For a usable range 0 to 100 with 10 to 20 and 40 to 50 taken, the result is
    // 0 to 10, 20 to 40 and 50 to 100.
    for (const auto& [start, end] : taken) {
      if (end <= cursor || start >= range.second) continue;
      if (cursor < start) free.emplace_back(cursor, start);
      cursor = std::max(cursor, end);
      if (cursor >= range.second) break;
    }
    if (cursor < range.second) free.emplace_back(cursor, range.second);
  }
  return free;
}

// The time-ordered pass over `requests` (time-ordered), then the size-ordered retry.
std::expected<std::pair<Arena, AddressMap>, PlacementError> allocate_sorted(
    const low::LowProgram& program, const TileShare& share, std::span<const AllocationRequest> requests,
    std::vector<memory::AddressRange> usable, std::uint32_t offset, std::uint16_t tile) {
  Arena fresh;
  // The ranges are copied here and moved on the next line; swapping the two would leave the usable
  // list empty.
  fresh.usable = usable;
  fresh.free = std::move(usable);
  fresh.offset = offset;

  // The first pass works on a copy, so the untouched arena is still there for a retry.
  Arena arena = fresh;
  AddressMap addresses;
  auto placed = allocate_requests(*program.graph, tile, requests, share.alias_groups, arena, addresses);
  if (placed) return std::pair(std::move(arena), std::move(addresses));
  // Only running out of memory can be cured by another order; other errors are returned at once.
  if (!std::holds_alternative<PlacementError::OutOfMemory>(placed.error().value)) {
    return std::unexpected(placed.error());
  }

  arena = std::move(fresh);
  arena.size_ordered = true;
  // Addresses from the failed pass belong to the discarded arena and must not mix with those of
  // the retry.
  addresses.clear();
  std::vector<AllocationRequest> by_size(requests.begin(), requests.end());
  // The sort is stable and its input time-ordered, so requests equal in all size keys keep their
  // time order.
  std::stable_sort(by_size.begin(), by_size.end(), size_order);
  placed = allocate_requests(*program.graph, tile, by_size, share.alias_groups, arena, addresses);
  if (!placed) return std::unexpected(placed.error());
  ZUR_LOG(Debug, TARGET, "recovered fragmented tile with size-ordered placement", zur_common::log::field("tile", tile));
  return std::pair(std::move(arena), std::move(addresses));
}

// `requests` put in time order, as both passes start from it.
std::expected<std::vector<AllocationRequest>, PlacementError> time_ordered_requests(
    const low::LowProgram& program, const AllocationAnalysis& analysis, const TileShare& share,
    const std::set<ShardIndex>& iterated_roots) {
  auto requests = allocation_requests(program, share.iterated, iterated_roots, share.alias_groups, analysis);
  if (!requests) return std::unexpected(requests.error());
  // Stability keeps equal requests in the order they were built, so the resulting addresses do not
  // depend on the sort implementation.
  std::stable_sort(requests->begin(), requests->end(), time_order);
  return requests;
}

}  // namespace

std::expected<PreparedTile, PlacementError> prepare_tile(const low::LowProgram& program,
                                                         const AllocationAnalysis& analysis, const TileShare& share,
                                                         std::size_t tile) {
  // The number is narrowed before any other work, so index 65536 fails here instead of wrapping to
  // tile 0.
  const auto tile_number = zur_common::checked_cast<std::uint16_t>(tile);
  if (!tile_number) return std::unexpected(PlacementError::overflow());
  auto iterated_roots = collect_iterated_roots(share, analysis);
  if (!iterated_roots) return std::unexpected(iterated_roots.error());
  auto requests = time_ordered_requests(program, analysis, share, *iterated_roots);
  if (!requests) return std::unexpected(requests.error());
  return PreparedTile{*tile_number, std::move(*requests)};
}

std::expected<TilePlacement, PlacementError> place_prepared_tile(const low::LowProgram& program,
                                                                 const TileShare& share, const PreparedTile& prepared,
                                                                 std::span<const memory::AddressRange> usable,
                                                                 std::uint32_t offset) {
  std::vector<memory::AddressRange> ranges(usable.begin(), usable.end());
  // With load-time initialization the aperture is taken out before the arena is built, so no
  // request can be placed in it.
  if (program.load_time_initialization) std::erase(ranges, APERTURE);

  auto allocated = allocate_sorted(program, share, prepared.requests, std::move(ranges), offset, prepared.tile);
  if (!allocated) return std::unexpected(allocated.error());
  auto& [arena, addresses] = *allocated;
  // The free ranges come from the arena of the pass that succeeded, so after a retry they match
  // the size-ordered addresses.
  return TilePlacement{prepared.tile, std::move(addresses), free_ranges(arena.usable, std::move(arena.occupied))};
}

std::expected<TilePlacement, PlacementError> place_tile(const low::LowProgram& program,
                                                        const AllocationAnalysis& analysis, const TileShare& share,
                                                        std::span<const memory::AddressRange> usable,
                                                        std::uint32_t offset, std::size_t tile) {
  const auto prepared = prepare_tile(program, analysis, share, tile);
  if (!prepared) return std::unexpected(prepared.error());
  return place_prepared_tile(program, share, *prepared, usable, offset);
}

}  // namespace zur_codegen::place
