/*
 * Flattens both views into byte traversals in the same order, then tries to express the move as
 * one copy and falls back to walking the spans pairwise. The length checks come before both
 * attempts, which may therefore assume equal, nonzero byte counts.
 */
#include "zur-codegen/low/expand/cache/copy_list.hpp"

#include <cstdint>
#include <optional>

#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::cache {
namespace {

using storage::traversal::ByteTraversal;
using storage::traversal::RegularSpan;
using ShardFreeCopy = copy::CopyOperation<std::monostate>;

const graph::BlockValue& shard_of(std::span<const graph::BlockValue> values, const graph::ShardView& view) {
  ZUR_ASSERT(view.shard.index < values.size(), "a copy view names a shard outside the shard table");
  return values[view.shard.index];
}

// A side of one row facing a side of several takes the other side's rows.
void recut(RegularSpan& single, const RegularSpan& rows) {
  // One run of 64 bytes facing 4 rows of 16 becomes 4 touching rows of 16 with stride 16, the same
  // bytes as before.
  if (single.count == 1 && rows.count >= 2) {
    single.length = rows.length;
    single.count = rows.count;
    single.stride = rows.length;
  }
}

// The one copy that carries two regular runs of rows, when a single copy may:
// word-aligned offsets, rows and strides, and not a short run of large,
// doubleword-aligned rows (those copy faster one by one).
std::optional<ShardFreeCopy> regular_copy(const ByteTraversal& source, const ByteTraversal& destination) {
  if (source.roots.size() != 1 || destination.roots.size() != 1) return std::nullopt;
  auto s = source.regular_span();
  auto d = destination.regular_span();
  if (!s || !d) return std::nullopt;
  // Widened to 64 bits so that the products cannot wrap and match by accident.
  if (std::uint64_t{s->length} * s->count != std::uint64_t{d->length} * d->count) return std::nullopt;
  // At most one of the two calls changes anything, since it needs one side with a single row and
  // the other with several.
  recut(*s, *d);
  recut(*d, *s);
  // Two rows of 32 against four of 16 have equal totals but end here, as neither side is a single
  // run.
  if (s->length != d->length || s->count != d->count) return std::nullopt;
  const std::uint32_t rows = s->count;
  const std::uint32_t row = s->length;
  const std::uint64_t bytes = std::uint64_t{rows} * row;
  if (bytes > 0xFFFFFFFFull) return std::nullopt;
  ShardFreeCopy copy{.source_offset = s->start,
                     .destination_offset = d->start,
                     .bytes = static_cast<std::uint32_t>(bytes),
                     .pattern = {copy::CopyPattern::Contiguous{}}};
  // A single run leaves before the alignment tests, so it may start at any byte.
  if (rows == 1) return copy;
  if (s->stride == 0 || d->stride == 0) return std::nullopt;
  // Any low bit set in one value survives the OR, so one remainder tests all five.
  const std::uint32_t bits = s->start | d->start | row | s->stride | d->stride;
  if (bits % 4 != 0) return std::nullopt;
  // Four doubleword-aligned rows of 256 bytes are refused; six such rows, or two (512 bytes),
  // pass.
  if (!(rows >= 6 || bytes <= 512 || bits % 8 != 0)) return std::nullopt;
  // When both strides equal the row length the rows touch, and the contiguous pattern stands.
  if (s->stride != row || d->stride != row) {
    copy.pattern = {copy::CopyPattern::Strided{rows, row, s->stride, d->stride}};
  }
  return copy;
}

}  // namespace

std::expected<std::vector<ShardFreeCopy>, storage::StorageError> compute_copy_list(
    std::span<const graph::BlockValue> values, const graph::ShardView& source, const graph::ShardView& destination,
    copy::CopyOrder order) {
  auto from = copies::view_byte_traversal(shard_of(values, source), source, order);
  if (!from) return std::unexpected(from.error());
  auto to = copies::view_byte_traversal(shard_of(values, destination), destination, order);
  if (!to) return std::unexpected(to.error());
  if (from->byte_len() != to->byte_len()) return std::unexpected(storage::StorageError::invalid_view());
  if (from->byte_len() == 0) return std::vector<ShardFreeCopy>{};
  if (auto one = regular_copy(*from, *to)) return std::vector<ShardFreeCopy>{*one};

  auto copies = copy::CopyOperation<graph::BlockValueId>::from_spans(from->spans(), to->spans(), source.shard,
                                                                     destination.shard);
  if (!copies) return std::unexpected(copies.error());
  std::vector<ShardFreeCopy> out;
  out.reserve(copies->size());
  for (const auto& c : *copies) {
    // Dropping the shard ids lets other pairs of the same shape reuse the list.
    out.push_back(ShardFreeCopy{.source_offset = c.source_offset,
                                .destination_offset = c.destination_offset,
                                .bytes = c.bytes,
                                .pattern = c.pattern});
  }
  return out;
}

}  // namespace zur_codegen::low::expand::cache
