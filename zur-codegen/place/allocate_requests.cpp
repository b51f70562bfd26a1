/*
 * Places the requests of one tile in the order given and never moves an earlier one. For each
 * request the free ranges are refreshed, the memory elements of conflicting storage are worked
 * out, the arena picks a fit, `take` removes it from the free list and `record` notes it and
 * writes the shard addresses. The arena carries all state between requests. In the normal mode
 * `active` drives the release of ended storage, which relies on requests coming in order of their
 * first step; in the size-ordered mode `reservations` takes that role and the steps may come in
 * any order.
 */
#include "zur-codegen/place/allocate_requests.hpp"

#include <algorithm>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/place/element_spans.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::place {
namespace {

constexpr const char* TARGET = "zur_codegen::place";

// Sorted by start then end, with a range that starts where the one before
// ends joined to it; in place, as it runs before every request.
void sort_and_join(std::vector<memory::AddressRange>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t joined = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Only ranges that touch exactly are joined, as free ranges do not overlap: 0..16, 16..32,
    // 40..48 becomes 0..32, 40..48. A fit lies within a single free range, so without joining 32
    // bytes would find no room in the first two.
    if (joined > 0 && ranges[joined - 1].second == ranges[i].first) {
      ranges[joined - 1].second = ranges[i].second;
    } else {
      ranges[joined++] = ranges[i];
    }
  }
  ranges.resize(joined);
}

// Releases the live allocations whose last step lies before `first`; the
// ones still live keep their order.
void release_ended(Arena& arena, std::uint32_t first) {
  bool released = false;
  std::size_t still = 0;
  for (std::size_t i = 0; i < arena.active.size(); ++i) {
    const ActiveAllocation allocation = arena.active[i];
    // The last step is inclusive: storage that ends at step 5 is still held for a request starting
    // at 5 and is released for one starting at 6. Survivors are moved forward in the same vector.
    if (allocation.last >= first) {
      arena.active[still++] = allocation;
      continue;
    }
    // An empty allocation frees nothing.
    if (allocation.bytes > 0) arena.free.emplace_back(allocation.start, allocation.start + allocation.bytes);
    released = true;
  }
  arena.active.resize(still);
  if (released) sort_and_join(arena.free);
}

// The usable ranges minus every reservation live at some step of [first, last].
void cut_reservations(Arena& arena, std::uint32_t first, std::uint32_t last) {
  // Starts over from the usable ranges each time, because the previous request may have covered
  // quite different steps.
  arena.free = arena.usable;
  for (const Reservation& reservation : arena.reservations) {
    // Both ends are inclusive, so a reservation for steps 3 to 5 counts against a request for
    // steps 5 to 8.
    if (reservation.last < first || reservation.first > last) continue;
    std::vector<memory::AddressRange> cut;
    for (const auto& [start, end] : arena.free) {
      // No common byte, so the free range stays whole. An empty reservation also ends up here and
      // cuts nothing.
      if (std::max(start, reservation.start) >= std::min(end, reservation.end)) {
        cut.emplace_back(start, end);
        continue;
      }
      // Up to two pieces remain: cutting 20..30 out of 0..100 leaves 0..20 and 30..100, while a
      // reservation that covers the range leaves none.
      if (start < reservation.start) cut.emplace_back(start, reservation.start);
      if (reservation.end < end) cut.emplace_back(reservation.end, end);
    }
    arena.free = std::move(cut);
  }
  // `record` adds to this list in both modes, but here the reservations already say what is live.
  arena.active.clear();
}

// Covers the whole elements of placed conflicts, not just their bytes. Lifetimes play no part:
// `placed` keeps storage that has ended, so its elements stay forbidden for conflicting requests.
std::vector<memory::AddressRange> forbidden_spans(const Arena& arena, const AllocationRequest& request) {
  std::vector<memory::AddressRange> spans;
  for (const ShardIndex root : request.conflicts) {
    const auto placed = arena.placed.find(root);
    // A conflict not placed yet has no address to avoid. Since conflicts are symmetric, the check
    // is made when that storage gets its turn.
    if (placed == arena.placed.end()) continue;
    for (const memory::AddressRange& span : element_spans(placed->second.first, placed->second.second)) {
      spans.push_back(span);
    }
  }
  return memory::merge_ranges(std::move(spans));
}

std::span<const ShardIndex> group_of(const TileAliasGroups& groups, ShardIndex root) {
  const TileGroup* group = find_group(groups, root);
  ZUR_ASSERT(group != nullptr, "placed root missing from its tile's groups");
  return group->members;
}

// The tensor type logged is that of the first shard behind the first member, so a request needs at
// least one member.
void log_no_fit(const low::graph::TileGraph& graph, std::uint16_t tile, const AllocationRequest& request,
                const Arena& arena, const TileAliasGroups& groups) {
  ZUR_LOG(Debug, TARGET, "tile allocation does not fit", zur_common::log::field("tile", tile),
          zur_common::log::field("class", request.memory_class), zur_common::log::field("bytes", request.bytes),
          zur_common::log::field("alignment", request.alignment), zur_common::log::field("first", request.first),
          zur_common::log::field("last", request.last), zur_common::log::field("free", arena.free),
          zur_common::log::field("active", arena.active),
          zur_common::log::field(
              "tensor_type",
              graph.values[group_of(groups, request.members.front().first).front()].tensor_type));
}

// Takes [start, start + size) out of free range `index`.
void take(Arena& arena, const Arena::Fit& fit) {
  // Copied, not referenced, because the erase below removes the element. Taking 32..48 out of
  // 0..100 leaves 0..32 and 48..100.
  const auto [start, end] = arena.free[fit.free_index];
  arena.free.erase(arena.free.begin() + static_cast<std::ptrdiff_t>(fit.free_index));
  const std::uint32_t fit_end = fit.start + fit.size;
  if (start < fit.start) arena.free.emplace_back(start, fit.start);
  if (fit_end < end) arena.free.emplace_back(fit_end, end);
  // The leftovers were appended at the back, so the order by start has to be restored.
  std::sort(arena.free.begin(), arena.free.end());
}

std::expected<void, PlacementError> record(const AllocationRequest& request, const Arena::Fit& fit,
                                           const TileAliasGroups& groups, Arena& arena, AddressMap& addresses) {
  const memory::AddressRange range{fit.start, fit.start + fit.size};
  // Every member root is entered with the full range of the request, so a conflict with one member
  // keeps others away from the whole allocation.
  for (const auto& [root, offset] : request.members) arena.placed.insert_or_assign(root, range);
  arena.active.push_back(ActiveAllocation{request.last, fit.start, fit.size});
  arena.occupied.push_back(range);
  // Needed only in the size-ordered mode, where later requests cut this range out for the steps it
  // is live.
  if (arena.size_ordered) arena.reservations.push_back(Reservation{request.first, request.last, range.first, range.second});

  // From INTERLEAVED_BASE upwards, a request with a bank stride spaces its members by that stride
  // and ignores their own offsets. With a stride of 0x100 the third member, k = 2, lies at start +
  // 0x200. Below the base the offsets apply.
  const bool striped = fit.start >= exchange::INTERLEAVED_BASE && request.bank_stride.has_value();
  for (std::size_t k = 0; k < request.members.size(); ++k) {
    const auto& [root, offset] = request.members[k];
    std::optional<std::uint32_t> distance = offset;
    if (striped) {
      const auto index = zur_common::checked_cast<std::uint32_t>(k);
      distance = index ? zur_common::checked_mul(*index, *request.bank_stride) : std::nullopt;
    }
    // An empty distance means that the index or the product did not fit, and it ends in the same
    // overflow error as a sum past 32 bits.
    const auto address = distance ? zur_common::checked_add(fit.start, *distance) : std::nullopt;
    if (!address) return std::unexpected(PlacementError::overflow());
    // All shards of an alias group share the storage of their root and so get the same address.
    for (const ShardIndex shard : group_of(groups, root)) {
      const auto index = zur_common::checked_cast<std::uint32_t>(shard);
      if (!index) return std::unexpected(PlacementError::overflow());
      addresses.insert_or_assign(low::graph::BlockValueId{*index}, *address);
    }
  }
  return {};
}

}  // namespace

std::expected<void, PlacementError> allocate_requests(const low::graph::TileGraph& graph, std::uint16_t tile,
                                                      std::span<const AllocationRequest> requests,
                                                      const TileAliasGroups& alias_groups, Arena& arena,
                                                      AddressMap& addresses) {
  for (const AllocationRequest& request : requests) {
    if (arena.size_ordered) {
      cut_reservations(arena, request.first, request.last);
    } else {
      release_ended(arena, request.first);
    }
    const std::vector<memory::AddressRange> forbidden = forbidden_spans(arena, request);
    const std::optional<Arena::Fit> fit = arena.allocate(request, forbidden);
    if (!fit) {
      log_no_fit(graph, tile, request, arena, alias_groups);
      return std::unexpected(PlacementError::out_of_memory(tile, request.memory_class, request.bytes));
    }
    // The fit refers to its free range by index, so it must be taken before anything else changes
    // the free list.
    take(arena, *fit);
    if (auto recorded = record(request, *fit, alias_groups, arena, addresses); !recorded) return recorded;
  }
  return {};
}

}  // namespace zur_codegen::place
