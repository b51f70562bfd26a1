/*
 * Turns short extent lists into the shards, views and graphs the expansion tests work on. A
 * shard's tensor type is derived from the extents passed in, and graph_of copies a builder's
 * tables into a graph of its own, so the builder can go on being used afterwards.
 */
#include "zur-codegen/tests/low_expand_test_support.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace expand_test {

layout::TensorType tensor_of(const layout::TensorFormat& format, const std::vector<layout::ShardExtent>& extents) {
  std::vector<std::uint32_t> dims;
  // The shape takes logical ends, so padding stays out of it and a nonzero start counts: {0, 0,
  // 15, 16} gives 15 for its axis.
  for (const layout::ShardExtent& e : extents) dims.push_back(e.logical_end);
  return layout::TensorType{zur_codegen::graph::TensorShape(std::move(dims)), format};
}

lg::BlockValue shard(std::uint32_t index, std::uint16_t tile, const layout::TensorFormat& format,
                     std::vector<layout::ShardExtent> extents,
                     lg::ShardDefinition definition) {
  layout::TensorType type = tensor_of(format, extents);
  return lg::BlockValue{std::move(type), std::move(extents), std::move(definition), lg::BlockValueId{index}, tile};
}

lg::ShardView view_of(std::uint32_t shard, std::vector<layout::ShardExtent> extents) {
  return lg::ShardView{lg::BlockValueId{shard}, std::move(extents)};
}

lg::TileGraph graph_of(const zur_codegen::low::expand::TileGraphBuilder& builder,
                       std::vector<lg::BlockOperation> operations) {
  lg::TileGraph graph;
  graph.tile_count = builder.tile_count;
  graph.values = builder.values;
  graph.exchange_phases = builder.exchange_phases;
  graph.kernel_runs = builder.kernel_runs;
  graph.copies = builder.copies;
  graph.body.operations = std::move(operations);
  return graph;
}

}  // namespace expand_test
