// Turns a GEMM product primitive on one tile into its grid of kernel calls:
// one call per output column group and inner block, the calls of a group
// after the first block accumulating into the group's output. Each call
// carries its FLOP estimate: the useful part of the product (within the
// valid bounds and logical extents) and the issued part (padding included).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"
#include "zur-codegen/mid/primitive.hpp"

namespace zur_codegen::low::expand::gemm {

// `views` are the left and the right operand; `kernel` is the GEMM whose
// `inner_block` and `output_columns` bound each call. Column groups are
// `output_columns` wide, or the output order's GEMM row group when narrower.
// Layout (AxisOutOfRange) for a product axis outside its view;
// InvalidOperatorPlan for another operand count or kernel, an operand or
// output of fewer than two axes, rows, columns or inner lengths that do not
// match, or a zero block size. Calls appended before a failure stay.
std::expected<void, ExpansionError> product_calls(TileGraphBuilder& builder, const graph::WorkProvenance& provenance,
                                                  std::uint16_t tile, const mid::op::TileKernelSpec& kernel,
                                                  std::span<const graph::ShardView> views, graph::BlockValueId output,
                                                  const mid::primitive::ProductAxes& axes,
                                                  std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::gemm
