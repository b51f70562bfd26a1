// The key of a cached copy list: the geometry of both views in their shards,
// the walk order, and whether both views lie in the same shard. It names no
// shard, so equally shaped shard pairs share one entry.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-codegen/storage/view_geometry.hpp"

namespace zur_codegen::low::expand::cache {

struct CopyKey {
  storage::ViewGeometry source;
  storage::ViewGeometry destination;
  copy::CopyOrder order = copy::CopyOrder::Semantic;
  bool same_shard = false;

  // The key of a copy between two views whose shards index `values`; the
  // view geometry's errors.
  static std::expected<CopyKey, storage::StorageError> create(std::span<const graph::BlockValue> values,
                                                              const graph::ShardView& source,
                                                              const graph::ShardView& destination,
                                                              copy::CopyOrder order);

  // A 64-bit hash of all four fields, consistent with equality.
  std::uint64_t fingerprint() const;

  friend bool operator==(const CopyKey&, const CopyKey&) = default;
};

}  // namespace zur_codegen::low::expand::cache
