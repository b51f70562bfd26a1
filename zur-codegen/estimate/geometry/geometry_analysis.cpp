/*
 * Turns views into interned byte traversals and pairs of views into memoised row geometries. A
 * copy first interns its destination through view(), then looks up the (source, destination) index
 * pair, and only on a miss compares byte counts and builds the rows, in closed form when both
 * traversals are regular and otherwise by a lockstep walk over their spans. Source indices must
 * therefore come from an earlier view() call on the same object. Failures are returned as
 * ExpansionError and the failing entry is not stored.
 */
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"

#include <functional>
#include <optional>

#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-common/hash_combine.hpp"

namespace zur_codegen::estimate::geometry {

namespace {

using low::copy::CopyOrder;
using low::expand::ExpansionError;
using storage::StorageError;
using storage::traversal::ByteTraversal;
using storage::traversal::RegularSpan;

ExpansionError storage_error(StorageError error) { return ExpansionError{ExpansionError::Storage{std::move(error)}}; }

// The single row shape of a copy between two regular traversals, when the
// two forms pair up row for row; none sends the copy down the lockstep walk.
std::optional<ReceiveRows> regular_rows(const ByteTraversal& source, const ByteTraversal& destination) {
  const auto s = source.regular_span();
  const auto d = destination.regular_span();
  if (!s || !d) return std::nullopt;
  // Widening before the multiplication keeps the byte totals from wrapping at 32 bits; unequal
  // totals get no closed form.
  if (std::uint64_t{s->length} * s->count != std::uint64_t{d->length} * d->count) return std::nullopt;
  // One source run scattered over several rows keeps the destination's layout: 256 bytes onto 4
  // rows of 64 at stride 128 give length 64, count 4, stride 128.
  if (s->count == 1 && d->count >= 2) return ReceiveRows{d->start, d->length, d->count, d->stride};
  // Several source rows gathered into one run stay separate rows laid end to end, so the stride is
  // the source length: 4 rows of 64 into 256 bytes give length 64, count 4, stride 64.
  if (d->count == 1 && s->count >= 2) return ReceiveRows{d->start, s->length, s->count, s->length};
  // This also covers one run onto one run. Shapes such as 4 rows of 64 onto 2 of 128 match no case
  // and are walked.
  if (s->length == d->length && s->count == d->count) return ReceiveRows{d->start, d->length, d->count, d->stride};
  return std::nullopt;
}

// Keeps both chunk totals in step with the row list, so rows should enter a geometry only through
// here. Sums and products stick at the 64-bit maximum instead of wrapping.
void add_rows(CopyGeometry& geometry, const ReceiveRows& rows) {
  geometry.rows.push_back(rows);
  geometry.transfer_chunks = zur_common::saturating_add(
      geometry.transfer_chunks, zur_common::saturating_mul<std::uint64_t>(rows.count, row_chunks(rows.length)));
  geometry.long_transfer_chunks =
      zur_common::saturating_add(geometry.long_transfer_chunks,
                                 zur_common::saturating_mul<std::uint64_t>(rows.count, row_long_chunks(rows.length)));
}

std::expected<CopyGeometry, ExpansionError> build_copy_geometry(const ByteTraversal& source,
                                                                const ByteTraversal& destination, std::uint64_t bytes) {
  CopyGeometry geometry;
  geometry.bytes = bytes;
  if (auto rows = regular_rows(source, destination)) {
    // An empty regular copy is still a valid geometry, with no rows and no chunks.
    if (rows->length != 0) add_rows(geometry, *rows);
    return geometry;
  }
  // Pieces stay separate rows: merging them would hide the addresses a
  // receiving table has to set up for each.
  auto walked = low::copy::for_each_copy_span(source.spans(), destination.spans(),
                                              [&](std::uint32_t, std::uint32_t to, std::uint32_t length) {
                                                add_rows(geometry, ReceiveRows{to, length, 1, length});
                                              });
  if (!walked) return std::unexpected(storage_error(walked.error()));
  return geometry;
}

}  // namespace

std::size_t GeometryAnalysis::ViewKeyHash::operator()(const ViewKey& key) const noexcept {
  return zur_common::hash_combine(std::hash<storage::ViewGeometry>{}(key.geometry),
                                  static_cast<std::size_t>(key.order));
}

std::size_t GeometryAnalysis::PairHash::operator()(const std::pair<std::uint32_t, std::uint32_t>& key) const noexcept {
  // The first index fills the high half and the second the low half, so (1, 2) and (2, 1) pack to
  // different values.
  return std::hash<std::uint64_t>{}((std::uint64_t{key.first} << 32) | key.second);
}

// The reference points into views_, so a later view() or copy() call that interns a new view can
// invalidate it.
const ByteTraversal& GeometryAnalysis::traversal(std::uint32_t index) const {
  ZUR_ASSERT(index < views_.size(), "a view index this analysis did not issue");
  return views_[index];
}

std::uint64_t GeometryAnalysis::view_bytes(std::uint32_t index) const {
  ZUR_ASSERT(index < view_bytes_.size(), "a view index this analysis did not issue");
  return view_bytes_[index];
}

std::expected<std::uint32_t, ExpansionError> GeometryAnalysis::view(std::span<const low::graph::BlockValue> values,
                                                                    const low::graph::ShardView& view,
                                                                    CopyOrder order) {
  ZUR_ASSERT(view.shard.index < values.size(), "a view names a shard outside the graph");
  const low::graph::BlockValue& value = values[view.shard.index];
  auto geometry =
      storage::ViewGeometry::create(storage::ShardStorage{value.tensor_type.format, value.extents}, view.extents);
  if (!geometry) return std::unexpected(storage_error(geometry.error()));
  ViewKey key{order, std::move(*geometry)};
  // A hit returns before any traversal is built, which is what lets equal shards share one.
  if (auto found = view_indices_.find(key); found != view_indices_.end()) return found->second;

  // Nothing has been stored yet, so a failed traversal leaves the three view tables unchanged.
  auto traversal = low::expand::copies::view_byte_traversal(value, view, order);
  if (!traversal) return std::unexpected(storage_error(traversal.error()));
  ZUR_ASSERT(views_.size() < 0xFFFFFFFFull, "too many interned views");
  const auto index = static_cast<std::uint32_t>(views_.size());
  // The byte length has to be read before the traversal is moved away on the next line. Both
  // vectors grow together so that one index serves both.
  view_bytes_.push_back(traversal->byte_len());
  views_.push_back(std::move(*traversal));
  view_indices_.emplace(std::move(key), index);
  return index;
}

std::expected<std::shared_ptr<const CopyGeometry>, ExpansionError> GeometryAnalysis::copy(
    std::span<const low::graph::BlockValue> values, std::uint32_t source, const low::graph::ShardView& destination,
    CopyOrder order) {
  // The destination stays interned even if the copy fails further down.
  auto target = view(values, destination, order);
  if (!target) return std::unexpected(target.error());
  // Each index already stands for a walk order and a geometry, so the pair needs no further key
  // fields.
  const std::pair<std::uint32_t, std::uint32_t> key{source, *target};
  if (auto found = copies_.find(key); found != copies_.end()) return found->second;

  // view_bytes() also asserts the source index, which the plain views_[source] access below relies
  // on.
  const std::uint64_t bytes = view_bytes(source);
  if (bytes != view_bytes(*target)) return std::unexpected(storage_error(StorageError::invalid_view()));
  auto geometry = build_copy_geometry(views_[source], views_[*target], bytes);
  if (!geometry) return std::unexpected(geometry.error());
  // The rows are counted before the geometry is moved out, and only on a miss, so each memoised
  // copy counts once.
  receive_rows_ = zur_common::saturating_add<std::uint64_t>(receive_rows_, geometry->rows.size());
  auto shared = std::make_shared<const CopyGeometry>(std::move(*geometry));
  copies_.emplace(key, shared);
  return shared;
}

}  // namespace zur_codegen::estimate::geometry
