// One source view paired with one destination view, as conversion planning
// and the search for unwritten destination bytes read them. Borrowed for the
// length of a call; the destination shard is passed beside the mappings.
#pragma once

#include <span>

#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"

namespace zur_codegen::low::copy {

struct CopyMapping {
  // The source shard's format and extents.
  const mid::layout::TensorFormat& format;
  std::span<const mid::layout::ShardExtent> shard;
  // The view read from the source shard and the view written in the
  // destination shard, each in its own shard's tensor coordinates.
  std::span<const mid::layout::ShardExtent> source;
  std::span<const mid::layout::ShardExtent> destination;
};

}  // namespace zur_codegen::low::copy
