/*
 * Adds a one-dimensional, row-major F16 buffer to a tile through the graph builder, and returns
 * the new block's id or the builder's error. One shard holds the whole tensor.
 */
#include "zur-codegen/low/expand/buffers/push_packed_buffer.hpp"

#include <utility>
#include <variant>

#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::buffers {

std::expected<graph::BlockValueId, ExpansionError> push_packed_buffer(TileGraphBuilder& builder, std::uint16_t tile,
                                                                      std::uint32_t elements,
                                                                      graph::ShardDefinition definition) {
  namespace layout = mid::layout;
  // Must run before the return statement, which moves `definition` away.
  ZUR_ASSERT((std::holds_alternative<graph::ShardDefinition::Staging>(definition.value) ||
              std::holds_alternative<graph::ShardDefinition::ExchangeStaging>(definition.value) ||
              std::holds_alternative<graph::ShardDefinition::Unmaterialized>(definition.value)),
             "a packed buffer's definition names no other shard or value");
  // The shape and the extent below both come from `elements` and have to agree.
  const layout::TensorType type{
      zur_codegen::graph::TensorShape{elements},
      layout::TensorFormat{layout::Precision{layout::Precision::F16{}},
                           layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                          layout::TensorTiling{1, 1, {}}, layout::MemoryClass::Zur21Standard}}};
  // Logical and physical end are equal, so there is no padding: 100 elements take 200 bytes.
  return builder.push_shard(
      graph::BlockValue{type, {layout::ShardExtent{0, 0, elements, elements}}, std::move(definition), {}, tile});
}

}  // namespace zur_codegen::low::expand::buffers
