// Carries the precisions of calibrated weights to the GEMMs that multiply by
// them, through repeat bodies: a body argument fed by a calibrated value (or
// by a sequence of per-iteration weights that all share one precision) takes
// that precision, so that one planned body serves every iteration.
#pragma once

#include <expected>
#include <map>
#include <span>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-common/error.hpp"

namespace quorvel::reference_fixture {

using CalibratedValues = std::map<zur_codegen::graph::ValueId, zur_codegen::mid::layout::Precision>;

// Sets `gemm_precisions`[op] of every GEMM among `operations` (and inside
// their repeat bodies) to the precision of its right operand, adding body
// arguments to `calibrated` on the way. Errors: "GEMM {} has no calibrated
// weight" (the operation id), "calibrated scales vary within a repeated
// parameter sequence".
std::expected<void, zur_common::Error> visit_calibration(
    const zur_codegen::graph::ComputeGraph& graph, std::span<const zur_codegen::graph::Operation> operations,
    CalibratedValues& calibrated,
    std::map<zur_codegen::graph::OperationId, zur_codegen::mid::layout::Precision>& gemm_precisions);

}  // namespace quorvel::reference_fixture
