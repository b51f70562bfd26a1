// The plain baseline: a graph lowered under the empty recipe, keeping only
// the program (for callers that do not search over recipes).
#pragma once

#include <expected>

#include "zur-codegen/mid/baseline/lower.hpp"

namespace zur_codegen::mid {

template <estimate::cycles::CostModel M>
std::expected<MidProgram, LoweringError> lower_baseline(const graph::ComputeGraph& graph, const PipelineConfig& config,
                                                        const M& cost_model) {
  auto lowered = baseline::lower(graph, config, cost_model, baseline::Recipe{});
  if (!lowered) return std::unexpected(lowered.error());
  return std::move(lowered->program);
}

}  // namespace zur_codegen::mid
