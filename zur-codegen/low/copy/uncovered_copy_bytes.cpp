#include "zur-codegen/low/copy/uncovered_copy_bytes.hpp"

#include <algorithm>

#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::low::copy {

namespace {

using mid::layout::ShardExtent;
using storage::ByteSpan;
using storage::StorageError;
using storage::traversal::ByteTraversal;
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The bytes one mapping writes in the destination, in storage order.
std::expected<ByteTraversal, StorageError> written_bytes(const storage::ShardStorage& destination,
                                                         std::span<const ShardExtent> view, bool covers_padding) {
  if (covers_padding) return storage::traversal::byte_traversal(destination, view, true);
  std::vector<ShardExtent> logical(view.begin(), view.end());
  for (ShardExtent& extent : logical) extent.physical_end = extent.logical_end;
  return storage::traversal::byte_traversal(destination, logical, true);
}

// Adds the unwritten bytes [from, to), widened to 8-byte boundaries and
// clipped at `size`, joining a range they reach.
std::expected<void, StorageError> add_gap(Ranges& ranges, std::uint32_t from, std::uint32_t to, std::uint32_t size) {
  auto rounded = zur_common::checked_add<std::uint32_t>(to, 7);
  if (!rounded) return std::unexpected(StorageError::overflow());
  const std::uint32_t start = from & ~std::uint32_t{7};
  const std::uint32_t end = std::min(*rounded & ~std::uint32_t{7}, size);
  if (!ranges.empty() && ranges.back().first + ranges.back().second >= start) {
    ranges.back().second = std::max(ranges.back().second, end - ranges.back().first);
    return {};
  }
  ranges.emplace_back(start, end - start);
  return {};
}

// The gaps between the written spans, in ascending offset order.
std::expected<Ranges, StorageError> unwritten_ranges(storage::traversal::SpanIter spans, std::uint32_t size) {
  Ranges ranges;
  std::uint32_t covered = 0;
  bool last = false;
  while (!last) {
    std::optional<ByteSpan> span = spans.next();
    if (!span) {
      // A closing empty span at the shard's end yields the trailing gap.
      span = ByteSpan{size, 0};
      last = true;
    }
    auto end = zur_common::checked_add(span->offset, span->length);
    if (!end) return std::unexpected(StorageError::overflow());
    if (*end > size) return std::unexpected(StorageError::invalid_view());
    if (span->offset > covered) {
      if (auto added = add_gap(ranges, covered, span->offset, size); !added) return std::unexpected(added.error());
    }
    covered = std::max(covered, *end);
  }
  return ranges;
}

}  // namespace

std::expected<Ranges, StorageError> uncovered_copy_bytes(const mid::layout::TensorFormat& format,
                                                         std::span<const ShardExtent> extents,
                                                         std::span<const CopyMapping> mappings, bool covers_padding) {
  const storage::ShardStorage destination{format, extents};
  auto size = storage::storage_bytes(destination);
  if (!size) return std::unexpected(size.error());
  std::vector<ByteTraversal> written;
  written.reserve(mappings.size());
  for (const CopyMapping& mapping : mappings) {
    auto traversal = written_bytes(destination, mapping.destination, covers_padding);
    if (!traversal) return std::unexpected(traversal.error());
    written.push_back(std::move(*traversal));
  }
  const ByteTraversal all = ByteTraversal::physical_union(written);
  return unwritten_ranges(all.spans(), *size);
}

}  // namespace zur_codegen::low::copy
