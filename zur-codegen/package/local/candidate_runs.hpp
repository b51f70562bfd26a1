// How the plan search's candidates are built: a step's ordered candidates in
// waves that the memory the process may still take bounds, each wave's
// lowest candidate leading on the calling thread and the others following on
// idle cores, asked to stop once a lower one wins; and a step's first
// candidate evaluated ahead of its step. The search sees only the first
// winner in its order, exactly as one ordered scan finds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/local/search_back_end.hpp"
#include "zur-codegen/package/local/speculative.hpp"
#include "zur-codegen/package/local/validated_candidate.hpp"
#include "zur-common/decisive_bound.hpp"
#include "zur-common/follower_lane.hpp"
#include "zur-common/process_memory.hpp"

namespace zur_codegen::package::local {

using CostModel = estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>;

// What the search's candidates are lowered and built with, unchanged while
// work runs beside the search (a change makes a new one); shared with that
// work, which may outlive the step that started it. The graph and the back
// end are the caller's, who outlives the search.
struct SearchInputs {
  const graph::ComputeGraph* graph;
  const SearchBackEnd* back_end;
  mid::PipelineConfig working;
  std::shared_ptr<CostModel> cost_model;
  std::shared_ptr<low::expand::cache::ExpansionCache> expansion_cache;
};

// What the candidates of one step are built with and measured against,
// fixed when the step starts.
struct Trial {
  std::shared_ptr<const SearchInputs> inputs;
  std::shared_ptr<const std::vector<mid::baseline::Baseline>> candidates;
  std::optional<std::vector<std::uint16_t>> mapping;
  exchange::reuse::ExchangeScheduleCache recipes;
  std::uint64_t cycles;
  std::uint64_t attempts;
};

// A candidate that beat the incumbent, with the schedule recipes its build left.
struct Winner {
  ValidatedCandidate built;
  exchange::reuse::ExchangeScheduleCache recipes;
};

// Candidate `index` of `trial` built on a private copy of its schedule
// recipes: a winner only when strictly faster than the trial's cycles. A
// non-winner's recipes are dropped, whatever its reason, so the back end may
// stop one that provably cannot be faster, or whose step `stop` says was
// decided, without changing the search's course.
std::optional<Winner> evaluate(const Trial& trial, std::size_t index, std::stop_token stop = {});

// A validation worked out ahead, beside the caller, from the schedule
// recipes held when it started; every recipe lookup is journaled, so that
// its owner can tell whether the recipes it holds by then lead to the same
// schedules.
template <class T>
struct ValidatedAhead {
  exchange::reuse::RecipeMap start;
  std::shared_ptr<exchange::reuse::SelectionJournal> journal;
  Speculative<T> outcome;

  // The recipes such a validation starts from: a copy of `recipes` that
  // journals into this one, whose start it records.
  exchange::reuse::ExchangeScheduleCache journaled(const exchange::reuse::ExchangeScheduleCache& recipes) {
    start = recipes.recipes();
    journal = std::make_shared<exchange::reuse::SelectionJournal>();
    exchange::reuse::ExchangeScheduleCache copy(recipes.stream_words(), start);
    copy.keep_journal(journal);
    return copy;
  }
};

// Candidate 0 of a trial evaluated ahead of its step.
using EvaluatedAhead = ValidatedAhead<std::optional<Winner>>;

// Starts evaluating candidate 0 of `trial` beside the caller.
EvaluatedAhead evaluate_ahead(Trial trial);

// The outcome of `ahead` when the recipes `now` lead it to the schedules it
// found, a winner then holding the recipes it would have left from `now`;
// none when it must be evaluated again.
std::optional<std::optional<Winner>> take_outcome(EvaluatedAhead& ahead, const exchange::reuse::RecipeMap& now);

// The recipes a validation that started from `start` and ended with
// `finished` leaves when it starts from `now` instead.
exchange::reuse::ExchangeScheduleCache rebased_recipes(const exchange::reuse::ExchangeScheduleCache& finished,
                                                       const exchange::reuse::RecipeMap& start,
                                                       const exchange::reuse::RecipeMap& now);

class CandidateRuns {
 public:
  // Counts the resident growth from `before` to `after` as that of `builds`
  // candidate builds: the largest such growth sizes the waves after it.
  void note_growth(const zur_common::ProcessMemory& before, const zur_common::ProcessMemory& after,
                   std::size_t builds = 1);

  // Whether the memory left holds a second candidate build beside one.
  bool room_for_two() const;

  // The first candidate of `trial` in order that beats its cycles, or none.
  // `first`, when given, is candidate 0's outcome, already known.
  std::optional<zur_common::Found<Winner>> first_winner(std::shared_ptr<const Trial> trial,
                                                        std::optional<std::optional<Winner>> first);

  // Waits for every follower still running (each asked to stop once its
  // wave was decided); rethrows what one threw.
  void join();

 private:
  // The largest resident growth one candidate build took at its peak, of all
  // measured; none before the first measurement.
  std::optional<std::uint64_t> growth_;
  zur_common::FollowerLane lane_;
};

}  // namespace zur_codegen::package::local
