// The geometry of a view relative to its own shard: precision, element order
// and both extent lists shifted so that the shard starts at 0 on every axis.
// Views at the same place inside equally shaped shards share one geometry,
// whatever the shards' tiling or memory class, so it keys the caches of
// traversals and copy plans.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::storage {

struct ViewGeometry {
  mid::layout::Precision precision;
  mid::layout::ElementOrder order;
  // The shard's extents, each shifted so that its start is 0.
  std::vector<mid::layout::ShardExtent> shard_extents;
  // The view's extents, each shifted by its axis's shard start.
  std::vector<mid::layout::ShardExtent> view_extents;

  // InvalidView when the extent counts differ or a shift would go below zero;
  // the upper bounds are validate_view's task and are not checked here.
  static std::expected<ViewGeometry, StorageError> create(const ShardStorage& shard,
                                                          std::span<const mid::layout::ShardExtent> view);

  friend bool operator==(const ViewGeometry&, const ViewGeometry&) = default;
};

void write_debug(zur_common::DebugWriter& w, const ViewGeometry& geometry);

}  // namespace zur_codegen::storage

template <>
struct std::hash<zur_codegen::storage::ViewGeometry> {
  std::size_t operator()(const zur_codegen::storage::ViewGeometry& geometry) const noexcept;
};
