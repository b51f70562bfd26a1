// Shard tables for the expansion tests: shards of any format and extents,
// views, copies expanded into the byte pairs they move, and the builder
// tables assembled into a tile graph for the invariant checker.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "low_graph_test_support.hpp"
#include "storage_test_support.hpp"
#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/tests/low_expand_printers.hpp"
#include "zur-common/debug.hpp"

namespace expand_test {

namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;
using BytePairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

layout::TensorType tensor_of(const layout::TensorFormat& format, const std::vector<layout::ShardExtent>& extents);

// Shard `index` on `tile` of a value of `format` whose shape ends where the
// extents' logical ends do.
lg::BlockValue shard(std::uint32_t index, std::uint16_t tile, const layout::TensorFormat& format,
                     std::vector<layout::ShardExtent> extents,
                     lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}});

lg::ShardView view_of(std::uint32_t shard, std::vector<layout::ShardExtent> extents);

// The (source byte, destination byte) pairs a copy moves, rows expanded.
template <class T>
void append_pairs(const zur_codegen::low::copy::CopyOperation<T>& copy, BytePairs& pairs) {
  using zur_codegen::low::copy::CopyPattern;
  std::uint64_t rows = 1, row = copy.bytes, source_stride = 0, destination_stride = 0;
  if (const auto* strided = std::get_if<CopyPattern::Strided>(&copy.pattern.value)) {
    rows = strided->rows;
    row = strided->row_bytes;
    source_stride = strided->source_stride;
    destination_stride = strided->destination_stride;
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t k = 0; k < row; ++k) {
      pairs.emplace_back(static_cast<std::uint32_t>(copy.source_offset + r * source_stride + k),
                         static_cast<std::uint32_t>(copy.destination_offset + r * destination_stride + k));
    }
  }
}

// The builder's tables as a graph with `operations` as its body.
lg::TileGraph graph_of(const zur_codegen::low::expand::TileGraphBuilder& builder,
                       std::vector<lg::BlockOperation> operations);

}  // namespace expand_test
