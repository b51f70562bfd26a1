// Names one side of a logical exchange for the traffic groups of a captured
// snapshot: the shard's tensor shape and format, its own physical extent
// lengths and those of the view taken of it. Views that read alike under
// this name fall into one traffic group.
#pragma once

#include <span>
#include <string>

#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_codegen::exchange {

// "TensorShape([1, 64]) TensorFormat { ... }; shard=[1, 64]; view=[1, 16]":
// each extent length is physical end minus start, padding included.
std::string traffic_endpoint_label(const low::graph::BlockValue& value,
                                   std::span<const mid::layout::ShardExtent> extents);

}  // namespace zur_codegen::exchange
