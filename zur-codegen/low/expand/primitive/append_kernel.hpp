// Puts a kernel run into a region on one tile. A batched GEMM (one whose
// output has leading batch axes and is not in a matrix-unit left or output
// order) becomes one run per matrix, since the GEMM kernel multiplies a
// single matrix pair per call.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::low::expand::primitive {

// Appends the run (or its per-matrix runs, in batch order, each carrying an
// equal share of the run's FLOPs) to the builder's runs and a `Kernel`
// operation on `tile` for each to `operations`. The split's
// InvalidOperatorPlan leaves both untouched; IdOverflow when a run index
// would not fit 32 bits keeps the runs appended before it.
std::expected<void, ExpansionError> append_kernel(TileGraphBuilder& builder,
                                                  std::vector<graph::BlockOperation>& operations, std::uint16_t tile,
                                                  graph::KernelRun run);

}  // namespace zur_codegen::low::expand::primitive
