/*
 * Fills a TileGraphBuilder by hand so that a test can run one expansion step on exactly the shards
 * it names. Shards enter through `add_buffer`; the helpers that belong to a value then record the
 * new id in `blocks`. `graph_with_mid_values` reads those lists back to type its mid-level values,
 * so the shards have to be added before the graph is made.
 */
#include "zur-codegen/tests/low_builder_test_support.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "low_expand_test_support.hpp"
#include "storage_test_support.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/mid/mid_value.hpp"

namespace builder_test {

// Sizing both lists up front lets value numbers 0 to `values` - 1 index them directly. The cache
// starts out empty and belongs to this builder until a test shares it.
TileGraphBuilder empty_builder(std::uint16_t tiles, std::size_t values) {
  TileGraphBuilder builder;
  builder.cache = std::make_shared<zur_codegen::low::expand::cache::ExpansionCache>();
  builder.tile_count = tiles;
  builder.storage_groups.resize(values);
  builder.blocks.resize(values);
  return builder;
}

layout::TensorType tensor(layout::Precision precision, layout::ElementOrder order,
                          std::vector<std::uint32_t> shape,
                          layout::MemoryClass memory) {
  layout::TensorFormat format = storage_test::format(precision, order);
  format.layout.memory_class = memory;
  return layout::TensorType{zur_codegen::graph::TensorShape(std::move(shape)), std::move(format)};
}

layout::TensorType f16_rows(std::vector<std::uint32_t> shape) {
  return tensor(storage_test::f16(), storage_test::row_major(), std::move(shape));
}

// The axis number is the position in the list, so axes cannot be skipped: {4, 8, 16} as the second
// entry becomes axis 1, start 4, logical end 8, physical end 16.
Extents extents(std::vector<std::array<std::uint32_t, 3>> axes) {
  Extents out;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    out.push_back({static_cast<std::uint16_t>(i), axes[i][0], axes[i][1], axes[i][2]});
  }
  return out;
}

Extents whole(const std::vector<std::uint32_t>& dims) {
  Extents out;
  for (std::size_t i = 0; i < dims.size(); ++i) out.push_back({static_cast<std::uint16_t>(i), 0, dims[i], dims[i]});
  return out;
}

// The push result is dereferenced at once, so the arguments must describe a shard that the builder
// accepts.
lg::BlockValueId add_buffer(TileGraphBuilder& builder, layout::TensorType type, Extents shard_extents,
                            std::uint16_t tile,
                            lg::ShardDefinition definition) {
  return *builder.push_shard(
      lg::BlockValue{std::move(type), std::move(shard_extents), std::move(definition), {}, tile});
}

lg::BlockValueId add_value_shard(TileGraphBuilder& builder, std::uint32_t value, layout::TensorType type,
                                 Extents shard_extents, std::uint16_t tile) {
  const lg::BlockValueId id = add_buffer(builder, std::move(type), std::move(shard_extents), tile,
                                         {lg::ShardDefinition::Value{MidValueId{value}}});
  // `at` throws for a value number beyond the count given to `empty_builder`. List order is
  // insertion order, and the first shard later supplies the value's type.
  builder.blocks.at(value).push_back(id);
  return id;
}

lg::BlockValueId add_unmaterialized(TileGraphBuilder& builder, std::uint32_t value, layout::TensorType type,
                                    Extents shard_extents, std::uint16_t tile, lg::ShardView target) {
  const lg::BlockValueId id =
      add_buffer(builder, std::move(type), std::move(shard_extents), tile, {lg::ShardDefinition::Unmaterialized{}});
  builder.blocks.at(value).push_back(id);
  // The alias is keyed by the new shard's id, so it can only be recorded after the push.
  builder.view_aliases.emplace(id, std::move(target));
  return id;
}

// The work is attributed to mid-level value 0 whatever the operation, so tests that care about
// that value must set it themselves.
lg::WorkProvenance provenance(std::uint32_t operation, lg::WorkReason reason) {
  return lg::WorkProvenance{zur_codegen::graph::OperationId{operation}, MidValueId{0}, reason};
}

std::string text(const ExpansionError& error) { return error.message(); }

std::pair<std::uint16_t, const lg::KernelRun*> kernel_at(const TileGraphBuilder& builder,
                                                         const std::vector<lg::BlockOperation>& operations,
                                                         std::size_t index) {
  // Throws if the operation at `index` is not a kernel. The returned pointer refers into the
  // builder, so it must not outlive it.
  const auto& kernel = std::get<lg::BlockOperation::Kernel>(operations.at(index).value);
  return {kernel.tile, &builder.kernel_runs.at(kernel.run)};
}

lg::TileGraph graph_with_mid_values(const TileGraphBuilder& builder, std::vector<lg::BlockOperation> operations,
                                    std::initializer_list<std::uint32_t> mid_values) {
  lg::TileGraph graph = expand_test::graph_of(builder, std::move(operations));
  for (const std::uint32_t value : mid_values) {
    zur_codegen::mid::MidValue mid_value;
    mid_value.id = MidValueId{value};
    // Takes the type of the value's first shard, so each listed value needs at least one; calling
    // `front` on an empty list is undefined.
    mid_value.tensor_type = builder.values[builder.blocks[value].front().index].tensor_type;
    mid_value.storage_group = MidValueId{value};
    graph.mid_values.push_back(std::move(mid_value));
  }
  return graph;
}

}  // namespace builder_test
