/*
 * First counts how often each copy id is named across the whole operation tree, then walks each
 * region in order with at most one open copy per tile, adding the bytes of a continuing copy to
 * the open one and leaving its operation out. The counts are taken once, before any folding, and
 * shared by all regions, so a copy also named inside a repeat body is recognised as shared. Only
 * operation lists shrink; the copy table keeps its length, so ids stay valid during the walk.
 */
#include "zur-codegen/low/passes/merge_copies.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "zur-common/error.hpp"

namespace zur_codegen::low::passes {
namespace {

using Copy = copy::CopyOperation<graph::BlockValueId>;

// How many operations name each copy, repeat bodies included.
void count_mentions(const std::vector<graph::BlockOperation>& operations, std::vector<std::uint32_t>& mentions) {
  for (const graph::BlockOperation& operation : operations) {
    if (const auto* copy = std::get_if<graph::BlockOperation::Copy>(&operation.value)) {
      ZUR_ASSERT(copy->copy.index < mentions.size(), "copy id outside the tile graph");
      ++mentions[copy->copy.index];
    } else if (const auto* repeat = std::get_if<graph::BlockOperation::Repeat>(&operation.value)) {
      count_mentions(repeat->repeat->body.operations, mentions);
    }
  }
}

graph::BlockValueId root_of(std::span<const graph::BlockValueId> roots, graph::BlockValueId shard) {
  ZUR_ASSERT(shard.index < roots.size(), "shard id outside the tile graph");
  return roots[shard.index];
}

bool contiguous(const Copy& copy) { return std::holds_alternative<copy::CopyPattern::Contiguous>(copy.pattern.value); }

// Whether `next` starts where `open` ends on both sides, between the same two
// shards of distinct storage, and the joined length still fits 32 bits.
bool continues(const Copy& open, const Copy& next, std::span<const graph::BlockValueId> roots) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (!contiguous(open) || !contiguous(next)) return false;
  if (open.source != next.source || open.destination != next.destination) return false;
  // Different shards can still share storage; there the second copy might read bytes the first one
  // wrote, which a single joined copy need not reproduce.
  if (root_of(roots, open.source) == root_of(roots, open.destination)) return false;
  // For example, an open copy of 16 bytes from offset 0 to offset 64 is continued by one that
  // reads from 16 and writes at 80.
  const std::uint64_t source_end = std::uint64_t{open.source_offset} + open.bytes;
  const std::uint64_t destination_end = std::uint64_t{open.destination_offset} + open.bytes;
  // Ends are compared in 64 bits, so an end past 32 bits never meets a start.
  if (source_end != next.source_offset || destination_end != next.destination_offset) return false;
  // Both lengths can fit while their sum does not; this keeps the `+=` in `merge_region` from
  // wrapping.
  return std::uint64_t{open.bytes} + next.bytes <= kMax;
}

std::size_t merge_region(std::vector<graph::BlockOperation>& operations, std::vector<Copy>& copies,
                         std::span<const graph::BlockValueId> roots, const std::vector<std::uint32_t>& mentions) {
  std::size_t merged = 0;
  // Open copy by tile. An entry keeps the id of the first copy while that copy grows, so a chain
  // of three folds into its head.
  std::map<std::uint16_t, graph::LocalCopyId> open;
  std::vector<graph::BlockOperation> kept;
  kept.reserve(operations.size());
  for (graph::BlockOperation& operation : operations) {
    if (const auto* entry = std::get_if<graph::BlockOperation::Copy>(&operation.value)) {
      ZUR_ASSERT(entry->copy.index < copies.size(), "copy id outside the tile graph");
      const auto found = open.find(entry->tile);
      // Only the open copy's count matters, since its record is the one that changes; the folded
      // copy's record is just read.
      if (found != open.end() && mentions[found->second.index] == 1 &&
          continues(copies[found->second.index], copies[entry->copy.index], roots)) {
        copies[found->second.index].bytes += copies[entry->copy.index].bytes;
        ++merged;
        // Skips the push below, which is what removes the operation; the open entry stays for the
        // next neighbour.
        continue;
      }
      // A copy that cannot be folded becomes the open one, so later copies never reach back past
      // it.
      open.insert_or_assign(entry->tile, entry->copy);
    } else if (const auto* kernel = std::get_if<graph::BlockOperation::Kernel>(&operation.value)) {
      open.erase(kernel->tile);
    } else if (auto* repeat = std::get_if<graph::BlockOperation::Repeat>(&operation.value)) {
      open.clear();
      merged += merge_region(repeat->repeat->body.operations, copies, roots, mentions);
    } else {
      open.clear();
    }
    kept.push_back(std::move(operation));
  }
  operations = std::move(kept);
  return merged;
}

}  // namespace

std::size_t merge_copies(std::vector<graph::BlockOperation>& operations, std::vector<Copy>& copies,
                         std::span<const graph::BlockValueId> roots) {
  std::vector<std::uint32_t> mentions(copies.size(), 0);
  count_mentions(operations, mentions);
  return merge_region(operations, copies, roots, mentions);
}

}  // namespace zur_codegen::low::passes
