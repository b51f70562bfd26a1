// A one-dimensional F16 scratch buffer on one tile: the partial sums a
// reduction stages or receives. It belongs to no value: its type is a
// row-major vector on a single tile of standard memory, without padding.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_definition.hpp"

namespace zur_codegen::low::expand::buffers {

// `definition` carries no payload (Staging, ExchangeStaging). IdOverflow when
// the shard table is full.
std::expected<graph::BlockValueId, ExpansionError> push_packed_buffer(TileGraphBuilder& builder, std::uint16_t tile,
                                                                      std::uint32_t elements,
                                                                      graph::ShardDefinition definition);

}  // namespace zur_codegen::low::expand::buffers
