// The storage one shard takes when it is laid out with others at a common
// stride (the blocks of an iterated repeat input): its bytes, padding
// included, plus extra bytes, rounded up to the alignment.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::low::expand::buffers {

// An alignment of 0 counts as 1. IdOverflow when the stride does not fit 32 bits.
std::expected<std::uint32_t, ExpansionError> shard_stride(const TileGraphBuilder& builder, graph::BlockValueId shard,
                                                          std::uint32_t alignment, std::uint32_t extra_bytes);

}  // namespace zur_codegen::low::expand::buffers
