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
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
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

// The state of the search that what it works out ahead depends on.
struct SearchPoint {
  // Which incumbent the search holds: it counts every new one (set up,
  // planned leaner, or a winner of a step).
  std::uint64_t incumbent = 0;
  // How many recipes the search has visited.
  std::size_t visited = 0;
  // The incumbent's cycles, which a candidate must beat, and its tile mapping.
  std::uint64_t cycles = 0;
  std::optional<std::vector<std::uint16_t>> mapping;
};

// The point work run ahead was started from, or for: a lowering of a step's
// candidates reads the incumbent and what was visited; a candidate's build
// (`measured`) reads the cycles to beat and the mapping too.
struct AheadKey {
  SearchPoint from;
  bool measured = false;
};

// The one check of what runs ahead: whether work started from `key` gives
// what the search would get by working it out at `now`, as far as the
// search's own state goes (the schedule recipes it looked up are checked
// by their journal, `take_ahead`).
bool key_holds(const AheadKey& key, const SearchPoint& now);

// Work run ahead of the search, with the key it was started from and, when
// it looks up schedule recipes, the journaled recipes it started from (no
// journal otherwise).
template <class T>
struct Ahead {
  AheadKey key;
  exchange::reuse::JournaledStart from;
  zur_common::Speculative<T> outcome;
};

// Why work run ahead gave nothing to take.
enum class NotTaken {
  NothingStarted,
  // The search moved on from the point it was started from.
  SearchMoved,
  // The recipes held now lead a lookup it made to another schedule.
  SchedulesChanged,
};

// The result of `ahead`, when its key holds at `now` and, for work with a
// journal, the recipes `recipes` lead every lookup it made to the schedule
// it found, the recipe caches it carries then rebased onto them
// (`exchange::reuse::take_journaled`, with `each_recipes`); why not
// otherwise. Waits for the work and rethrows what it threw, whatever it
// would give.
template <class T, class EachRecipes>
std::expected<T, NotTaken> take_ahead(Ahead<T>& ahead, const SearchPoint& now,
                                      const exchange::reuse::RecipeMap& recipes, EachRecipes&& each_recipes) {
  std::optional<T> result = ahead.outcome.take();
  if (!result) return std::unexpected(NotTaken::NothingStarted);
  if (!key_holds(ahead.key, now)) return std::unexpected(NotTaken::SearchMoved);
  if (!ahead.from.journal) return std::move(*result);
  std::optional<T> taken = exchange::reuse::take_journaled(std::move(result), ahead.from, recipes,
                                                           std::forward<EachRecipes>(each_recipes));
  if (!taken) return std::unexpected(NotTaken::SchedulesChanged);
  return std::move(*taken);
}

// Candidate 0 of a trial evaluated ahead of its step.
using EvaluatedAhead = Ahead<Evaluation>;

// Starts evaluating candidate 0 of `trial` beside the caller; `now` is the
// search's point, which the trial was made at.
EvaluatedAhead evaluate_ahead(Trial trial, const SearchPoint& now);

// The outcome of `ahead` when its key holds at `now` and the recipes
// `recipes` lead it to the schedules it found, a winner then holding the
// recipes it would have left from `recipes`; none when it must be evaluated
// again or nothing was started.
std::optional<Evaluation> take_outcome(EvaluatedAhead& ahead, const SearchPoint& now,
                                       const exchange::reuse::RecipeMap& recipes);

class CandidateRuns {
 public:
  // Where the process's memory figures are read from.
  using ReadMemory = std::function<zur_common::ProcessMemory()>;

  // Reads the process's own figures, or those `read_memory` gives (a test
  // scripts them).
  CandidateRuns();
  explicit CandidateRuns(ReadMemory read_memory);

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
  // when given, is candidate 0's outcome, already known: it is no build, so
  // the growth measured over the first wave is charged to the wave's other
  // candidates alone. Before each wave, the out-of-memory error instead when
  // not even one build fits: no candidate from that wave on is built.
  std::expected<std::optional<zur_common::Found<Winner>>, PackageBuildError> first_winner(
      std::shared_ptr<const Trial> trial, std::optional<Evaluation> first);

  // Waits for every follower still running (each asked to stop once its
  // wave was decided); rethrows what one threw.
  void join();

 private:
  // The largest resident growth one candidate build took at its peak, of all
  // measured; none before the first measurement.
  std::optional<std::uint64_t> growth_;
  ReadMemory read_memory_;
  zur_common::FollowerLane lane_;
};

}  // namespace zur_codegen::package::local
