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
TileGraphBuilder empty_builder(std::uint16_t tiles, std::size_t values = 4);

layout::TensorType tensor(layout::Precision precision, layout::ElementOrder order,
                          std::vector<std::uint32_t> shape,
                          layout::MemoryClass memory = layout::MemoryClass::Zur21Standard);

layout::TensorType f16_rows(std::vector<std::uint32_t> shape);

// Extents from (start, logical end, physical end) per axis.
Extents extents(std::vector<std::array<std::uint32_t, 3>> axes);

// Extents [0, n) on every axis, no padding.
Extents whole(const std::vector<std::uint32_t>& dims);

// A shard belonging to no value.
lg::BlockValueId add_buffer(TileGraphBuilder& builder, layout::TensorType type, Extents shard_extents,
                            std::uint16_t tile,
                            lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}});

// A shard of `value`, appended to the value's shards.
lg::BlockValueId add_value_shard(TileGraphBuilder& builder, std::uint32_t value, layout::TensorType type,
                                 Extents shard_extents, std::uint16_t tile);

// A shard with no storage of its own, seen as `target`.
lg::BlockValueId add_unmaterialized(TileGraphBuilder& builder, std::uint32_t value, layout::TensorType type,
                                    Extents shard_extents, std::uint16_t tile, lg::ShardView target);

lg::WorkProvenance provenance(std::uint32_t operation, lg::WorkReason reason = lg::WorkReason::OperatorKernel);

std::string text(const ExpansionError& error);

// The run a `Kernel` operation names, and the tile it runs on.
std::pair<std::uint16_t, const lg::KernelRun*> kernel_at(const TileGraphBuilder& builder,
                                                         const std::vector<lg::BlockOperation>& operations,
                                                         std::size_t index);

// The builder's values, exchange phases, kernel runs and copies as a tile
// graph whose body is `operations`, with one mid-level value (its own storage
// group, typed as its first block) for each of `mid_values`.
lg::TileGraph graph_with_mid_values(const TileGraphBuilder& builder, std::vector<lg::BlockOperation> operations,
                                    std::initializer_list<std::uint32_t> mid_values);

}  // namespace builder_test
