// The key of a cached copy list: the geometry of both views in their shards,
// the walk order, and whether both views lie in the same shard. It names no
// shard, so equally shaped shard pairs share one entry.
#pragma once

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/storage/view_geometry.hpp"

namespace zur_codegen::low::expand::cache {

struct CopyKey {
  storage::ViewGeometry source;
  storage::ViewGeometry destination;
  copy::CopyOrder order = copy::CopyOrder::Semantic;
  bool same_shard = false;

  friend bool operator==(const CopyKey&, const CopyKey&) = default;
};

}  // namespace zur_codegen::low::expand::cache
