// The byte-geometry memo of one tile program: the byte traversal of every
// view an exchange touches, interned by (walk order, view geometry) so that
// the many equal shards of a large tile array share one traversal, and the
// row geometry of every copy between two interned views. It only grows; view
// indices mean something only to the analysis that issued them. One thread
// at a time; the caller owns it and lends it to the cycle estimate and then
// to the footprint of the same graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/geometry/copy_geometry.hpp"
#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"
#include "zur-codegen/storage/view_geometry.hpp"

namespace zur_codegen::estimate::geometry {

class GeometryAnalysis {
 public:
  // The index of the view's traversal in `order`, built on first sight.
  // `values` is the graph's shard table; the view's shard must lie in it.
  // Fails with the storage error of the geometry or the traversal (a view
  // naming another shard than the one at its index included).
  std::expected<std::uint32_t, low::expand::ExpansionError> view(std::span<const low::graph::BlockValue> values,
                                                                 const low::graph::ShardView& view,
                                                                 low::copy::CopyOrder order);

  // The rows that copying interned view `source` onto `destination` (walked
  // in `order`) writes. Fails when the two views hold different byte counts
  // or their lockstep walk leaves the 32-bit range.
  std::expected<std::shared_ptr<const CopyGeometry>, low::expand::ExpansionError> copy(
      std::span<const low::graph::BlockValue> values, std::uint32_t source, const low::graph::ShardView& destination,
      low::copy::CopyOrder order);

  // `index` was issued by this analysis.
  const storage::traversal::ByteTraversal& traversal(std::uint32_t index) const;
  // The bytes of an interned view: the sum of its traversal's byte lengths.
  std::uint64_t view_bytes(std::uint32_t index) const;

  // Interned views, memoised copy geometries, and the receive rows of all of them.
  std::size_t view_count() const { return views_.size(); }
  std::size_t copy_count() const { return copies_.size(); }
  std::uint64_t receive_rows_count() const { return receive_rows_; }

 private:
  struct ViewKey {
    low::copy::CopyOrder order;
    storage::ViewGeometry geometry;
    friend bool operator==(const ViewKey&, const ViewKey&) = default;
  };
  struct ViewKeyHash {
    std::size_t operator()(const ViewKey& key) const noexcept;
  };
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& key) const noexcept;
  };

  std::vector<storage::traversal::ByteTraversal> views_;
  std::vector<std::uint64_t> view_bytes_;
  std::unordered_map<ViewKey, std::uint32_t, ViewKeyHash> view_indices_;
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const CopyGeometry>, PairHash> copies_;
  std::uint64_t receive_rows_ = 0;
};

}  // namespace zur_codegen::estimate::geometry
