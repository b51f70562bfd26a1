#include "zur-codegen/low/copy/uncovered_copy_bytes.hpp"

#include <algorithm>
#include <variant>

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

// Whether the views write each element of a row-major destination exactly
// once, when that destination stores its elements and nothing else: then no
// byte is left unwritten, and the byte walk of every view (most of a
// conversion's planning when one shard gathers from every tile) is not
// needed. Anything else (padding, a stray or overlapping view, views on
// other axes) is left to the walk, which also names the errors.
bool writes_every_element(const mid::layout::TensorFormat& format, std::span<const ShardExtent> extents,
                          std::span<const CopyMapping> mappings, bool covers_padding, std::uint32_t size) {
  if (extents.empty() || !std::holds_alternative<mid::layout::ElementOrder::RowMajor>(format.layout.order.value)) {
    return false;
  }
  std::uint64_t elements = 1;
  for (const ShardExtent& extent : extents) {
    if (extent.logical_end < extent.start || extent.physical_end != extent.logical_end) return false;
    elements *= extent.logical_end - extent.start;
    if (elements > size) return false;
  }
  if (elements * format.precision.element_size() != size) return false;

  // Each view as runs along the last axis, by element index in row-major
  // order over the destination: (first element, length).
  std::vector<std::uint64_t> strides(extents.size(), 1);
  for (std::size_t axis = extents.size() - 1; axis > 0; --axis) {
    strides[axis - 1] = strides[axis] * (extents[axis].logical_end - extents[axis].start);
  }
  const std::size_t last = extents.size() - 1;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (const CopyMapping& mapping : mappings) {
    const std::span<const ShardExtent> view = mapping.destination;
    if (view.size() != extents.size()) return false;
    std::uint64_t rows = 1;
    for (std::size_t axis = 0; axis < view.size(); ++axis) {
      const ShardExtent& e = view[axis];
      if (e.axis != extents[axis].axis || e.start < extents[axis].start || e.logical_end < e.start ||
          e.logical_end > extents[axis].logical_end || (covers_padding && e.physical_end != e.logical_end)) {
        return false;
      }
      if (axis != last) rows *= e.logical_end - e.start;
    }
    const std::uint64_t length = view[last].logical_end - view[last].start;
    if (rows == 0 || length == 0) continue;
    if (runs.size() + rows > elements) return false;
    // An odometer over the rows of the view.
    std::vector<std::uint32_t> at(last);
    for (std::size_t axis = 0; axis < last; ++axis) at[axis] = view[axis].start;
    for (std::uint64_t row = 0; row < rows; ++row) {
      std::uint64_t first = view[last].start - extents[last].start;
      for (std::size_t axis = 0; axis < last; ++axis) first += (at[axis] - extents[axis].start) * strides[axis];
      runs.emplace_back(first, length);
      for (std::size_t axis = last; axis > 0; --axis) {
        if (++at[axis - 1] < view[axis - 1].logical_end) break;
        at[axis - 1] = view[axis - 1].start;
      }
    }
  }
  // Every element once: the runs, in order, follow one another from the
  // first element to the last without a gap or an overlap.
  std::ranges::sort(runs);
  std::uint64_t covered = 0;
  for (const auto& [first, length] : runs) {
    if (first != covered) return false;
    covered += length;
  }
  return covered == elements;
}

}  // namespace

std::expected<Ranges, StorageError> uncovered_copy_bytes(const mid::layout::TensorFormat& format,
                                                         std::span<const ShardExtent> extents,
                                                         std::span<const CopyMapping> mappings, bool covers_padding) {
  const storage::ShardStorage destination{format, extents};
  auto size = storage::storage_bytes(destination);
  if (!size) return std::unexpected(size.error());
  if (writes_every_element(format, extents, mappings, covers_padding, *size)) return Ranges{};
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
