// Cuts a batched GEMM run into one run per matrix: every leading (batch) axis
// of the output is walked coordinate by coordinate, and each copy of the run
// has its output and operands narrowed to one coordinate per batch axis.
// Operands match batch indices from the trailing end, so an operand with
// fewer batch axes, or a batch extent of width 1, broadcasts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::low::expand::gemm {

// Fills `indices[depth..batch_axes)` with every batch coordinate in turn,
// first axis slowest, and appends one narrowed copy of `run` per coordinate
// to `out` (same shared description, same FLOPs). InvalidOperatorPlan for a
// padded batch axis, for a view with more batch axes than `batch_axes`, or
// for a batch index outside a view's extent; runs appended before the
// failure stay in `out`.
std::expected<void, ExpansionError> split_gemm_matrices(const graph::KernelRun& run, std::size_t depth,
                                                        std::vector<std::uint32_t>& indices, std::size_t batch_axes,
                                                        std::vector<graph::KernelRun>& out);

}  // namespace zur_codegen::low::expand::gemm
