// A bare expansion builder for the tests of single expansion steps: shards
// are pushed by hand, as shards of a mid-level value or as free buffers, so a
// test states exactly the types, extents, tiles and aliases it needs.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "low_expand_test_support.hpp"
#include "storage_test_support.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/tests/low_expand_printers.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {
inline void PrintTo(const ShardView& view, std::ostream* os) { *os << zur_common::debug_string(view); }
}  // namespace zur_codegen::low::graph

namespace builder_test {

namespace layout = zur_codegen::mid::layout;
namespace lg = zur_codegen::low::graph;
using zur_codegen::low::expand::ExpansionError;
using zur_codegen::low::expand::TileGraphBuilder;
using zur_codegen::mid::MidValueId;
using Extents = std::vector<layout::ShardExtent>;

// A builder over `tiles` tiles with room for `values` mid-level values and no shards.
inline TileGraphBuilder empty_builder(std::uint16_t tiles, std::size_t values = 4) {
  TileGraphBuilder builder;
  builder.cache = std::make_shared<zur_codegen::low::expand::cache::ExpansionCache>();
  builder.tile_count = tiles;
  builder.storage_groups.resize(values);
  builder.blocks.resize(values);
  return builder;
}

inline layout::TensorType tensor(layout::Precision precision, layout::ElementOrder order,
                                 std::vector<std::uint32_t> shape,
                                 layout::MemoryClass memory = layout::MemoryClass::Zur21Standard) {
  layout::TensorFormat format = storage_test::format(precision, order);
  format.layout.memory_class = memory;
  return layout::TensorType{zur_codegen::graph::TensorShape(std::move(shape)), std::move(format)};
}

inline layout::TensorType f16_rows(std::vector<std::uint32_t> shape) {
  return tensor(storage_test::f16(), storage_test::row_major(), std::move(shape));
}

// Extents from (start, logical end, physical end) per axis.
inline Extents extents(std::vector<std::array<std::uint32_t, 3>> axes) {
  Extents out;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    out.push_back({static_cast<std::uint16_t>(i), axes[i][0], axes[i][1], axes[i][2]});
  }
  return out;
}

// Extents [0, n) on every axis, no padding.
inline Extents whole(const std::vector<std::uint32_t>& dims) {
  Extents out;
  for (std::size_t i = 0; i < dims.size(); ++i) out.push_back({static_cast<std::uint16_t>(i), 0, dims[i], dims[i]});
  return out;
}

// A shard belonging to no value.
inline lg::BlockValueId add_buffer(TileGraphBuilder& builder, layout::TensorType type, Extents shard_extents,
                                   std::uint16_t tile,
                                   lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}}) {
  return *builder.push_shard(
      lg::BlockValue{std::move(type), std::move(shard_extents), std::move(definition), {}, tile});
}

// A shard of `value`, appended to the value's shards.
inline lg::BlockValueId add_value_shard(TileGraphBuilder& builder, std::uint32_t value, layout::TensorType type,
                                        Extents shard_extents, std::uint16_t tile) {
  const lg::BlockValueId id = add_buffer(builder, std::move(type), std::move(shard_extents), tile,
                                         {lg::ShardDefinition::Value{MidValueId{value}}});
  builder.blocks.at(value).push_back(id);
  return id;
}

// A shard with no storage of its own, seen as `target`.
inline lg::BlockValueId add_unmaterialized(TileGraphBuilder& builder, std::uint32_t value, layout::TensorType type,
                                           Extents shard_extents, std::uint16_t tile, lg::ShardView target) {
  const lg::BlockValueId id =
      add_buffer(builder, std::move(type), std::move(shard_extents), tile, {lg::ShardDefinition::Unmaterialized{}});
  builder.blocks.at(value).push_back(id);
  builder.view_aliases.emplace(id, std::move(target));
  return id;
}

inline lg::WorkProvenance provenance(std::uint32_t operation, lg::WorkReason reason = lg::WorkReason::OperatorKernel) {
  return lg::WorkProvenance{zur_codegen::graph::OperationId{operation}, MidValueId{0}, reason};
}

inline std::string text(const ExpansionError& error) { return error.message(); }

// The run a `Kernel` operation names, and the tile it runs on.
inline std::pair<std::uint16_t, const lg::KernelRun*> kernel_at(const TileGraphBuilder& builder,
                                                                const std::vector<lg::BlockOperation>& operations,
                                                                std::size_t index) {
  const auto& kernel = std::get<lg::BlockOperation::Kernel>(operations.at(index).value);
  return {kernel.tile, &builder.kernel_runs.at(kernel.run)};
}

// The builder's values, exchange phases, kernel runs and copies as a tile
// graph whose body is `operations`, with one mid-level value (its own storage
// group, typed as its first block) for each of `mid_values`.
inline lg::TileGraph graph_with_mid_values(const TileGraphBuilder& builder, std::vector<lg::BlockOperation> operations,
                                           std::initializer_list<std::uint32_t> mid_values) {
  lg::TileGraph graph = expand_test::graph_of(builder, std::move(operations));
  for (const std::uint32_t value : mid_values) {
    zur_codegen::mid::MidValue mid_value;
    mid_value.id = MidValueId{value};
    mid_value.tensor_type = builder.values[builder.blocks[value].front().index].tensor_type;
    mid_value.storage_group = MidValueId{value};
    graph.mid_values.push_back(std::move(mid_value));
  }
  return graph;
}

}  // namespace builder_test
