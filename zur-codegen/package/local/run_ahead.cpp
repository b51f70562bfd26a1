#include "zur-codegen/package/local/run_ahead.hpp"

#include <array>
#include <exception>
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
                         const SearchPoint& from, const zur_common::ProcessMemory& before,
                         const ExpandedProgram& expanded, const low::LowProgram& program,
                         const place::Placement& placement) {
  proposed = build_phase("propose_tile_mapping", [&] { return inputs->back_end->propose_mapping(program, placement); });
  if (!proposed || !*proposed) return;
  // Without the heaps' spare under an address-space or data limit: the
  // attempt's threads allocate beside the validation's, and what one heap
  // holds unused serves only the threads allocating from it.
  const zur_common::ProcessMemory now = zur_common::read_resident_memory();
  const std::uint64_t placed_growth = build_growth(before, now);
  const std::optional<std::uint64_t> room = now.room();
  const bool beside = attempt_fits_beside_incumbent(placed_growth, room);
  ZUR_LOG(Debug, kSearchTarget, "proposed tile mapping once the incumbent was placed",
          zur_common::log::field("placed_growth_bytes", placed_growth),
          zur_common::log::field("room_bytes", room.value_or(0)), zur_common::log::field("beside", beside));
  if (!beside) return;
  attempt = validate_mapping_ahead(std::move(inputs), std::move(incumbent), **proposed, recipes, expanded, from);
}

}  // namespace

std::optional<RunAhead::Prepared> RunAhead::lowered(Lowering& lowering) {
  std::optional<std::vector<Baseline>> candidates = lowering.outcome.take();
  if (!candidates) return std::nullopt;
  return Prepared{.key = lowering.key, .candidates = std::move(*candidates)};
}

RunAhead::Lowering RunAhead::lower_step_after(const Trial& trial, const StepHistory& history, std::size_t index,
                                              const SearchPoint& now) {
  const std::vector<Baseline>& candidates = *trial.candidates;
  if (index >= candidates.size() || trial.attempts + index + 1 >= history.budget) return {};
  Baseline winner = next_incumbent(candidates[index], history.alternatives);
  std::vector<Recipe> visited = history.visited;
  for (std::size_t i = 0; i <= index; ++i) visited.push_back(candidates[i].recipe);
  // The point the search reaches once it accepts that winner.
  const AheadKey key{.from = {.incumbent = now.incumbent + 1, .visited = visited.size(), .cycles = 0, .mapping = {}},
                     .measured = false};
  return Lowering{
      .key = key, .from = {}, .outcome = lower_ahead(trial.inputs, true, std::move(winner), std::move(visited))};
}

RunAhead::RunAhead() : early_(std::make_shared<Early>()) {}

RunAhead::~RunAhead() { abandon(); }

void RunAhead::lower_first_step(std::shared_ptr<const SearchInputs> inputs, const Baseline& incumbent,
                                const std::vector<Recipe>& visited, const SearchPoint& now) {
  first_step_ = Lowering{.key = {.from = now, .measured = false},
                         .from = {},
                         .outcome = lower_ahead(std::move(inputs), true, incumbent, visited)};
}

ExpansionHandOver* RunAhead::validating_incumbent(bool attempt_follows, bool propose_early,
                                                  std::shared_ptr<const SearchInputs> inputs,
                                                  const Baseline& incumbent,
                                                  const exchange::reuse::ExchangeScheduleCache& recipes,
                                                  const SearchPoint& now) {
  if (held_) std::rethrow_exception(std::exchange(held_, nullptr));
  expansion_ = {};
  early_ = std::make_shared<Early>();
  incumbent_before_ = zur_common::read_process_memory();
  if (!attempt_follows) return nullptr;
  if (propose_early) {
    // Copies of what the attempt starts from: the recipes are those the
    // validation starts from, which it leaves as they are until its
    // program is placed.
    expansion_.placed = [early = early_, inputs = std::move(inputs), incumbent, recipes, from = now,
                         before = *incumbent_before_](const ExpandedProgram& expanded, const low::LowProgram& program,
                                                      const place::Placement& placement) mutable {
      ProposedMapping proposed;
      propose_once_placed(proposed, early->attempt, std::move(inputs), std::move(incumbent), recipes, from, before,
                          expanded, program, placement);
      early->proposed = std::move(proposed);
    };
  }
  return &expansion_;
}

void RunAhead::incumbent_validated(bool validated) {
  expansion_.placed = nullptr;
  if (!early_->attempt.outcome.started()) charge_incumbent(1);
  prepared_ = lowered(first_step_);
  if (validated) return;
  // Proposed for, and started from, an incumbent that failed.
  try {
    drop_early_attempt();
  } catch (...) {
    held_ = std::current_exception();
  }
}

ExpansionHandOver RunAhead::take_incumbent_expansion() { return std::exchange(expansion_, {}); }

std::optional<ProposedMapping> RunAhead::take_proposed_mapping() { return std::exchange(early_->proposed, std::nullopt); }

void RunAhead::evaluate_first_candidate(Trial trial, const StepHistory& history, const SearchPoint& now) {
  if (!prepared_ || !key_holds(prepared_->key, now)) return;
  if (prepared_->candidates.empty() || trial.attempts >= history.budget) return;
  if (early_->attempt.outcome.started()) return;
  if (!two_builds_fit()) return;
  trial.candidates = std::make_shared<const std::vector<Baseline>>(1, prepared_->candidates.front());
  Lowering next = lower_step_after(trial, history, 0, now);
  step_ahead_ = StepAhead{.first = evaluate_ahead(std::move(trial), now), .next = std::move(next)};
}

std::optional<MappingOutcome> RunAhead::take_mapping_attempt(const SearchPoint& now,
                                                            const exchange::reuse::RecipeMap& recipes) {
  const bool beside = early_->attempt.outcome.started();
  std::optional<MappingOutcome> taken = take_mapping_outcome(early_->attempt, now, recipes);
  if (beside) charge_incumbent(2);
  return taken;
}

std::expected<void, PackageBuildError> RunAhead::room_for_build() const {
  auto at_once = runs_.builds_at_once();
  if (!at_once) return std::unexpected(std::move(at_once.error()));
  return {};
}

std::optional<std::vector<Baseline>> RunAhead::take_candidates(const SearchPoint& now) {
  std::optional<Prepared> prepared = std::exchange(prepared_, std::nullopt);
  if (!prepared || !key_holds(prepared->key, now)) return std::nullopt;
  return std::move(prepared->candidates);
}

std::expected<std::optional<zur_common::Found<Winner>>, PackageBuildError> RunAhead::first_winner(
    std::shared_ptr<const Trial> trial, const StepHistory& history, const SearchPoint& now) {
  std::optional<Evaluation> first;
  std::array<Lowering, 2> after;
  if (std::optional<StepAhead> ahead = std::exchange(step_ahead_, std::nullopt)) {
    first = take_outcome(ahead->first, now, trial->recipes.recipes());
    // The step after a first candidate known to have lost, or to have met
    // the machine's failure, can never be taken.
    if (first && *first && **first) {
      after[0] = std::move(ahead->next);
    } else {
      ahead->next.outcome.drop();
    }
  }
  // Most steps that find a winner find it first, and a first that loses
  // leaves the step to the second, built beside it; a first known to have
  // won, or failed by the machine, leaves nothing to the second.
  const bool beside = two_builds_fit();
  const bool first_lost = first && *first && !**first;
  if (!first && beside) after[0] = lower_step_after(*trial, history, 0, now);
  if ((!first || first_lost) && beside) after[1] = lower_step_after(*trial, history, 1, now);
  auto found = runs_.first_winner(std::move(trial), std::move(first));
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!found) {
      // Replaced by nothing: stopped and waited for, what it threw dropped.
      after[i] = {};
    } else if (*found && (*found)->index == i) {
      prepared_ = lowered(after[i]);
    } else {
      after[i].outcome.drop();
    }
  }
  return found;
}

void RunAhead::finish() { end_all(true); }

void RunAhead::abandon() noexcept { end_all(false); }

void RunAhead::end_all(bool rethrow) {
  std::exception_ptr thrown = std::exchange(held_, nullptr);
  // Each piece is ended whatever the one before threw.
  const auto ending = [&](const auto& end) {
    try {
      end();
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  };
  ending([&] { drop_step_ahead(); });
  ending([&] { drop_early_attempt(); });
  ending([&] { first_step_.outcome.drop(); });
  ending([&] { runs_.join(); });
  if (rethrow && thrown) std::rethrow_exception(thrown);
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
  StepAhead ahead = std::move(*std::exchange(step_ahead_, std::nullopt));
  // Its lowering ends too should the evaluation have thrown, as `ahead` goes.
  ahead.first.outcome.drop();
  ahead.next.outcome.drop();
}

}  // namespace zur_codegen::package::local
