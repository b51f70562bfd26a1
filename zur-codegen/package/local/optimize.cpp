#include "zur-codegen/package/local/optimize.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/local/candidate_runs.hpp"
#include "zur-codegen/package/local/checkpoint/context_string.hpp"
#include "zur-codegen/package/local/checkpoint/state.hpp"
#include "zur-codegen/package/local/memory_profile.hpp"
#include "zur-codegen/package/local/lowered_candidates.hpp"
#include "zur-codegen/package/local/mapping_attempt.hpp"
#include "zur-codegen/package/local/recipe_changes.hpp"
#include "zur-codegen/package/local/search_log_target.hpp"
#include "zur-codegen/package/local/speculative.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::local {

namespace {

using Alternatives = std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>>;
using ProposedMapping = std::expected<std::optional<std::vector<std::uint16_t>>, PackageBuildError>;

// How many times what a validation grew the process by until its program
// was placed (expansion and placement) its whole growth may reach: its
// exchange lowering and assembly take far more than its expansion. The
// SigLIP MLP layer at 1,472 tiles grows by about 0.3 GB until placed and by
// about 2.8 GB in all; twice that ratio leaves a margin.
constexpr std::uint64_t kValidationGrowthPerPlacedGrowth = 16;
using Recipe = mid::baseline::Recipe;
using mid::baseline::Baseline;

// The next step's first candidate evaluated beside the tile-mapping attempt,
// with the step after it lowered beside too, should that candidate win.
struct StepAhead {
  EvaluatedAhead first;
  LoweredAhead next;
};

// Everything one search keeps between its steps.
struct Search {
  Search(const graph::ComputeGraph& graph, const mid::PipelineConfig& configuration, const SearchBackEnd& back_end)
      : config(configuration),
        inputs(std::make_shared<const SearchInputs>(
            SearchInputs{.graph = &graph,
                         .back_end = &back_end,
                         .working = configuration,
                         .cost_model = std::make_shared<CostModel>(configuration.tile_count),
                         .expansion_cache = std::make_shared<low::expand::cache::ExpansionCache>()})),
        recipes(configuration.exchange_stream_words.value_or(0)) {}

  const mid::PipelineConfig& config;
  std::shared_ptr<const SearchInputs> inputs;
  exchange::reuse::ExchangeScheduleCache recipes;
  checkpoint::State state;
  Baseline incumbent;
  ValidatedCandidate built;
  std::uint64_t budget = 0;
  // The next step's lowered candidates, when they were made beside the work
  // that decided the incumbent they start from.
  std::optional<std::vector<Baseline>> prepared;
  // Started beside the tile-mapping attempt, until the step after it takes it.
  std::optional<StepAhead> step_ahead;
  // The validated incumbent's expansion, from set-up to the tile-mapping
  // attempt, which validates the same program under another mapping. Its
  // graph is the incumbent plan's own until that attempt ends.
  ExpansionHandOver incumbent_expansion;
  // The tile mapping proposed once the incumbent was placed, and the attempt
  // started then beside the rest of the incumbent's validation.
  std::optional<ProposedMapping> proposed_mapping;
  MappingAhead mapping_ahead;
  CandidateRuns runs;
};

const graph::ComputeGraph& graph_of(const Search& search) { return *search.inputs->graph; }
const mid::PipelineConfig& working(const Search& search) { return search.inputs->working; }
const SearchBackEnd& back_end(const Search& search) { return *search.inputs->back_end; }

// Whether the search tries a modelled tile mapping once its incumbent is validated.
bool tries_tile_mapping(const Search& search) {
  return search.config.optimization_steps != 0 && !search.state.mapping_checked && !search.state.mapping;
}

// Where the incumbent's validation leaves its expansion: only when the
// tile-mapping attempt will take it.
ExpansionHandOver* incumbent_hand_over(Search& search) {
  return tries_tile_mapping(search) ? &search.incumbent_expansion : nullptr;
}

// Sets the working configuration: the graph inputs pinned to the incumbent
// program's input formats, from `unpinned`.
void pin_input_formats(Search& search, const mid::PipelineConfig& unpinned) {
  SearchInputs inputs = *search.inputs;
  inputs.working = unpinned;
  const auto& graph_inputs = inputs.graph->inputs;
  const auto& program_inputs = search.incumbent.program.inputs;
  for (std::size_t i = 0; i < graph_inputs.size() && i < program_inputs.size(); ++i) {
    const mid::MidValueId value = program_inputs[i].value;
    ZUR_ASSERT(value.index < search.incumbent.program.values.size(), "a program input names a program value");
    inputs.working.inputs.insert_or_assign(graph_inputs[i].value,
                                           search.incumbent.program.values[value.index].tensor_type.format);
  }
  search.inputs = std::make_shared<const SearchInputs>(std::move(inputs));
}

std::expected<void, PackageBuildError> save_state(Search& search) {
  return build_phase("save_search_state", [&] {
    return checkpoint::State::save(search.state, search.config, search.incumbent, working(search));
  });
}

// `winner` with the alternatives of `incumbent` it lacks: the incumbent a
// search step that `winner` wins hands to the next.
Baseline completed_alternatives(Baseline winner, const Alternatives& incumbent) {
  for (const auto& [id, plans] : incumbent) winner.alternatives.try_emplace(id, plans);
  return winner;
}

// A failure of a program that does not fit a tile: exchange tables over their
// budget, or storage out of SRAM.
bool exceeds_tile(const PackageBuildError& error) {
  if (std::holds_alternative<PackageBuildError::ExchangeBudgetExceeded>(error.value)) return true;
  const auto* placement = std::get_if<PackageBuildError::Placement>(&error.value);
  return placement != nullptr && std::holds_alternative<place::PlacementError::OutOfMemory>(placement->error.value);
}

std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validate_incumbent(
    Search& search, const mid::PipelineConfig& unpinned, const std::optional<std::vector<std::uint16_t>>& mapping,
    ExpansionHandOver* hand_over) {
  return back_end(search).validate(search.incumbent, unpinned, mapping, search.inputs->expansion_cache,
                                   search.recipes, std::nullopt, hand_over, {});
}

// The planner's own choice failed with `failed`, not fitting a tile: plans
// again for fewer exchanges and conversions and makes that program the
// incumbent, validated as lowered. When that program cannot be planned or
// built, `failed` stands, with the lean attempt's failure as its cause.
std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validate_exchange_lean(
    Search& search, const mid::PipelineConfig& unpinned, PackageBuildError failed) {
  auto lean = build_phase("lower_exchange_lean_incumbent", [&]() -> std::expected<Baseline, PackageBuildError> {
    auto baseline = mid::baseline::lower(graph_of(search), unpinned, *search.inputs->cost_model, search.state.recipe,
                                         mid::baseline::PlanSelection::ExchangeLean);
    if (!baseline) return std::unexpected(PackageBuildError(std::move(baseline.error())));
    return std::move(*baseline);
  });
  if (!lean) return std::unexpected(std::move(failed).with_fallback(std::move(lean.error())));
  ZUR_LOG(Info, kSearchTarget, "planned exchange-lean incumbent", zur_common::log::field("error", failed.message()));
  if (search.config.load_search_state) lean->alternatives = search.state.alternatives;
  search.incumbent = std::move(*lean);
  // The candidates lowered ahead and the schedules kept belong to the program that failed.
  search.prepared.reset();
  search.recipes = exchange::reuse::ExchangeScheduleCache(search.config.exchange_stream_words.value_or(0));
  search.incumbent_expansion = {};
  pin_input_formats(search, unpinned);
  auto validated = validate_incumbent(search, unpinned, search.state.mapping, incumbent_hand_over(search));
  if (!validated) return std::unexpected(std::move(failed).with_fallback(std::move(validated.error())));
  return validated;
}

// Proposes the tile mapping from the incumbent's program and placement as
// soon as it is placed, and starts the attempt beside the rest of the
// incumbent's validation when half the memory left holds the attempt's
// expected growth.
void propose_mapping_early(Search& search, const zur_common::ProcessMemory& before, const ExpandedProgram& expanded,
                           const low::LowProgram& program, const place::Placement& placement) {
  search.proposed_mapping =
      build_phase("propose_tile_mapping", [&] { return back_end(search).propose_mapping(program, placement); });
  if (!*search.proposed_mapping || !**search.proposed_mapping) return;
  const zur_common::ProcessMemory now = zur_common::read_process_memory();
  const std::uint64_t placed_growth = now.resident.value_or(0) > before.resident.value_or(0)
                                          ? *now.resident - before.resident.value_or(0)
                                          : 0;
  const std::optional<std::uint64_t> room = now.room();
  const bool beside = !room || *room / 2 >= kValidationGrowthPerPlacedGrowth * placed_growth;
  ZUR_LOG(Debug, kSearchTarget, "proposed tile mapping once the incumbent was placed",
          zur_common::log::field("placed_growth_bytes", placed_growth),
          zur_common::log::field("room_bytes", room.value_or(0)), zur_common::log::field("beside", beside));
  if (!beside) return;
  search.mapping_ahead = validate_mapping_ahead(search.inputs, search.incumbent, ***search.proposed_mapping,
                                                search.recipes, expanded);
}

// Asks the attempt started early to stop, and waits for it, with its proposal.
void drop_mapping_ahead(Search& search) {
  search.proposed_mapping.reset();
  search.mapping_ahead.outcome.drop();
}

std::expected<void, PackageBuildError> set_up(Search& search, const std::optional<std::vector<std::uint16_t>>& tile_mapping) {
  const std::string context = checkpoint::context_string(graph_of(search), search.config, tile_mapping);
  const bool resuming = search.config.load_search_state.has_value();
  mid::PipelineConfig unpinned = working(search);
  if (resuming) {
    auto loaded = checkpoint::State::load(*search.config.load_search_state, context);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto accepted = checkpoint::accept_for_graph(*loaded, graph_of(search)); !accepted) return accepted;
    search.state = std::move(*loaded);
    unpinned.inputs = search.state.inputs;
  } else {
    search.state = checkpoint::State::create(context, tile_mapping);
  }

  auto lowered = build_phase("lower_incumbent", [&]() -> std::expected<Baseline, PackageBuildError> {
    auto baseline = mid::baseline::lower(graph_of(search), unpinned, *search.inputs->cost_model, search.state.recipe);
    if (!baseline) return std::unexpected(PackageBuildError(std::move(baseline.error())));
    if (resuming) baseline->alternatives = search.state.alternatives;
    if (auto profiled = memory_profile(graph_of(search), unpinned, *baseline, "baseline"); !profiled) {
      return std::unexpected(std::move(profiled.error()));
    }
    return std::move(*baseline);
  });
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  search.incumbent = std::move(*lowered);
  // The incumbent is validated as lowered, before its input formats are pinned.
  pin_input_formats(search, unpinned);
  // The first step's candidates depend on the lowered incumbent alone.
  LoweredAhead first_step =
      lower_ahead(search.inputs, search.config.optimization_steps != 0, search.incumbent, search.state.visited);
  const zur_common::ProcessMemory before = zur_common::read_process_memory();
  if (ExpansionHandOver* hand_over = incumbent_hand_over(search)) {
    hand_over->placed = [&search, before](const ExpandedProgram& expanded, const low::LowProgram& program,
                                           const place::Placement& placement) {
      propose_mapping_early(search, before, expanded, program, placement);
    };
  }
  auto validated = validate_incumbent(search, unpinned, search.state.mapping, incumbent_hand_over(search));
  search.incumbent_expansion.placed = nullptr;
  search.runs.note_growth(before, zur_common::read_process_memory());
  search.prepared = take_lowered(first_step);
  // Proposed for, and started from, an incumbent that failed.
  if (!validated) drop_mapping_ahead(search);
  if (!validated && exceeds_tile(validated.error())) {
    validated = validate_exchange_lean(search, unpinned, std::move(validated.error()));
  }
  if (!validated) return std::unexpected(std::move(validated.error()));
  ZUR_ASSERT(validated->has_value(), "a validation without cycles to beat gives a candidate");
  search.built = std::move(**validated);
  ZUR_LOG(Info, kSearchTarget, "validated search incumbent", zur_common::log::field("cycles", search.built.cycles),
          zur_common::log::field("resuming", resuming));

  if (__builtin_add_overflow(search.config.optimization_steps, search.state.attempts, &search.budget)) {
    return std::unexpected(PackageBuildError::invalid("search step budget overflow"));
  }
  return save_state(search);
}

// Lowers, beside the caller, the step that candidate `index` of `candidates`
// would start should it win the current step, with the candidates before it
// charged as `improve` charges them; nothing unless another step follows.
LoweredAhead lower_step_after(const Search& search, const std::vector<Baseline>& candidates, std::size_t index) {
  if (index >= candidates.size() || search.state.attempts + index + 1 >= search.budget) return {};
  Baseline winner = completed_alternatives(candidates[index], search.incumbent.alternatives);
  std::vector<Recipe> visited = search.state.visited;
  for (std::size_t i = 0; i <= index; ++i) visited.push_back(candidates[i].recipe);
  return lower_ahead(search.inputs, true, std::move(winner), std::move(visited));
}

// The trial of the current step's candidates against the incumbent.
Trial trial_of(const Search& search, std::shared_ptr<const std::vector<Baseline>> candidates,
               exchange::reuse::ExchangeScheduleCache recipes) {
  return Trial{.inputs = search.inputs,
               .candidates = std::move(candidates),
               .mapping = search.state.mapping,
               .recipes = std::move(recipes),
               .cycles = search.built.cycles,
               .attempts = search.state.attempts};
}

// Starts evaluating the next step's first candidate beside the tile-mapping
// attempt about to run, with the step after it lowered beside too: the step
// is as good as decided when the attempt ends, should it not change the
// incumbent. Only when the step will run, memory holds a second candidate
// build beside the attempt, and the attempt was not started beside the
// incumbent: such an attempt has mostly run by now, and the recipes it
// leaves would send any candidate that looks one up to be built again, after
// its step had waited for it.
std::optional<StepAhead> start_step_ahead(Search& search) {
  if (!search.prepared || search.prepared->empty() || search.state.attempts >= search.budget) return std::nullopt;
  if (search.mapping_ahead.outcome.started()) return std::nullopt;
  if (!search.runs.room_for_two()) return std::nullopt;
  const auto first = std::make_shared<const std::vector<Baseline>>(1, search.prepared->front());
  return StepAhead{.first = evaluate_ahead(trial_of(search, first, search.recipes)),
                   .next = lower_step_after(search, *first, 0)};
}

// Asks what was started beside the tile-mapping attempt to stop, and waits for it.
void drop_step_ahead(Search& search) {
  if (!search.step_ahead) return;
  search.step_ahead->first.outcome.drop();
  search.step_ahead->next.drop();
  search.step_ahead.reset();
}

// The incumbent validated under `mapping`: as started beside the
// incumbent's own validation when the recipes held now lead to the same
// schedules, else now. No cycles
// to beat: the search keeps the attempt's schedules whatever its outcome.
std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validate_mapping(
    Search& search, const std::vector<std::uint16_t>& mapping, ExpansionHandOver& expansion) {
  if (std::optional<MappingOutcome> ahead = take_mapping_outcome(search.mapping_ahead, search.recipes.recipes())) {
    search.recipes = std::move(ahead->recipes);
    return std::move(ahead->validated);
  }
  return validate_incumbent(search, working(search), mapping, &expansion);
}

std::expected<void, PackageBuildError> try_tile_mapping(Search& search) {
  // The incumbent's expansion goes no further than this attempt. Its
  // program and checkpoints are the attempt's; the working configuration
  // differs from the incumbent's only by input formats, which expansion
  // never reads.
  ExpansionHandOver expansion = std::exchange(search.incumbent_expansion, {});
  search.state.mapping_checked = true;
  std::optional<ProposedMapping> early = std::exchange(search.proposed_mapping, std::nullopt);
  ProposedMapping proposed = early ? std::move(*early) : build_phase("propose_tile_mapping", [&] {
    return back_end(search).propose_mapping(search.built.plan.low, search.built.plan.placement);
  });
  if (!proposed) {
    ZUR_LOG(Info, kSearchTarget, "retained incumbent after mapping estimate failed",
            zur_common::log::field("error", proposed.error().message()));
  } else if (*proposed) {
    ++search.state.attempts;
    search.step_ahead = start_step_ahead(search);
    auto validated = validate_mapping(search, **proposed, expansion);
    ZUR_ASSERT(!validated || validated->has_value(), "a validation without cycles to beat gives a candidate");
    if (!validated) {
      ZUR_LOG(Info, kSearchTarget, "retained feasible tile mapping",
              zur_common::log::field("error", validated.error().message()));
    } else if ((*validated)->cycles < search.built.cycles) {
      ZUR_LOG(Info, kSearchTarget, "accepted tile mapping improvement",
              zur_common::log::field("before", search.built.cycles),
              zur_common::log::field("after", (*validated)->cycles));
      search.built = std::move(**validated);
      search.state.mapping = std::move(**proposed);
      // Evaluated against the incumbent this attempt replaced.
      drop_step_ahead(search);
    } else {
      ZUR_LOG(Info, kSearchTarget, "retained incumbent tile mapping");
    }
  }
  return save_state(search);
}

void accept(Search& search, Baseline winner, Winner built, std::size_t index) {
  ZUR_LOG(Info, kSearchTarget, "accepted local layout improvement",
          zur_common::log::field("attempt", search.state.attempts + index),
          zur_common::log::field("before", search.built.cycles), zur_common::log::field("after", built.built.cycles),
          zur_common::log::field("changed_operations", changed_operations(search.incumbent.recipe, winner.recipe)),
          zur_common::log::field("opened_boundaries", opened_boundaries(search.incumbent.recipe, winner.recipe)));
  search.state.attempts += index + 1;
  // The winner's alternatives, completed by the old incumbent's for operations it lacks.
  search.incumbent = completed_alternatives(std::move(winner), search.incumbent.alternatives);
  search.built = std::move(built.built);
  search.recipes = std::move(built.recipes);
}

// The step's candidates: lowered ahead or now, at most the budget left.
std::expected<std::vector<Baseline>, PackageBuildError> step_candidates(Search& search) {
  return build_phase("lower_candidates", [&]() -> std::expected<std::vector<Baseline>, PackageBuildError> {
    std::vector<Baseline> kept = search.prepared ? std::move(*search.prepared)
                                                 : lowered_candidates(*search.inputs, search.incumbent, search.state.visited);
    search.prepared.reset();
    const std::uint64_t remaining = search.budget - search.state.attempts;
    if (kept.size() > remaining) kept.resize(static_cast<std::size_t>(remaining));
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::string scope = fmt::format("local-{}-candidate-{}", search.state.attempts, i);
      if (auto profiled = memory_profile(graph_of(search), working(search), kept[i], scope); !profiled) {
        return std::unexpected(std::move(profiled.error()));
      }
    }
    return kept;
  });
}

// The first winner among the step's candidates, the step after it lowered
// meanwhile should that be the first or the second candidate: most steps
// that find a winner find it first, and a first that loses leaves the step
// to the second, built beside it.
std::optional<zur_common::Found<Winner>> step_winner(Search& search,
                                                     std::shared_ptr<const std::vector<Baseline>> candidates) {
  std::optional<std::optional<Winner>> first;
  std::array<LoweredAhead, 2> after;
  if (std::optional<StepAhead> ahead = std::exchange(search.step_ahead, std::nullopt)) {
    first = take_outcome(ahead->first, search.recipes.recipes());
    // The step after a first candidate known to have lost can never be taken.
    if (first && *first) {
      after[0] = std::move(ahead->next);
    } else {
      ahead->next.drop();
    }
  }
  if (!first) after[0] = lower_step_after(search, *candidates, 0);
  // A first candidate known to have won leaves nothing to the second.
  if (!first || !*first) after[1] = lower_step_after(search, *candidates, 1);
  auto found = search.runs.first_winner(
      std::make_shared<const Trial>(trial_of(search, candidates, search.recipes)), std::move(first));
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (found && found->index == i) {
      search.prepared = take_lowered(after[i]);
    } else {
      after[i].drop();
    }
  }
  return found;
}

// One improvement step; false when no candidate was left to build.
std::expected<bool, PackageBuildError> improve(Search& search) {
  auto lowered = step_candidates(search);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  if (lowered->empty()) return false;
  const auto candidates = std::make_shared<const std::vector<Baseline>>(std::move(*lowered));
  ZUR_LOG(Info, kSearchTarget, "evaluating ordered local candidates concurrently",
          zur_common::log::field("candidates", candidates->size()),
          zur_common::log::field("threads", tbb::this_task_arena::max_concurrency()));

  auto found = step_winner(search, candidates);
  const std::size_t charged = found ? found->index + 1 : candidates->size();
  for (std::size_t i = 0; i < charged; ++i) search.state.visited.push_back((*candidates)[i].recipe);
  if (found) {
    // A copy: followers past the winner may still read the candidates.
    accept(search, (*candidates)[found->index], std::move(found->value), found->index);
  } else {
    search.state.attempts += candidates->size();
  }
  if (auto saved = save_state(search); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

}  // namespace

std::expected<SearchResult, PackageBuildError> optimize(const graph::ComputeGraph& graph,
                                                        const mid::PipelineConfig& config,
                                                        const std::optional<std::vector<std::uint16_t>>& tile_mapping,
                                                        const SearchBackEnd& back_end) {
  Search search(graph, config, back_end);
  if (auto ready = set_up(search, tile_mapping); !ready) {
    drop_mapping_ahead(search);
    return std::unexpected(std::move(ready.error()));
  }

  if (tries_tile_mapping(search)) {
    if (auto mapped = try_tile_mapping(search); !mapped) return std::unexpected(std::move(mapped.error()));
  }
  while (search.state.attempts < search.budget) {
    auto stepped = improve(search);
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) break;
  }
  // Followers still running were asked to stop when their step was decided.
  drop_step_ahead(search);
  search.runs.join();
  return SearchResult{.plan = std::move(search.built.plan),
                      .application = std::move(search.built.application),
                      .estimated_cycles = search.built.cycles};
}

}  // namespace zur_codegen::package::local
