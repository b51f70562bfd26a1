// Writes the planner memory profile of a candidate's planned program under a
// scope name ("baseline", "local-{attempts}-candidate-{index}") before the
// candidate is built; nothing without a memory-profile directory.
#pragma once

#include <expected>
#include <string_view>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::local {

std::expected<void, PackageBuildError> memory_profile(const graph::ComputeGraph& graph,
                                                      const mid::PipelineConfig& config,
                                                      const mid::baseline::Baseline& baseline, std::string_view scope);

}  // namespace zur_codegen::package::local
