// The key of a cached conversion plan: the destination shard's type and
// extents, whether the sources cover its padding, and per (source view,
// destination view) pair the source shard's format and extents and both
// views' extents. It names no shard.
#pragma once

#include <vector>

#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace zur_codegen::low::expand::cache {

// One source of a plan, owned.
struct PlanSource {
  mid::layout::TensorFormat format;
  std::vector<mid::layout::ShardExtent> shard;
  std::vector<mid::layout::ShardExtent> source;
  std::vector<mid::layout::ShardExtent> destination;

  friend bool operator==(const PlanSource&, const PlanSource&) = default;
};

struct PlanKey {
  mid::layout::TensorType destination;
  std::vector<mid::layout::ShardExtent> extents;
  bool covers_padding = false;
  // In pair order.
  std::vector<PlanSource> sources;

  friend bool operator==(const PlanKey&, const PlanKey&) = default;
};

}  // namespace zur_codegen::low::expand::cache
