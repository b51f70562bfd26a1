// A search step's candidates: the incumbent's proposals, lowered, kept when
// new and promising to be faster, in ascending estimate. They depend only on
// the incumbent, what was visited and the search's inputs, which lets a step
// lower them ahead, beside the work that decides the incumbent.
#pragma once

#include <map>
#include <stop_token>
#include <vector>

#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/local/candidate_runs.hpp"
#include "zur-common/speculative.hpp"

namespace zur_codegen::package::local {

// `winner` with the alternatives of `incumbent` (the incumbent's plan
// alternatives) it lacks: the incumbent a search step that `winner` wins
// hands to the next.
mid::baseline::Baseline next_incumbent(
    mid::baseline::Baseline winner,
    const std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>>& incumbent);

// The lowered candidates of a step from `incumbent` that are new (not in
// `visited`) and promise to be faster (a lower estimate), in ascending
// estimate, proposal order among equals. Once `stop` is requested, the
// proposals not yet begun are left out: such a result is only dropped.
std::vector<mid::baseline::Baseline> lowered_candidates(const SearchInputs& inputs,
                                                        const mid::baseline::Baseline& incumbent,
                                                        const std::vector<mid::baseline::Recipe>& visited,
                                                        std::stop_token stop = {});

// A step's candidates lowered beside the caller's work.
using LoweredAhead = zur_common::Speculative<std::vector<mid::baseline::Baseline>>;

// Lowers the candidates of the step that would start from `incumbent`, with
// `visited` charged, beside the caller's work; nothing unless `wanted`.
LoweredAhead lower_ahead(std::shared_ptr<const SearchInputs> inputs, bool wanted, mid::baseline::Baseline incumbent,
                         std::vector<mid::baseline::Recipe> visited);

}  // namespace zur_codegen::package::local
