// What converting one tensor from one layout to another moves: the per-tile
// exchange loads of the pieces that cross tiles, and the largest amounts a
// destination shard is assembled from, locally and in total. Tiles holding the
// same shard are grouped first, so the work follows the distinct shards; a
// destination group meets only the source groups its ranges overlap, found
// through an index of their per-axis ranges, so the work follows the pieces;
// and a piece that several tiles need from one source is sent once, by the
// lowest tile of that source group.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zur-codegen/estimate/cycles/exchange_endpoint_traffic.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/precision.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::cycles {

struct ConversionTraffic {
  // The pieces that cross tiles.
  ExchangeEndpointTraffic endpoints;
  // Over all destination shards: the most bytes one is assembled from, local and remote.
  std::uint64_t maximum_destination_bytes = 0;
  // Over all destination tiles: the most bytes one already holds in its source shard.
  std::uint64_t maximum_local_bytes = 0;
  std::uint64_t maximum_destination_pieces = 0;
  std::uint64_t maximum_local_pieces = 0;

  friend bool operator==(const ConversionTraffic&, const ConversionTraffic&) = default;
};

// None when either layout yields no shard extents for the shape.
std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                    const zur_codegen::mid::layout::Precision& precision,
                                                    const zur_codegen::mid::layout::Layout& from, const zur_codegen::mid::layout::Layout& to);

// The same over explicit shard lists, one entry per tile and shard (a tile
// may hold several, and shards may overlap); only the logical ranges count.
// Every entry of both lists names the same number of axes.
ConversionTraffic conversion_traffic(std::span<const zur_codegen::mid::resolved::TileExtents> from,
                                     std::span<const zur_codegen::mid::resolved::TileExtents> to,
                                     std::uint64_t element_size);

void write_debug(zur_common::DebugWriter& w, const ConversionTraffic& traffic);

}  // namespace zur_codegen::estimate::cycles
