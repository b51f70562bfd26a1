// Shards and view boxes for the panel mapping, micro-panel and ownership
// tests: a shard of any format with hand-written extents, and extents
// written as {start, logical end, physical end}.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/tests/low_expand_printers.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {
inline void PrintTo(const ShardExtent& extent, std::ostream* os) { *os << zur_common::debug_string(extent); }
}  // namespace zur_codegen::mid::layout

namespace panel_test {

using namespace storage_test;
namespace lg = zur_codegen::low::graph;

struct Range {
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;
};

// One extent per range, on axes 0, 1, ...
inline Extents extents(const std::vector<Range>& ranges) {
  Extents out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    out.push_back(ShardExtent{static_cast<std::uint16_t>(i), ranges[i].start, ranges[i].logical_end,
                              ranges[i].physical_end});
  }
  return out;
}

// A shard `index` of a tensor of `shape` in `format`, on `tile`.
inline lg::BlockValue shard(std::uint32_t index, TensorFormat tensor_format, std::vector<std::uint32_t> shape,
                            const std::vector<Range>& ranges, std::uint16_t tile = 0) {
  return lg::BlockValue{.tensor_type = TensorType{zur_codegen::graph::TensorShape(std::move(shape)), tensor_format},
                        .extents = extents(ranges),
                        .definition = lg::ShardDefinition{lg::ShardDefinition::Staging{}},
                        .id = lg::BlockValueId{index},
                        .tile = tile};
}

inline lg::ShardView view_of(std::uint32_t shard_index, const std::vector<Range>& ranges) {
  return lg::ShardView{lg::BlockValueId{shard_index}, extents(ranges)};
}

inline TensorFormat f16_matrix() { return format(f16(), block_major(16, 16)); }

}  // namespace panel_test
