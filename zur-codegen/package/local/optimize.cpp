#include "zur-codegen/package/local/optimize.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/local/candidate_waves.hpp"
#include "zur-codegen/package/local/checkpoint/context_string.hpp"
#include "zur-codegen/package/local/checkpoint/state.hpp"
#include "zur-codegen/package/local/memory_profile.hpp"
#include "zur-codegen/package/local/proposals.hpp"
#include "zur-common/beside_task.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::package::local {

namespace {

constexpr std::string_view kSearchTarget = "zur_codegen::package::local";

using CostModel = estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>;
using Alternatives = std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>>;
using Recipe = mid::baseline::Recipe;
using mid::baseline::Baseline;

struct Winner {
  ValidatedCandidate built;
  exchange::reuse::ExchangeScheduleCache recipes;
};

// What the lane fills in for a candidate evaluated ahead of its step: its
// outcome (a winner or not), and the step after it should it win.
struct AheadResults {
  std::optional<Winner> outcome;
  std::optional<std::vector<Baseline>> next;
};

// A step's first candidate evaluated beside the work that comes before the
// step, from the schedule recipes the search held when it started; every
// recipe lookup is journaled so the step can tell whether the recipes it
// holds by then would have led to the same schedules.
struct EvaluatedAhead {
  std::size_t wave = 0;
  exchange::reuse::RecipeMap start;
  std::shared_ptr<exchange::reuse::SelectionJournal> journal;
  std::shared_ptr<AheadResults> results;
  // The candidate with the incumbent's alternatives, from which the step
  // after it is lowered: held here while the lane reads it.
  std::shared_ptr<const Baseline> first;
};

// Everything one search keeps between its steps.
struct Search {
  Search(const graph::ComputeGraph& searched, const mid::PipelineConfig& configuration, const SearchBackEnd& back)
      : graph(searched),
        config(configuration),
        back_end(back),
        cost_model(configuration.tile_count),
        expansion_cache(std::make_shared<low::expand::cache::ExpansionCache>()),
        recipes(configuration.exchange_stream_words.value_or(0)),
        working(configuration) {}

  const graph::ComputeGraph& graph;
  const mid::PipelineConfig& config;
  const SearchBackEnd& back_end;
  CostModel cost_model;
  std::shared_ptr<low::expand::cache::ExpansionCache> expansion_cache;
  exchange::reuse::ExchangeScheduleCache recipes;
  mid::PipelineConfig working;
  checkpoint::State state;
  Baseline incumbent;
  ValidatedCandidate built;
  std::uint64_t budget = 0;
  // The largest resident growth one candidate build took at its peak, of
  // all measured (the incumbent's first). Never the last alone: memory that
  // a follower left running from the step before frees during a wave offsets
  // that wave's own growth.
  std::optional<std::uint64_t> candidate_growth;
  // The next step's lowered candidates, when they were made beside the work
  // that decided the incumbent they start from.
  std::optional<std::vector<Baseline>> prepared;
  // The next step's first candidate, evaluated beside the tile-mapping
  // attempt, until that step takes it.
  std::optional<EvaluatedAhead> evaluated_ahead;
  // The validated incumbent's expansion, from set-up to the tile-mapping
  // attempt, which validates the same program under another mapping. Its
  // graph is the incumbent plan's own until that attempt ends.
  ExpansionHandOver incumbent_expansion;
  // Declared last, destroyed first: a follower left running reads the
  // members above until it ends.
  FollowerLane lane;
};

// Whether the search tries a modelled tile mapping once its incumbent is validated.
bool tries_tile_mapping(const Search& search) {
  return search.config.optimization_steps != 0 && !search.state.mapping_checked && !search.state.mapping;
}

// Where the incumbent's validation leaves its expansion: only when the
// tile-mapping attempt will take it.
ExpansionHandOver* incumbent_hand_over(Search& search) {
  return tries_tile_mapping(search) ? &search.incumbent_expansion : nullptr;
}

bool was_visited(const std::vector<Recipe>& visited, const Recipe& recipe) {
  return std::ranges::find(visited, recipe) != visited.end();
}

// The operations whose plan `winner` sets differently from `incumbent`, in id order.
std::vector<std::uint32_t> changed_operations(const Recipe& incumbent, const Recipe& winner) {
  std::vector<std::uint32_t> changed;
  for (const auto& [id, plan] : winner.plans) {
    const auto old = incumbent.plans.find(id);
    if (old == incumbent.plans.end() || !(old->second == plan)) changed.push_back(id.index);
  }
  return changed;
}

std::vector<std::uint32_t> opened_boundaries(const Recipe& incumbent, const Recipe& winner) {
  std::vector<std::uint32_t> opened;
  for (const auto id : winner.open_boundaries) {
    if (!incumbent.open_boundaries.contains(id)) opened.push_back(id.index);
  }
  return opened;
}

// The graph inputs are pinned to the incumbent program's input formats.
void pin_input_formats(Search& search) {
  const auto& graph_inputs = search.graph.inputs;
  const auto& program_inputs = search.incumbent.program.inputs;
  for (std::size_t i = 0; i < graph_inputs.size() && i < program_inputs.size(); ++i) {
    const mid::MidValueId value = program_inputs[i].value;
    ZUR_ASSERT(value.index < search.incumbent.program.values.size(), "a program input names a program value");
    search.working.inputs.insert_or_assign(graph_inputs[i].value,
                                           search.incumbent.program.values[value.index].tensor_type.format);
  }
}

std::expected<void, PackageBuildError> save_state(Search& search) {
  return build_phase("save_search_state", [&] {
    return checkpoint::State::save(search.state, search.config, search.incumbent, search.working);
  });
}

// The lowered candidates of a step from `incumbent` that are new (not in
// `visited`) and promise to be faster, in proposal order. They depend on
// nothing else the search keeps, which lets them be made ahead.
std::vector<Baseline> lowered_candidates(Search& search, const Baseline& incumbent, const std::vector<Recipe>& visited) {
  const std::vector<Recipe> proposed = proposals::generate(incumbent.recipe, incumbent.alternatives, search.graph,
                                                           search.working.max_parallel_reductions);
  const std::uint64_t incumbent_estimate = incumbent.program.estimated_cycles;
  std::vector<std::optional<Baseline>> lowered =
      zur_common::parallel_map(proposed.size(), [&](std::size_t i) -> std::optional<Baseline> {
        if (was_visited(visited, proposed[i])) return std::nullopt;
        auto baseline = mid::baseline::lower(search.graph, search.working, search.cost_model, proposed[i]);
        if (!baseline) {
          ZUR_LOG(Debug, kSearchTarget, "discarded invalid local recipe",
                  zur_common::log::field("error", baseline.error().message()));
          return std::nullopt;
        }
        if (was_visited(visited, baseline->recipe)) return std::nullopt;
        if (baseline->program.estimated_cycles >= incumbent_estimate) return std::nullopt;
        return std::move(*baseline);
      });
  std::vector<Baseline> survivors;
  for (auto& candidate : lowered) {
    if (candidate) survivors.push_back(std::move(*candidate));
  }
  std::ranges::stable_sort(survivors, {}, [](const Baseline& b) { return b.program.estimated_cycles; });
  return survivors;
}

// Lowers the candidates of the step that would start from `incumbent`, with
// `visited` charged, beside the caller's work, on cores that work leaves
// idle; `take` waits for them. Nothing is lowered unless `wanted`.
class LoweredAhead {
 public:
  LoweredAhead(Search& search, bool wanted, const Baseline& incumbent, std::vector<Recipe> visited) {
    if (!wanted) return;
    task_.emplace([&search, &incumbent, visited = std::move(visited), this] {
      lowered_ = lowered_candidates(search, incumbent, visited);
    });
  }

  std::optional<std::vector<Baseline>> take() {
    if (!task_) return std::nullopt;
    task_->wait();
    return std::move(lowered_);
  }

 private:
  // Declared first, destroyed last: the task, which writes it, ends before.
  std::optional<std::vector<Baseline>> lowered_;
  std::optional<zur_common::BesideTask> task_;
};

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

// The planner's own choice failed with `failed`, not fitting a tile: plans
// again for fewer exchanges and conversions and makes that program the
// incumbent, validated as lowered. When that program cannot be planned or
// built, `failed` stands, with the lean attempt's failure as its cause.
std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validate_exchange_lean(
    Search& search, const mid::PipelineConfig& unpinned, PackageBuildError failed) {
  auto lean = build_phase("lower_exchange_lean_incumbent", [&]() -> std::expected<Baseline, PackageBuildError> {
    auto baseline = mid::baseline::lower(search.graph, unpinned, search.cost_model, search.state.recipe,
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
  search.working = unpinned;
  pin_input_formats(search);
  auto validated = search.back_end.validate(search.incumbent, unpinned, search.state.mapping, search.expansion_cache,
                                            search.recipes, std::nullopt, incumbent_hand_over(search));
  if (!validated) return std::unexpected(std::move(failed).with_fallback(std::move(validated.error())));
  return validated;
}

std::expected<void, PackageBuildError> set_up(Search& search, const std::optional<std::vector<std::uint16_t>>& tile_mapping) {
  const std::string context = checkpoint::context_string(search.graph, search.config, tile_mapping);
  const bool resuming = search.config.load_search_state.has_value();
  if (resuming) {
    auto loaded = checkpoint::State::load(*search.config.load_search_state, context);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto accepted = checkpoint::accept_for_graph(*loaded, search.graph); !accepted) return accepted;
    search.state = std::move(*loaded);
    search.working.inputs = search.state.inputs;
  } else {
    search.state = checkpoint::State::create(context, tile_mapping);
  }

  auto lowered = build_phase("lower_incumbent", [&]() -> std::expected<Baseline, PackageBuildError> {
    auto baseline = mid::baseline::lower(search.graph, search.working, search.cost_model, search.state.recipe);
    if (!baseline) return std::unexpected(PackageBuildError(std::move(baseline.error())));
    if (resuming) baseline->alternatives = search.state.alternatives;
    if (auto profiled = memory_profile(search.graph, search.working, *baseline, "baseline"); !profiled) {
      return std::unexpected(std::move(profiled.error()));
    }
    return std::move(*baseline);
  });
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  search.incumbent = std::move(*lowered);
  // The incumbent is validated as lowered, before its input formats are pinned.
  const mid::PipelineConfig unpinned = search.working;
  pin_input_formats(search);
  auto validated = [&] {
    // The first step's candidates depend on the lowered incumbent alone.
    LoweredAhead ahead(search, search.config.optimization_steps != 0, search.incumbent, search.state.visited);
    const zur_common::ProcessMemory before = zur_common::read_process_memory();
    auto result = search.back_end.validate(search.incumbent, unpinned, search.state.mapping, search.expansion_cache,
                                           search.recipes, std::nullopt, incumbent_hand_over(search));
    search.candidate_growth = peak_growth(before, zur_common::read_process_memory());
    search.prepared = ahead.take();
    return result;
  }();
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

// What the evaluations of one step's candidates read of the search, fixed
// when the step starts: a follower may outlive the step it belongs to. The
// graph, working configuration, back end and expansion cache it reaches
// through `search` do not change once the search is set up.
struct Trial {
  const Search* search;
  std::shared_ptr<const std::vector<Baseline>> candidates;
  std::optional<std::vector<std::uint16_t>> mapping;
  exchange::reuse::ExchangeScheduleCache recipes;
  std::uint64_t cycles;
  std::uint64_t attempts;
};

// Validates candidate `index` on a private copy of the schedule recipes; a
// winner only when strictly faster than the incumbent. A non-winner's
// recipes are dropped, whatever its reason, so the back end may stop one
// that provably cannot be faster without changing the search's course.
std::optional<Winner> evaluate(const Trial& trial, std::size_t index) {
  const zur_common::log::ScopedSpan span("local_candidate", {zur_common::log::field("attempt", trial.attempts + index)});
  const Search& search = *trial.search;
  exchange::reuse::ExchangeScheduleCache recipes = trial.recipes;
  auto validated = search.back_end.validate((*trial.candidates)[index], search.working, trial.mapping,
                                            search.expansion_cache, recipes, trial.cycles, nullptr);
  if (!validated) {
    ZUR_LOG(Info, kSearchTarget, "retained feasible incumbent",
            zur_common::log::field("error", validated.error().message()));
    return std::nullopt;
  }
  if (!*validated) {
    ZUR_LOG(Info, kSearchTarget, "retained faster incumbent", zur_common::log::field("bounded", true),
            zur_common::log::field("cycles", trial.cycles));
    return std::nullopt;
  }
  if ((*validated)->cycles >= trial.cycles) {
    ZUR_LOG(Info, kSearchTarget, "retained faster incumbent",
            zur_common::log::field("candidate_cycles", (*validated)->cycles),
            zur_common::log::field("cycles", trial.cycles));
    return std::nullopt;
  }
  return Winner{std::move(**validated), std::move(recipes)};
}

// Starts evaluating the next step's first candidate in the lane, beside the
// tile-mapping attempt about to run, with the step after it lowered beside
// too: the step is as good as decided when the attempt ends, should it not
// change the incumbent. Only when the step will run and memory holds a
// second candidate build beside the attempt.
std::optional<EvaluatedAhead> start_evaluating_ahead(Search& search) {
  if (!search.prepared || search.prepared->empty() || search.state.attempts >= search.budget) return std::nullopt;
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (step_wave_size(0, search.candidate_growth, zur_common::read_process_memory().room(), threads) < 2) {
    return std::nullopt;
  }

  EvaluatedAhead ahead;
  ahead.start = search.recipes.recipes();
  ahead.journal = std::make_shared<exchange::reuse::SelectionJournal>();
  ahead.results = std::make_shared<AheadResults>();
  exchange::reuse::ExchangeScheduleCache recipes(search.recipes.stream_words(), ahead.start);
  recipes.keep_journal(ahead.journal);
  const auto trial = std::make_shared<const Trial>(
      Trial{.search = &search,
            .candidates = std::make_shared<const std::vector<Baseline>>(1, search.prepared->front()),
            .mapping = search.state.mapping,
            .recipes = std::move(recipes),
            .cycles = search.built.cycles,
            .attempts = search.state.attempts});
  const bool lowers_next = search.state.attempts + 1 < search.budget;
  if (lowers_next) {
    ahead.first = std::make_shared<const Baseline>(
        completed_alternatives(search.prepared->front(), search.incumbent.alternatives));
  }
  std::vector<Recipe> visited = search.state.visited;
  if (lowers_next) visited.push_back(ahead.first->recipe);
  ahead.wave = search.lane.start(
      lowers_next ? 3 : 2, [&search, trial, results = ahead.results, first = ahead.first,
                            visited = std::move(visited)](std::size_t task) {
        if (task == 1) {
          results->outcome = evaluate(*trial, 0);
        } else {
          results->next = lowered_candidates(search, *first, visited);
        }
      });
  return ahead;
}

// The outcome of the step's first candidate evaluated ahead, once the
// search's recipes are known to lead it to the same schedules as the
// recipes it was evaluated from; a winner then holds the recipes it would
// have left from these. Empty when there is none, or it must be evaluated again.
std::optional<AheadResults> take_evaluated_ahead(Search& search) {
  std::optional<EvaluatedAhead> ahead = std::exchange(search.evaluated_ahead, std::nullopt);
  if (!ahead) return std::nullopt;
  search.lane.wait(ahead->wave);
  const exchange::reuse::RecipeMap now = search.recipes.recipes();
  if (!exchange::reuse::lookups_agree(*ahead->journal, ahead->start, now)) {
    ZUR_LOG(Debug, kSearchTarget, "evaluating the first local candidate again",
            zur_common::log::field("reason", "the tile-mapping attempt changed schedules it looked up"));
    return std::nullopt;
  }
  AheadResults results = std::move(*ahead->results);
  if (results.outcome) {
    const auto rebased = [&](const exchange::reuse::ExchangeScheduleCache& finished) {
      return exchange::reuse::ExchangeScheduleCache(
          finished.stream_words(), exchange::reuse::rebase_recipes(finished.recipes(), ahead->start, now));
    };
    results.outcome->recipes = rebased(results.outcome->recipes);
    results.outcome->built.plan.schedule_recipes = rebased(results.outcome->built.plan.schedule_recipes);
  }
  return results;
}

std::expected<void, PackageBuildError> try_tile_mapping(Search& search) {
  // The incumbent's expansion goes no further than this attempt. Its
  // program and checkpoints are the attempt's; the working configuration
  // differs from the incumbent's only by input formats, which expansion
  // never reads.
  ExpansionHandOver expansion = std::exchange(search.incumbent_expansion, {});
  search.state.mapping_checked = true;
  auto proposed = build_phase("propose_tile_mapping", [&] { return search.back_end.propose_mapping(search.built.plan); });
  if (!proposed) {
    ZUR_LOG(Info, kSearchTarget, "retained incumbent after mapping estimate failed",
            zur_common::log::field("error", proposed.error().message()));
  } else if (*proposed) {
    ++search.state.attempts;
    search.evaluated_ahead = start_evaluating_ahead(search);
    // No cycles to beat: the search keeps this attempt's schedules whatever its outcome.
    auto validated = search.back_end.validate(search.incumbent, search.working, *proposed, search.expansion_cache,
                                              search.recipes, std::nullopt, &expansion);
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
      // Evaluated against the incumbent this attempt replaced; left to end in the lane.
      search.evaluated_ahead.reset();
    } else {
      ZUR_LOG(Info, kSearchTarget, "retained incumbent tile mapping");
    }
  }
  return save_state(search);
}

// The candidates in waves bounded by memory (`step_wave_size`), each sized
// from the largest growth measured per candidate, in this step or before it.
// A device-scale candidate can hold gigabytes while it is built; evaluating
// every candidate of a step at once has exhausted the machine's memory.
std::optional<zur_common::Found<Winner>> evaluate_in_waves(Search& search,
                                                           std::shared_ptr<const std::vector<Baseline>> candidates,
                                                           std::optional<std::optional<Winner>> first) {
  const std::size_t count = candidates->size();
  const auto trial = std::make_shared<const Trial>(Trial{.search = &search,
                                                         .candidates = std::move(candidates),
                                                         .mapping = search.state.mapping,
                                                         .recipes = search.recipes,
                                                         .cycles = search.built.cycles,
                                                         .attempts = search.state.attempts});
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  zur_common::ProcessMemory before = zur_common::read_process_memory();
  std::size_t in_flight = 0;
  // Charges the growth since the wave before began to each of its candidates;
  // the peak is the lifetime's, so it may predate the wave: an overestimate,
  // which only narrows the waves.
  const auto measure = [&] {
    const zur_common::ProcessMemory after = zur_common::read_process_memory();
    if (in_flight != 0) {
      search.candidate_growth = std::max(search.candidate_growth.value_or(0), peak_growth(before, after) / in_flight);
    }
    before = after;
    return after;
  };
  // Only the leader of the first wave, on this thread, takes the outcome evaluated ahead.
  const auto ahead = std::make_shared<std::optional<std::optional<Winner>>>(std::move(first));
  auto found = find_first_in_waves(
      count,
      [trial, ahead](std::size_t i) -> std::optional<Winner> {
        if (i == 0 && *ahead) return std::exchange(*ahead, std::nullopt).value();
        return evaluate(*trial, i);
      },
      [&](std::size_t begin) -> std::size_t {
        const zur_common::ProcessMemory now = measure();
        const std::size_t size = step_wave_size(begin, search.candidate_growth, now.room(), threads);
        in_flight = std::min(size, count - begin);
        ZUR_LOG(Debug, kSearchTarget, "sized the next wave of local candidates", zur_common::log::field("first", begin),
                zur_common::log::field("candidates", in_flight),
                zur_common::log::field("candidate_bytes", search.candidate_growth.value_or(0)),
                zur_common::log::field("room_bytes", now.room().value_or(0)));
        return size;
      },
      search.lane);
  measure();
  return found;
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

// One improvement step; false when no candidate was left to build.
std::expected<bool, PackageBuildError> improve(Search& search) {
  auto lowered = build_phase("lower_candidates", [&]() -> std::expected<std::vector<Baseline>, PackageBuildError> {
    std::vector<Baseline> kept = search.prepared ? std::move(*search.prepared)
                                                 : lowered_candidates(search, search.incumbent, search.state.visited);
    search.prepared.reset();
    const std::uint64_t remaining = search.budget - search.state.attempts;
    if (kept.size() > remaining) kept.resize(static_cast<std::size_t>(remaining));
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::string scope = fmt::format("local-{}-candidate-{}", search.state.attempts, i);
      if (auto profiled = memory_profile(search.graph, search.working, kept[i], scope); !profiled) {
        return std::unexpected(std::move(profiled.error()));
      }
    }
    return kept;
  });
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  if (lowered->empty()) return false;
  const auto candidates = std::make_shared<const std::vector<Baseline>>(std::move(*lowered));

  ZUR_LOG(Info, kSearchTarget, "evaluating ordered local candidates concurrently",
          zur_common::log::field("candidates", candidates->size()),
          zur_common::log::field("threads", tbb::this_task_arena::max_concurrency()));
  auto found = [&] {
    if (std::optional<AheadResults> ahead = take_evaluated_ahead(search)) {
      // Engaged even for a candidate that lost: its outcome is known.
      auto result = evaluate_in_waves(search, candidates,
                                      std::optional<std::optional<Winner>>(std::in_place, std::move(ahead->outcome)));
      if (result && result->index == 0) search.prepared = std::move(ahead->next);
      return result;
    }
    // Most steps that find a winner find it first, alone in the first wave:
    // the step after it is lowered meanwhile, should it be that one.
    const Baseline first = completed_alternatives(candidates->front(), search.incumbent.alternatives);
    std::vector<Recipe> visited = search.state.visited;
    visited.push_back(first.recipe);
    LoweredAhead ahead(search, search.state.attempts + 1 < search.budget, first, std::move(visited));
    auto result = evaluate_in_waves(search, candidates, std::nullopt);
    auto next = ahead.take();
    if (result && result->index == 0) search.prepared = std::move(next);
    return result;
  }();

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
  if (auto ready = set_up(search, tile_mapping); !ready) return std::unexpected(std::move(ready.error()));

  if (tries_tile_mapping(search)) {
    if (auto mapped = try_tile_mapping(search); !mapped) return std::unexpected(std::move(mapped.error()));
  }
  while (search.state.attempts < search.budget) {
    auto stepped = improve(search);
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) break;
  }
  return SearchResult{.plan = std::move(search.built.plan),
                      .application = std::move(search.built.application),
                      .estimated_cycles = search.built.cycles};
}

}  // namespace zur_codegen::package::local
