/*
 * Joins three sources into one description: the tile graph gives the value's type and shards, the
 * placement gives tile memory addresses, and the topology gives physical tiles. The value's own
 * record is read first, then its blocks are walked in order and completed with both lookups. The
 * first materialised shard without an address or a physical tile ends the call with an error, and
 * the shards gathered so far are dropped.
 */
#include "zur-codegen/package/diagnostic_tensor.hpp"

#include <algorithm>
#include <variant>

#include "zur-exchange/exchange_error.hpp"

namespace zur_codegen::package {

std::expected<DiagnosticTensor, PackageBuildError> diagnostic_tensor(const low::LowProgram& program,
                                                                     const place::Placement& placement,
                                                                     const zur_exchange::Topology& topology,
                                                                     mid::MidValueId value,
                                                                     std::optional<std::string> name) {
  ZUR_ASSERT(program.graph != nullptr, "a low program holds its tile graph");
  const low::graph::TileGraph& graph = *program.graph;
  // Guards the indexing below: with 4 mid-level values, index 3 passes and index 4 is refused.
  if (value.index >= graph.mid_values.size()) {
    return std::unexpected(PackageBuildError::invalid("diagnostic mid-level value is missing"));
  }
  const mid::MidValue& mid_value = graph.mid_values[value.index];
  DiagnosticTensor tensor{.shape = mid_value.tensor_type.shape.dims,
                          .shards = {},
                          .name = std::move(name),
                          .value = mid_value.origin,
                          .precision = mid_value.tensor_type.format.precision};

  const auto blocks = std::ranges::find(graph.value_blocks, value, &low::graph::ValueBlocks::value);
  // A value without a blocks record is no error: its shape and precision go back with an empty
  // shard list.
  if (blocks == graph.value_blocks.end()) return tensor;
  for (const low::graph::BlockValueId id : blocks->blocks) {
    if (id.index >= graph.values.size()) continue;
    const low::graph::BlockValue& shard = graph.values[id.index];
    // Tested before the address lookup because such a block needs no placement; the other way
    // round, one without an address would fail the whole call.
    if (std::holds_alternative<low::graph::ShardDefinition::Unmaterialized>(shard.definition.value)) continue;
    const auto address = placement.addresses.find(id);
    if (address == placement.addresses.end()) {
      return std::unexpected(PackageBuildError::invalid("diagnostic shard placement is missing"));
    }
    const std::optional<std::uint16_t> physical = topology.physical(shard.tile);
    if (!physical) return std::unexpected(PackageBuildError(zur_exchange::ExchangeError::tile(shard.tile)));
    tensor.shards.push_back(DiagnosticShard{.tensor_type = shard.tensor_type,
                                            .extents = shard.extents,
                                            .definition = shard.definition,
                                            .id = shard.id,
                                            .tile = shard.tile,
                                            .address = address->second,
                                            .physical_tile = *physical});
  }
  return tensor;
}

}  // namespace zur_codegen::package
