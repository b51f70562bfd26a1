// The choice among an operation's candidate plans: every trial (a candidate,
// and under the capacity baseline the same candidate casting narrowing
// operands early) is priced into a cost key, and the smallest key wins, the
// earlier trial on a tie. Implementation pricing reads only shared, constant
// state, so its trials are priced at once on the pool and chosen among in
// trial order; the choice is the one a sequential scan makes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/mid/baseline/builder.hpp"
#include "zur-codegen/mid/baseline/cost_key.hpp"
#include "zur-codegen/mid/baseline/trial_keys.hpp"
#include "zur-codegen/mid/candidates/batch_split_gemm.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/resolved/resolution_memo.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::mid::baseline {

// One priced trial: the candidate's index, and whether it casts narrowing operands early.
struct Trial {
  std::size_t candidate = 0;
  bool early = false;
};

// The position of the smallest key, the first of equal ones; nothing when no trial has a key.
std::optional<std::size_t> smallest_key(std::span<const std::optional<CostKey>> keys);

// The trial with the smallest key among `candidates`; nothing when none can be priced.
template <estimate::cycles::CostModel M>
std::optional<Trial> cheapest_trial(const Builder<M>& builder, const OperationFacts& facts,
                                    const std::vector<op::OperatorPlan>& candidates, bool always_early) {
  std::vector<Trial> trials;
  resolved::ResolutionMemo memo;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    // Kept as alternatives, as the search has always seen them, but never
    // the baseline's choice: expansion refuses them.
    if (candidates::copies_stacked_matrices(candidates[c], facts.types, facts.output_shape, memo)) continue;
    trials.push_back(Trial{.candidate = c, .early = false});
    if (builder.config.capacity_baseline && changes_precision(candidates[c], facts.types)) {
      trials.push_back(Trial{.candidate = c, .early = true});
    }
  }
  const auto key = [&](const Trial& trial) {
    const bool early = trial.early || always_early;
    // Lean selection counts the conversions that implementation pricing makes.
    return builder.config.capacity_baseline && !builder.exchange_lean
               ? capacity_trial_key(builder, facts, candidates[trial.candidate], early)
               : implementation_trial_key(builder, facts, candidates[trial.candidate], early);
  };
  std::vector<std::optional<CostKey>> keys;
  if (builder.config.capacity_baseline && !builder.exchange_lean) {
    // A trial application logs the plan it costs: one after the other, in trial order.
    keys.reserve(trials.size());
    for (const Trial& trial : trials) keys.push_back(key(trial));
  } else {
    keys = zur_common::parallel_map(trials.size(), [&](std::size_t t) { return key(trials[t]); });
  }
  const auto best = smallest_key(keys);
  if (!best) return std::nullopt;
  return trials[*best];
}

}  // namespace zur_codegen::mid::baseline
