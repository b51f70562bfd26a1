/*
 * Hands a planned program's operations, outputs and values to the memory-profile writer, together
 * with a list of its input value ids, and passes on a failed write as a build error.
 */
#include "zur-codegen/package/local/memory_profile.hpp"

#include <vector>

#include "zur-codegen/estimate/memory_profile/write.hpp"

namespace zur_codegen::package::local {

std::expected<void, PackageBuildError> memory_profile(const graph::ComputeGraph& graph,
                                                      const mid::PipelineConfig& config,
                                                      const mid::baseline::Baseline& baseline, std::string_view scope) {
  std::vector<mid::MidValueId> inputs;
  inputs.reserve(baseline.program.inputs.size());
  // The writer is given bare value ids, so each input's id is taken out here, in program order.
  for (const mid::MidInput& input : baseline.program.inputs) inputs.push_back(input.value);
  auto written = estimate::memory_profile::write(scope, graph, config, inputs, baseline.program.operations,
                                                 baseline.program.outputs, baseline.program.values, {});
  if (!written) return std::unexpected(PackageBuildError(std::move(written.error())));
  return {};
}

}  // namespace zur_codegen::package::local
