/*
 * Collects value precisions and GEMM multiply precisions from a tile graph into ordered maps keyed
 * by graph ids.
 */
#include "zur-codegen/package/package_precisions.hpp"

#include <variant>

namespace zur_codegen::package {

std::map<graph::ValueId, mid::layout::Precision> package_value_precisions(const low::graph::TileGraph& graph) {
  std::map<graph::ValueId, mid::layout::Precision> precisions;
  for (const mid::MidValue& value : graph.mid_values) {
    // try_emplace leaves an existing entry alone, so a later mid-level value with the same origin
    // cannot change the precision.
    precisions.try_emplace(value.origin, value.tensor_type.format.precision);
  }
  return precisions;
}

std::map<graph::OperationId, mid::layout::Precision> package_multiply_precisions(const low::graph::TileGraph& graph) {
  std::map<graph::OperationId, mid::layout::Precision> precisions;
  for (const low::graph::KernelRun& run : graph.kernel_runs) {
    if (run.metadata == nullptr) continue;
    const auto* gemm = std::get_if<mid::op::TileKernelSpec::Gemm>(&run.metadata->kernel.value);
    const auto& operation = run.metadata->provenance.operation;
    // Runs of other kernels, and GEMM runs whose provenance names no graph operation, have nothing
    // to record or no key.
    if (gemm == nullptr || !operation) continue;
    precisions.insert_or_assign(*operation, gemm->multiply);
  }
  return precisions;
}

}  // namespace zur_codegen::package
