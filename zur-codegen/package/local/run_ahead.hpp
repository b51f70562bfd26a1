// The plan search's candidate builds and the work it runs ahead of itself,
// beside its own: the next step's candidates, lowered beside the builds that
// decide the incumbent they start from; the tile-mapping attempt, proposed
// and started as soon as the incumbent is placed, beside the rest of its
// validation; and the next step's first candidate, evaluated beside the
// tile-mapping attempt. The search asks it to start what may come next and
// to give back what it started only when that is exactly what the search
// would get by working it out then; anything else is dropped, and the
// search works it out itself. The work holds copies or shared values of what
// it reads, never the search's own state, and nothing calls back into the
// search. What runs beside a build follows the memory rules of
// `build_room.hpp`: under a limit that holds one build, the builds run one
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/local/candidate_runs.hpp"
#include "zur-codegen/package/local/expansion_hand_over.hpp"
#include "zur-codegen/package/local/lowered_candidates.hpp"
#include "zur-codegen/package/local/mapping_attempt.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-common/decisive_bound.hpp"
#include "zur-common/process_memory.hpp"

namespace zur_codegen::package::local {

// What the step after a step's winner is lowered from, besides the winner:
// the search's state when the step starts, read during the call only.
struct StepHistory {
  // The incumbent's plan alternatives.
  const std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>>& alternatives;
  const std::vector<mid::baseline::Recipe>& visited;
  std::uint64_t budget = 0;
};

class RunAhead {
 public:
  RunAhead();
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;
  // Asks what still runs to stop and waits for it, dropping what it threw:
  // the owner is already returning an error or unwinding.
  ~RunAhead();

  // Starts lowering the first step's candidates from `incumbent`, with
  // `visited` charged, beside its validation.
  void lower_first_step(std::shared_ptr<const SearchInputs> inputs, const mid::baseline::Baseline& incumbent,
                        const std::vector<mid::baseline::Recipe>& visited);

  // The hand-over for the validation of `incumbent` about to start, when
  // the tile-mapping attempt follows it (`attempt_follows`): it keeps the
  // incumbent's expansion for the attempt, and with `propose_early` it
  // proposes the tile mapping as soon as the incumbent is placed and starts
  // the attempt then, beside the rest of the validation, when memory holds
  // it, from `recipes` (those the validation starts from). Null when no
  // attempt follows. The validation's memory is measured from now on.
  ExpansionHandOver* validating_incumbent(bool attempt_follows, bool propose_early,
                                          std::shared_ptr<const SearchInputs> inputs,
                                          const mid::baseline::Baseline& incumbent,
                                          const exchange::reuse::ExchangeScheduleCache& recipes);

  // The incumbent's validation has ended, `validated` or failed: its
  // growth is charged to it (to it and the attempt, as two builds, once the
  // attempt started beside it has ended too); the first step's candidates
  // lowered beside it are kept; an attempt started for a failed incumbent
  // is dropped.
  void incumbent_validated(bool validated);

  // The incumbent failed and the search plans another: what was worked out
  // for the failed one (candidates, expansion) goes.
  void forget_incumbent();

  // The incumbent's expansion, for the tile-mapping attempt.
  ExpansionHandOver take_incumbent_expansion();

  // The tile mapping proposed once the incumbent was placed; none when it
  // was not proposed then.
  std::optional<ProposedMapping> take_proposed_mapping();

  // Starts evaluating the next step's first candidate beside the
  // tile-mapping attempt about to run, against `trial` (its candidates set
  // here), with the step after it lowered beside too: the step is as good
  // as decided when the attempt ends, should it not change the incumbent.
  // Only when that step will run, memory holds a second build beside the
  // attempt, and the attempt was not started beside the incumbent: such an
  // attempt has mostly run by now, and the recipes it leaves would send any
  // candidate that looks one up to be built again, after its step had
  // waited for it.
  void evaluate_first_candidate(Trial trial, const StepHistory& history);

  // The attempt started once the incumbent was placed, when the recipes
  // `now` lead it to the schedules it found, its recipes rebased onto
  // `now`; none when the search must validate it itself.
  std::optional<MappingOutcome> take_mapping_attempt(const exchange::reuse::RecipeMap& now);

  // The incumbent changed before the next step: what was evaluated against
  // the old one is dropped.
  void incumbent_changed();

  // Nothing, when memory holds the build the search is about to run itself;
  // otherwise the out-of-memory error.
  std::expected<void, PackageBuildError> room_for_build() const;

  // The candidates of the step about to start, when they were lowered ahead.
  std::optional<std::vector<mid::baseline::Baseline>> take_candidates();

  // The first candidate of `trial` in order that beats its cycles, or none,
  // as `CandidateRuns::first_winner` finds it, candidate 0's outcome taken
  // from its evaluation ahead when still valid (a failure of the machine it
  // met then included); the step that winner would start is lowered
  // meanwhile, when it is the first or the second and memory holds a second
  // build. The out-of-memory error when memory holds none, and the machine's
  // failure when a candidate before any winner met one.
  std::expected<std::optional<zur_common::Found<Winner>>, PackageBuildError> first_winner(
      std::shared_ptr<const Trial> trial, const StepHistory& history);

  // Drops what still runs and waits for every follower; rethrows what any
  // of it threw.
  void finish();

 private:
  // The next step's first candidate evaluated beside the tile-mapping
  // attempt, with the step after it lowered beside too.
  struct StepAhead {
    EvaluatedAhead first;
    LoweredAhead next;
  };
  // What the hook of the incumbent's hand-over leaves once it is placed.
  struct Early;

  bool two_builds_fit() const;
  // Charges the growth since the incumbent's validation started to
  // `builds` builds.
  void charge_incumbent(std::size_t builds);
  void drop_early_attempt();
  void drop_step_ahead();

  CandidateRuns runs_;
  LoweredAhead first_step_;
  std::optional<std::vector<mid::baseline::Baseline>> prepared_;
  ExpansionHandOver expansion_;
  std::shared_ptr<Early> early_;
  std::optional<zur_common::ProcessMemory> incumbent_before_;
  std::optional<StepAhead> step_ahead_;
};

}  // namespace zur_codegen::package::local
