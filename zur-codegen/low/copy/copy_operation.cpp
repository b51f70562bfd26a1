/*
 * Turns the pieces of one walk into the shorter of two copy lists. The pieces are merged in walk
 * order first; between distinct shards they are then sorted by destination and merged again, and a
 * tie keeps walk order.
 */
#include "zur-codegen/low/copy/copy_operation.hpp"

#include <algorithm>
#include <cstdint>

#include "zur-codegen/low/copy/coalesce_copies.hpp"

namespace zur_codegen::low::copy::detail {

namespace {

using Shape = CopyOperation<std::monostate>;

std::vector<Shape> coalesced(std::span<const Shape> pieces) {
  std::vector<Shape> out;
  for (const CoalescedCopy& merged : coalesce_runs(pieces)) out.push_back(merged.copy);
  return out;
}

// Whether no two copies write the same destination byte; an end past 2^32
// counts as a clash. `sorted` is ordered by destination offset.
bool destinations_disjoint(std::span<const Shape> sorted) {
  // Comparing neighbours is enough: once each end is at or below the next start, no later copy can
  // reach back.
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    const std::uint64_t end = std::uint64_t{sorted[i].destination_offset} + sorted[i].bytes;
    if (end > 0xFFFFFFFFull || end > sorted[i + 1].destination_offset) return false;
  }
  return true;
}

}  // namespace

std::vector<Shape> copies_from_pieces(std::vector<Shape> pieces, bool distinct_shards) {
  std::vector<Shape> walk_order = coalesced(pieces);
  if (!distinct_shards || walk_order.size() < 2) return walk_order;
  // Sorting can expose a run: 4-byte pieces 4→4, 0→0 stay two copies in walk order, but sorted
  // they merge into one 8-byte block.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Shape& a, const Shape& b) {
    return std::pair(a.destination_offset, a.source_offset) < std::pair(b.destination_offset, b.source_offset);
  });
  if (!destinations_disjoint(pieces)) return walk_order;
  std::vector<Shape> by_destination = coalesced(pieces);
  return by_destination.size() < walk_order.size() ? by_destination : walk_order;
}

}  // namespace zur_codegen::low::copy::detail
