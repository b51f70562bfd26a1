// Zeroes byte ranges of a shard through FillZero kernel runs on the shard's
// tile: one range, or the clears of a copy or conversion (the destination
// bytes no mapping writes), grouped so that nearby clears share one run.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"

namespace zur_codegen::low::expand::buffers {

// One FillZero run over [offset, offset + length) of the shard's full view
// (the aliased view for a shard without storage of its own), appended on the
// shard's tile. The errors of `kernel_run` and `append_kernel`.
std::expected<void, ExpansionError> append_zero_range(TileGraphBuilder& builder,
                                                      std::vector<graph::BlockOperation>& operations,
                                                      graph::BlockValueId shard, std::uint32_t offset,
                                                      std::uint32_t length, bool padding_only,
                                                      const graph::WorkProvenance& provenance);

// `clears` are ascending, non-overlapping (offset, length) ranges. Clears
// less than 529 bytes apart join one fill that also covers the gap between
// them. The fills are `padding_only` exactly when the clears are the shard's
// own padding ranges. Storage when the shard's padding cannot be computed;
// fills appended before a failing one stay.
std::expected<void, ExpansionError> append_copy_clears(TileGraphBuilder& builder,
                                                       std::vector<graph::BlockOperation>& operations,
                                                       graph::BlockValueId shard,
                                                       std::span<const std::pair<std::uint32_t, std::uint32_t>> clears,
                                                       const graph::WorkProvenance& provenance);

}  // namespace zur_codegen::low::expand::buffers
