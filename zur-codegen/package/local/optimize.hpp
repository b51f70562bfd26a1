// The local plan search: plans the graph with the planner's own choices,
// proves that incumbent by building its whole package, optionally tries a
// modelled tile mapping once, then improves it step by step. Each step
// proposes modified recipes, lowers them in parallel, ranks the survivors by
// their estimated cycles and builds them in that order until one beats the
// incumbent's measured cycles, in waves as wide as memory allows; the
// lowest-ranked winner is taken, so the result never depends on the thread
// count or the waves. Progress is kept in a checkpoint
// that can be saved after every step and resumed by a later build.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/built_application.hpp"
#include "zur-codegen/package/local/search_back_end.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/validation/scheduled_plan.hpp"

namespace zur_codegen::package::local {

struct SearchResult {
  validation::ScheduledPlan plan;
  BuiltApplication application;
  // The cycles package assembly estimated for the winner, the figure the
  // search compared.
  std::uint64_t estimated_cycles = 0;
};

// `tile_mapping` is the caller's; it is part of the checkpoint's context.
std::expected<SearchResult, PackageBuildError> optimize(const graph::ComputeGraph& graph,
                                                        const mid::PipelineConfig& config,
                                                        const std::optional<std::vector<std::uint16_t>>& tile_mapping,
                                                        const SearchBackEnd& back_end);

}  // namespace zur_codegen::package::local
