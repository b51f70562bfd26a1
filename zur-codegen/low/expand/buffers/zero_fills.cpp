/*
 * Turns byte ranges into FillZero runs. The list form first decides whether the clears are exactly
 * the shard's padding, then walks them once, joins close neighbours and hands each group to the
 * single-range form. A joined fill also zeroes the gap, whose bytes the copy writes, so the fills
 * have to run before that copy.
 */
#include "zur-codegen/low/expand/buffers/zero_fills.hpp"

#include <algorithm>
#include <array>

#include "zur-codegen/low/copy/copy_mapping.hpp"
#include "zur-codegen/low/copy/uncovered_copy_bytes.hpp"
#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::buffers {
namespace {

// Clears further apart than this get fills of their own: zeroing the gap
// would cost more than starting another fill.
constexpr std::uint64_t kMaxJoinedGap = 528;

using ByteRange = std::pair<std::uint32_t, std::uint32_t>;

// Widened before adding, because offset plus length can pass 32 bits.
std::uint64_t end_of(const ByteRange& range) { return std::uint64_t{range.first} + range.second; }

}  // namespace

std::expected<void, ExpansionError> append_zero_range(TileGraphBuilder& builder,
                                                      std::vector<graph::BlockOperation>& operations,
                                                      graph::BlockValueId shard, std::uint32_t offset,
                                                      std::uint32_t length, bool padding_only,
                                                      const graph::WorkProvenance& provenance) {
  const mid::op::TileKernelSpec fill{mid::op::TileKernelSpec::FillZero{offset, length, padding_only}};
  auto run = primitive::kernel_run(builder, provenance, fill, {}, full_view(builder, shard));
  if (!run) return std::unexpected(run.error());
  return primitive::append_kernel(builder, operations, shard_at(builder, shard).tile, *std::move(run));
}

std::expected<void, ExpansionError> append_copy_clears(TileGraphBuilder& builder,
                                                       std::vector<graph::BlockOperation>& operations,
                                                       graph::BlockValueId shard,
                                                       std::span<const std::pair<std::uint32_t, std::uint32_t>> clears,
                                                       const graph::WorkProvenance& provenance) {
  if (clears.empty()) return {};
  const graph::BlockValue& value = shard_at(builder, shard);
  // Maps the shard onto itself over its full extents, so the bytes this mapping leaves uncovered
  // are the shard's padding.
  const std::array whole{copy::CopyMapping{value.tensor_type.format, value.extents, value.extents, value.extents}};
  const auto padding = copy::uncovered_copy_bytes(value.tensor_type.format, value.extents, whole, false);
  if (!padding) return std::unexpected(ExpansionError{ExpansionError::Storage{padding.error()}});
  // Decided once on the unjoined clears and passed to each fill: a single range that differs makes
  // the flag false for the whole call.
  const bool padding_only = std::ranges::equal(clears, *padding);

  std::size_t first = 0;
  while (first < clears.size()) {
    // Only neighbouring clears are compared, so a group can grow to any length. For (0, 16), (500,
    // 8) and (2000, 4), 500 is within 16 + 528 and joins, but 2000 is past 508 + 528. The fills
    // are (0, 508) and (2000, 4).
    std::size_t last = first;
    while (last + 1 < clears.size() && clears[last + 1].first <= end_of(clears[last]) + kMaxJoinedGap) ++last;
    const auto length = zur_common::checked_cast<std::uint32_t>(end_of(clears[last]) - clears[first].first);
    if (!length) return std::unexpected(ExpansionError{ExpansionError::Storage{{storage::StorageError::Overflow{}}}});
    auto fill = append_zero_range(builder, operations, shard, clears[first].first, *length, padding_only, provenance);
    if (!fill) return fill;
    first = last + 1;
  }
  return {};
}

}  // namespace zur_codegen::low::expand::buffers
