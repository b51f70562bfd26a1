// The matching waves as first written: per source tile an ordered map from
// destination to the ready transfers, from which every wave rebuilds and
// sorts its candidate lists. The wave tests run it beside the production
// order and require the same waves, so that the production bookkeeping may
// change for speed but never the waves it gives.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace map_matching_waves {

// None under the same conditions as the production waves.
std::optional<std::vector<std::vector<std::size_t>>> map_matching_waves(
    const zur_codegen::exchange::SchedulingProblem& problem, std::span<const std::size_t> greedy_order);

}  // namespace map_matching_waves
