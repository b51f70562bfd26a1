#include "zur-codegen/package/local/run_ahead.hpp"

#include <array>
#include <utility>

#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/local/build_room.hpp"
#include "zur-codegen/package/local/search_log_target.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::local {

using mid::baseline::Baseline;
using mid::baseline::Recipe;

// Filled by the hook of the incumbent's hand-over, which shares it: the
// search's thread runs the hook inside the incumbent's validation, and
// reads this only after that validation has returned.
struct RunAhead::Early {
  std::optional<ProposedMapping> proposed;
  MappingAhead attempt;
};

namespace {

// Proposes the tile mapping from the incumbent's program and placement as
// soon as it is placed, and starts the attempt beside the rest of the
// incumbent's validation when memory holds it beside (what the validation
// grew by since `before` foretells its whole growth).
void propose_once_placed(ProposedMapping& proposed, MappingAhead& attempt, std::shared_ptr<const SearchInputs> inputs,
                         Baseline incumbent, const exchange::reuse::ExchangeScheduleCache& recipes,
                         const zur_common::ProcessMemory& before, const ExpandedProgram& expanded,
                         const low::LowProgram& program, const place::Placement& placement) {
  proposed = build_phase("propose_tile_mapping", [&] { return inputs->back_end->propose_mapping(program, placement); });
  if (!proposed || !*proposed) return;
  const zur_common::ProcessMemory now = zur_common::read_process_memory();
  const std::uint64_t placed_growth = build_growth(before, now);
  const std::optional<std::uint64_t> room = now.room();
  const bool beside = attempt_fits_beside_incumbent(placed_growth, room);
  ZUR_LOG(Debug, kSearchTarget, "proposed tile mapping once the incumbent was placed",
          zur_common::log::field("placed_growth_bytes", placed_growth),
          zur_common::log::field("room_bytes", room.value_or(0)), zur_common::log::field("beside", beside));
  if (!beside) return;
  attempt = validate_mapping_ahead(std::move(inputs), std::move(incumbent), **proposed, recipes, expanded);
}

// Lowers, beside the caller, the step that candidate `index` of `trial`
// would start should it win, with the candidates before it charged as the
// search charges them; nothing unless another step follows.
LoweredAhead lower_step_after(const Trial& trial, const StepHistory& history, std::size_t index) {
  const std::vector<Baseline>& candidates = *trial.candidates;
  if (index >= candidates.size() || trial.attempts + index + 1 >= history.budget) return {};
  Baseline winner = next_incumbent(candidates[index], history.alternatives);
  std::vector<Recipe> visited = history.visited;
  for (std::size_t i = 0; i <= index; ++i) visited.push_back(candidates[i].recipe);
  return lower_ahead(trial.inputs, true, std::move(winner), std::move(visited));
}

}  // namespace

RunAhead::RunAhead() : early_(std::make_shared<Early>()) {}

RunAhead::~RunAhead() = default;

void RunAhead::lower_first_step(std::shared_ptr<const SearchInputs> inputs, const Baseline& incumbent,
                                const std::vector<Recipe>& visited) {
  first_step_ = lower_ahead(std::move(inputs), true, incumbent, visited);
}

ExpansionHandOver* RunAhead::validating_incumbent(bool attempt_follows, bool propose_early,
                                                  std::shared_ptr<const SearchInputs> inputs,
                                                  const Baseline& incumbent,
                                                  const exchange::reuse::ExchangeScheduleCache& recipes) {
  expansion_ = {};
  early_ = std::make_shared<Early>();
  incumbent_before_ = zur_common::read_process_memory();
  if (!attempt_follows) return nullptr;
  if (propose_early) {
    // Copies of what the attempt starts from: the recipes are those the
    // validation starts from, which it leaves as they are until its
    // program is placed.
    expansion_.placed = [early = early_, inputs = std::move(inputs), incumbent, recipes,
                         before = *incumbent_before_](const ExpandedProgram& expanded, const low::LowProgram& program,
                                                      const place::Placement& placement) mutable {
      ProposedMapping proposed;
      propose_once_placed(proposed, early->attempt, std::move(inputs), std::move(incumbent), recipes, before,
                          expanded, program, placement);
      early->proposed = std::move(proposed);
    };
  }
  return &expansion_;
}

void RunAhead::incumbent_validated(bool validated) {
  expansion_.placed = nullptr;
  if (!early_->attempt.outcome.started()) charge_incumbent(1);
  prepared_ = take_lowered(first_step_);
  // Proposed for, and started from, an incumbent that failed.
  if (!validated) drop_early_attempt();
}

void RunAhead::forget_incumbent() {
  prepared_.reset();
  expansion_ = {};
}

ExpansionHandOver RunAhead::take_incumbent_expansion() { return std::exchange(expansion_, {}); }

std::optional<ProposedMapping> RunAhead::take_proposed_mapping() { return std::exchange(early_->proposed, std::nullopt); }

void RunAhead::evaluate_first_candidate(Trial trial, const StepHistory& history) {
  if (!prepared_ || prepared_->empty() || trial.attempts >= history.budget) return;
  if (early_->attempt.outcome.started()) return;
  if (!two_builds_fit()) return;
  trial.candidates = std::make_shared<const std::vector<Baseline>>(1, prepared_->front());
  LoweredAhead next = lower_step_after(trial, history, 0);
  step_ahead_ = StepAhead{.first = evaluate_ahead(std::move(trial)), .next = std::move(next)};
}

std::optional<MappingOutcome> RunAhead::take_mapping_attempt(const exchange::reuse::RecipeMap& now) {
  const bool beside = early_->attempt.outcome.started();
  std::optional<MappingOutcome> taken = take_mapping_outcome(early_->attempt, now);
  if (beside) charge_incumbent(2);
  return taken;
}

void RunAhead::incumbent_changed() { drop_step_ahead(); }

std::expected<void, PackageBuildError> RunAhead::room_for_build() const {
  auto at_once = runs_.builds_at_once();
  if (!at_once) return std::unexpected(std::move(at_once.error()));
  return {};
}

std::optional<std::vector<Baseline>> RunAhead::take_candidates() { return std::exchange(prepared_, std::nullopt); }

std::expected<std::optional<zur_common::Found<Winner>>, PackageBuildError> RunAhead::first_winner(
    std::shared_ptr<const Trial> trial, const StepHistory& history) {
  std::optional<Evaluation> first;
  std::array<LoweredAhead, 2> after;
  if (std::optional<StepAhead> ahead = std::exchange(step_ahead_, std::nullopt)) {
    first = take_outcome(ahead->first, trial->recipes.recipes());
    // The step after a first candidate known to have lost, or to have met
    // the machine's failure, can never be taken.
    if (first && *first && **first) {
      after[0] = std::move(ahead->next);
    } else {
      ahead->next.drop();
    }
  }
  // Most steps that find a winner find it first, and a first that loses
  // leaves the step to the second, built beside it; a first known to have
  // won, or failed by the machine, leaves nothing to the second.
  const bool beside = two_builds_fit();
  const bool first_lost = first && *first && !**first;
  if (!first && beside) after[0] = lower_step_after(*trial, history, 0);
  if ((!first || first_lost) && beside) after[1] = lower_step_after(*trial, history, 1);
  auto found = runs_.first_winner(std::move(trial), std::move(first));
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (found && *found && (*found)->index == i) {
      prepared_ = take_lowered(after[i]);
    } else {
      after[i].drop();
    }
  }
  return found;
}

void RunAhead::finish() {
  drop_step_ahead();
  drop_early_attempt();
  first_step_.drop();
  runs_.join();
}

bool RunAhead::two_builds_fit() const {
  const auto at_once = runs_.builds_at_once();
  return at_once && *at_once >= 2;
}

void RunAhead::charge_incumbent(std::size_t builds) {
  if (!incumbent_before_) return;
  runs_.note_growth(*incumbent_before_, zur_common::read_process_memory(), builds);
  incumbent_before_.reset();
}

void RunAhead::drop_early_attempt() {
  const bool beside = early_->attempt.outcome.started();
  early_->proposed.reset();
  early_->attempt.outcome.drop();
  if (beside) charge_incumbent(2);
}

void RunAhead::drop_step_ahead() {
  if (!step_ahead_) return;
  step_ahead_->first.outcome.drop();
  step_ahead_->next.drop();
  step_ahead_.reset();
}

}  // namespace zur_codegen::package::local
