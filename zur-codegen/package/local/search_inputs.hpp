// What the plan search lowers and builds its candidates with, unchanged while
// work runs beside the search (a change makes a new one).
#pragma once

#include <memory>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/local/search_back_end.hpp"

namespace zur_codegen::package::local {

using CostModel = estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>;

// Shared with the work run beside the search, which may outlive the step
// that started it. The graph and the back end are the caller's, who outlives
// the search.
struct SearchInputs {
  const graph::ComputeGraph* graph;
  const SearchBackEnd* back_end;
  mid::PipelineConfig working;
  std::shared_ptr<CostModel> cost_model;
  std::shared_ptr<low::expand::cache::ExpansionCache> expansion_cache;
};

// `inputs` working with `unpinned`, its graph inputs pinned to the formats
// of `program`'s inputs: the incumbent's program decides them once it is
// lowered, and every candidate after it takes them as given.
std::shared_ptr<const SearchInputs> with_pinned_input_formats(const SearchInputs& inputs,
                                                              const mid::PipelineConfig& unpinned,
                                                              const mid::MidProgram& program);

}  // namespace zur_codegen::package::local
