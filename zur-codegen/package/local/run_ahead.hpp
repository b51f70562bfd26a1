// The plan search's candidate builds and the work it runs ahead of itself,
// beside its own: the next step's candidates, lowered beside the builds that
// decide the incumbent they start from; the tile-mapping attempt, proposed
// and started as soon as the incumbent is placed, beside the rest of its
// validation; and the next step's first candidate, evaluated beside the
// tile-mapping attempt. The search asks it to start what may come next, from
// or for a point of the search (`SearchPoint`), and to give back what it
// started; each result carries the key of the point it was started from and
// is given back only when that key holds at the search's point then and,
// for a build, the schedule recipes it looked up are still the same
// (`take_ahead`): exactly what the search would get by working it out then.
// Anything else is dropped, and the search works it out itself. The work
// holds copies or shared values of what it reads, never the search's own
// state, and nothing calls back into the search. What runs beside a build
// follows the memory rules of `build_room.hpp`: under a limit that holds
// one build, the builds run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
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
  // Ends what still runs as `abandon` does: the owner is already returning
  // an error or unwinding.
  ~RunAhead();

  // Starts lowering the first step's candidates from `incumbent`, with
  // `visited` charged, beside its validation; `now` is the search's point.
  void lower_first_step(std::shared_ptr<const SearchInputs> inputs, const mid::baseline::Baseline& incumbent,
                        const std::vector<mid::baseline::Recipe>& visited, const SearchPoint& now);

  // The hand-over for the validation of `incumbent` about to start, when
  // the tile-mapping attempt follows it (`attempt_follows`): it keeps the
  // incumbent's expansion for the attempt, and with `propose_early` it
  // proposes the tile mapping as soon as the incumbent is placed and starts
  // the attempt then, beside the rest of the validation, when memory holds
  // it, from `recipes` (those the validation starts from) and the search's
  // point `now`. Null when no attempt follows. The validation's memory is
  // measured from now on. After an incumbent that failed, rethrows first
  // what its dropped attempt threw: the search goes on with another.
  ExpansionHandOver* validating_incumbent(bool attempt_follows, bool propose_early,
                                          std::shared_ptr<const SearchInputs> inputs,
                                          const mid::baseline::Baseline& incumbent,
                                          const exchange::reuse::ExchangeScheduleCache& recipes,
                                          const SearchPoint& now);

  // The incumbent's validation has ended, `validated` or failed: its
  // growth is charged to it (to it and the attempt, as two builds, once the
  // attempt started beside it has ended too); the first step's candidates
  // lowered beside it are kept; an attempt started for a failed incumbent
  // is dropped, and what it threw is held: the search either ends with the
  // incumbent's failure (`abandon`), or goes on to validate another
  // (`validating_incumbent`), which throws it.
  void incumbent_validated(bool validated);

  // The incumbent's expansion, for the tile-mapping attempt.
  ExpansionHandOver take_incumbent_expansion();

  // The tile mapping proposed once the incumbent was placed; none when it
  // was not proposed then.
  std::optional<ProposedMapping> take_proposed_mapping();

  // Starts evaluating the next step's first candidate beside the
  // tile-mapping attempt about to run, against `trial` (its candidates set
  // here), made at the search's point `now`, with the step after it lowered
  // beside too: the step is as good as decided when the attempt ends,
  // should it not change the incumbent.
  // Only when that step will run, memory holds a second build beside the
  // attempt, and the attempt was not started beside the incumbent: such an
  // attempt has mostly run by now, and the recipes it leaves would send any
  // candidate that looks one up to be built again, after its step had
  // waited for it.
  void evaluate_first_candidate(Trial trial, const StepHistory& history, const SearchPoint& now);

  // The attempt started once the incumbent was placed, when it was started
  // from the search's point `now` and the recipes `recipes` lead it to the
  // schedules it found, its recipes rebased onto `recipes`; none when the
  // search must validate it itself.
  std::optional<MappingOutcome> take_mapping_attempt(const SearchPoint& now,
                                                     const exchange::reuse::RecipeMap& recipes);

  // Nothing, when memory holds the build the search is about to run itself;
  // otherwise the out-of-memory error.
  std::expected<void, PackageBuildError> room_for_build() const;

  // The candidates of the step about to start at the search's point `now`,
  // when they were lowered ahead for it.
  std::optional<std::vector<mid::baseline::Baseline>> take_candidates(const SearchPoint& now);

  // The first candidate of `trial` in order that beats its cycles, or none,
  // as `CandidateRuns::first_winner` finds it at the search's point `now`,
  // candidate 0's outcome taken from its evaluation ahead when still valid
  // there (a failure of the machine it met then included); the step that
  // winner would start is lowered meanwhile, when it is the first or the
  // second and memory holds a second build. The out-of-memory error when
  // memory holds none, and the machine's failure when a candidate before
  // any winner met one: the search ends with it, so the steps lowered
  // meanwhile are dropped without rethrowing what they threw.
  std::expected<std::optional<zur_common::Found<Winner>>, PackageBuildError> first_winner(
      std::shared_ptr<const Trial> trial, const StepHistory& history, const SearchPoint& now);

  // How every search ends what runs ahead, once, whichever way it returns.
  // Returning its result: drops what still runs and waits for every
  // follower, then rethrows the first thing any of it threw.
  void finish();
  // Returning an error: asks what still runs to stop and waits for it and
  // for every follower, dropping what it threw (held or not), since the
  // search's error wins.
  void abandon() noexcept;

 private:
  // A step's candidates lowered ahead.
  using Lowering = Ahead<std::vector<mid::baseline::Baseline>>;
  // The next step's first candidate evaluated beside the tile-mapping
  // attempt, with the step after it lowered beside too.
  struct StepAhead {
    EvaluatedAhead first;
    Lowering next;
  };
  // Candidates lowered ahead whose lowering has ended.
  struct Prepared {
    AheadKey key;
    std::vector<mid::baseline::Baseline> candidates;
  };
  // What the hook of the incumbent's hand-over leaves once it is placed.
  struct Early;

  // Ends everything still running or held, keeping the first thing any of
  // it threw, which it rethrows when `rethrow`.
  void end_all(bool rethrow);
  bool two_builds_fit() const;
  // Charges the growth since the incumbent's validation started to
  // `builds` builds.
  void charge_incumbent(std::size_t builds);
  void drop_early_attempt();
  void drop_step_ahead();

  // Waits for `lowering`, rethrowing what it threw; its candidates with
  // its key, none when nothing was started.
  static std::optional<Prepared> lowered(Lowering& lowering);
  // Lowers, beside the caller, the step that candidate `index` of `trial`
  // would start should it win at the search's point `now`, with the
  // candidates before it charged as the search charges them; nothing unless
  // another step follows.
  static Lowering lower_step_after(const Trial& trial, const StepHistory& history, std::size_t index,
                                   const SearchPoint& now);

  CandidateRuns runs_;
  Lowering first_step_;
  std::optional<Prepared> prepared_;
  ExpansionHandOver expansion_;
  std::shared_ptr<Early> early_;
  std::optional<zur_common::ProcessMemory> incumbent_before_;
  std::optional<StepAhead> step_ahead_;
  // What an attempt dropped with its failed incumbent threw, until the
  // search decides how it ends.
  std::exception_ptr held_;
};

}  // namespace zur_codegen::package::local
