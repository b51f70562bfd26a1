// How the plan search's candidates are built: a step's ordered candidates in
// waves that the memory the process may still take bounds, each wave's
// lowest candidate leading on the calling thread and the others following on
// idle cores, asked to stop once a lower one wins; and a step's first
// candidate evaluated ahead of its step. The search sees only the first
// winner in its order, exactly as one ordered scan finds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/reuse/journaled_take.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/local/search_inputs.hpp"
#include "zur-codegen/package/local/validated_candidate.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-common/decisive_bound.hpp"
#include "zur-common/follower_lane.hpp"
#include "zur-common/process_memory.hpp"
#include "zur-common/speculative.hpp"

namespace zur_codegen::package::local {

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

// What building one candidate decided: a winner, none when it lost, or the
// machine's failure (`is_machine_failure`), which ends the search as it would
// end a build of the incumbent.
using Evaluation = std::expected<std::optional<Winner>, PackageBuildError>;

// Candidate `index` of `trial` built on a private copy of its schedule
// recipes: a winner only when strictly faster than the trial's cycles. A
// non-winner's recipes are dropped, whatever its reason, so the back end may
// stop one that provably cannot be faster, or whose step `stop` says was
// decided, without changing the search's course. A failure of the candidate
// itself makes it lose; a failure of the machine is the evaluation's error.
Evaluation evaluate(const Trial& trial, std::size_t index, std::stop_token stop = {});

// A validation worked out ahead, beside the caller, from the schedule
// recipes held when it started; every recipe lookup is journaled, so that
// its owner can tell whether the recipes it holds by then lead to the same
// schedules (`exchange::reuse::take_journaled`).
template <class T>
struct ValidatedAhead {
  exchange::reuse::JournaledStart from;
  zur_common::Speculative<T> outcome;
};

// Candidate 0 of a trial evaluated ahead of its step.
using EvaluatedAhead = ValidatedAhead<Evaluation>;

// Starts evaluating candidate 0 of `trial` beside the caller.
EvaluatedAhead evaluate_ahead(Trial trial);

// The outcome of `ahead` when the recipes `now` lead it to the schedules it
// found, a winner then holding the recipes it would have left from `now`;
// none when it must be evaluated again or nothing was started.
std::optional<Evaluation> take_outcome(EvaluatedAhead& ahead, const exchange::reuse::RecipeMap& now);

class CandidateRuns {
 public:
  // Counts the resident growth from `before` to `after` as that of `builds`
  // candidate builds: the largest such growth sizes the waves after it.
  void note_growth(const zur_common::ProcessMemory& before, const zur_common::ProcessMemory& after,
                   std::size_t builds = 1);

  // How many candidate builds the memory left holds at once (1 or 2), by
  // the largest growth measured (`builds_at_once`); the out-of-memory error
  // when not even one fits under a limit on the process.
  std::expected<std::size_t, PackageBuildError> builds_at_once() const;

  // The first candidate of `trial` in order that beats its cycles, or none;
  // the machine's failure instead when a candidate before any winner met
  // one, as building them one after another would have ended. `first`,
  // when given, is candidate 0's outcome, already known. Before each wave,
  // the out-of-memory error instead when not even one build fits: no
  // candidate from that wave on is built.
  std::expected<std::optional<zur_common::Found<Winner>>, PackageBuildError> first_winner(
      std::shared_ptr<const Trial> trial, std::optional<Evaluation> first);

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
