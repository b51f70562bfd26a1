#include "zur-codegen/package/local/optimize.hpp"

#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/local/checkpoint/context_string.hpp"
#include "zur-codegen/package/local/checkpoint/state.hpp"
#include "zur-codegen/package/local/memory_profile.hpp"
#include "zur-codegen/package/local/lowered_candidates.hpp"
#include "zur-codegen/package/local/pool_threads.hpp"
#include "zur-codegen/package/local/recipe_changes.hpp"
#include "zur-codegen/package/local/run_ahead.hpp"
#include "zur-codegen/package/local/search_log_target.hpp"
#include "zur-common/heap_policy.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::local {

namespace {

using mid::baseline::Baseline;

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
  // Counts every incumbent the search has had: work run ahead for one is
  // taken only while it is still the one.
  std::uint64_t incumbents = 0;
  ValidatedCandidate built;
  std::uint64_t budget = 0;
  // The candidate builds and what runs ahead of the search.
  RunAhead ahead;
};

const graph::ComputeGraph& graph_of(const Search& search) { return *search.inputs->graph; }
const mid::PipelineConfig& working(const Search& search) { return search.inputs->working; }
const SearchBackEnd& back_end(const Search& search) { return *search.inputs->back_end; }

// Whether the search tries a modelled tile mapping once its incumbent is validated.
bool tries_tile_mapping(const Search& search) {
  return search.config.optimization_steps != 0 && !search.state.mapping_checked && !search.state.mapping;
}

// The search's point now, which work run ahead is started from and checked against.
SearchPoint point_of(const Search& search) {
  return SearchPoint{.incumbent = search.incumbents,
                     .visited = search.state.visited.size(),
                     .cycles = search.built.cycles,
                     .mapping = search.state.mapping};
}

void make_incumbent(Search& search, Baseline incumbent) {
  search.incumbent = std::move(incumbent);
  ++search.incumbents;
}

// Sets the working configuration: the graph inputs pinned to the incumbent
// program's input formats, from `unpinned`.
void pin_input_formats(Search& search, const mid::PipelineConfig& unpinned) {
  search.inputs = with_pinned_input_formats(*search.inputs, unpinned, search.incumbent.program);
}

// Every step ends here, its losing builds just dropped.
std::expected<void, PackageBuildError> save_state(Search& search) {
  auto saved = build_phase("save_search_state", [&] {
    return checkpoint::State::save(search.state, search.config, search.incumbent, working(search));
  });
  zur_common::release_freed_memory();
  return saved;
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

// Validates the incumbent as set up, leaving its expansion for the
// tile-mapping attempt when one follows, which may then start early.
std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validate_set_up_incumbent(
    Search& search, const mid::PipelineConfig& unpinned, bool propose_early) {
  ExpansionHandOver* hand_over = search.ahead.validating_incumbent(
      tries_tile_mapping(search), propose_early, search.inputs, search.incumbent, search.recipes, point_of(search));
  auto validated = validate_incumbent(search, unpinned, search.state.mapping, hand_over);
  search.ahead.incumbent_validated(validated.has_value());
  return validated;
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
  make_incumbent(search, std::move(*lean));
  // The schedules kept belong to the program that failed.
  search.recipes = exchange::reuse::ExchangeScheduleCache(search.config.exchange_stream_words.value_or(0));
  pin_input_formats(search, unpinned);
  auto validated = validate_set_up_incumbent(search, unpinned, false);
  if (!validated) return std::unexpected(std::move(failed).with_fallback(std::move(validated.error())));
  return validated;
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
  make_incumbent(search, std::move(*lowered));
  // The incumbent is validated as lowered, before its input formats are pinned.
  pin_input_formats(search, unpinned);
  // The first step's candidates depend on the lowered incumbent alone.
  if (search.config.optimization_steps != 0) {
    search.ahead.lower_first_step(search.inputs, search.incumbent, search.state.visited, point_of(search));
  }
  auto validated = validate_set_up_incumbent(search, unpinned, true);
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

// The trial of the current step's candidates (none yet when not given)
// against the incumbent.
Trial trial_of(const Search& search, std::shared_ptr<const std::vector<Baseline>> candidates = nullptr) {
  return Trial{.inputs = search.inputs,
               .candidates = std::move(candidates),
               .mapping = search.state.mapping,
               .recipes = search.recipes,
               .cycles = search.built.cycles,
               .attempts = search.state.attempts};
}

StepHistory history_of(const Search& search) {
  return StepHistory{.alternatives = search.incumbent.alternatives, .visited = search.state.visited, .budget = search.budget};
}

// The tile-mapping attempt started once the incumbent was placed, when that
// is what validating it now gives; the search then keeps the attempt's
// schedules, whatever its outcome, as it keeps those of its own validation.
std::optional<std::expected<std::optional<ValidatedCandidate>, PackageBuildError>> mapping_validated_ahead(
    Search& search) {
  std::optional<MappingOutcome> ahead = search.ahead.take_mapping_attempt(point_of(search), search.recipes.recipes());
  if (!ahead) return std::nullopt;
  search.recipes = std::move(ahead->recipes);
  return std::move(ahead->validated);
}

std::expected<void, PackageBuildError> try_tile_mapping(Search& search) {
  // The incumbent's expansion goes no further than this attempt. Its
  // program and checkpoints are the attempt's; the working configuration
  // differs from the incumbent's only by input formats, which expansion
  // never reads.
  ExpansionHandOver expansion = search.ahead.take_incumbent_expansion();
  search.state.mapping_checked = true;
  std::optional<ProposedMapping> early = search.ahead.take_proposed_mapping();
  ProposedMapping proposed = early ? std::move(*early) : build_phase("propose_tile_mapping", [&] {
    return back_end(search).propose_mapping(search.built.plan.low, search.built.plan.placement);
  });
  // The machine's failure ends the search; only the attempt's own may leave the incumbent's mapping.
  if (!proposed && is_machine_failure(proposed.error())) return std::unexpected(std::move(proposed.error()));
  if (!proposed) {
    ZUR_LOG(Info, kSearchTarget, "retained incumbent after mapping estimate failed",
            zur_common::log::field("error", proposed.error().message()));
  } else if (*proposed) {
    ++search.state.attempts;
    search.ahead.evaluate_first_candidate(trial_of(search), history_of(search), point_of(search));
    auto validated = mapping_validated_ahead(search);
    if (!validated) {
      if (auto room = search.ahead.room_for_build(); !room) return std::unexpected(std::move(room.error()));
      // No cycles to beat: the incumbent is validated under the mapping.
      validated = validate_incumbent(search, working(search), **proposed, &expansion);
    }
    ZUR_ASSERT(!*validated || (*validated)->has_value(), "a validation without cycles to beat gives a candidate");
    if (!*validated && is_machine_failure(validated->error())) return std::unexpected(std::move(validated->error()));
    if (!*validated) {
      ZUR_LOG(Info, kSearchTarget, "retained feasible tile mapping",
              zur_common::log::field("error", validated->error().message()));
    } else if ((**validated)->cycles < search.built.cycles) {
      ZUR_LOG(Info, kSearchTarget, "accepted tile mapping improvement",
              zur_common::log::field("before", search.built.cycles),
              zur_common::log::field("after", (**validated)->cycles));
      search.built = std::move(***validated);
      search.state.mapping = std::move(**proposed);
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
  make_incumbent(search, next_incumbent(std::move(winner), search.incumbent.alternatives));
  search.built = std::move(built.built);
  search.recipes = std::move(built.recipes);
}

// The step's candidates: lowered ahead or now, at most the budget left.
std::expected<std::vector<Baseline>, PackageBuildError> step_candidates(Search& search) {
  return build_phase("lower_candidates", [&]() -> std::expected<std::vector<Baseline>, PackageBuildError> {
    std::optional<std::vector<Baseline>> ahead = search.ahead.take_candidates(point_of(search));
    std::vector<Baseline> kept =
        ahead ? std::move(*ahead) : lowered_candidates(*search.inputs, search.incumbent, search.state.visited);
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

// One improvement step; false when no candidate was left to build.
std::expected<bool, PackageBuildError> improve(Search& search) {
  auto lowered = step_candidates(search);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  if (lowered->empty()) return false;
  const auto candidates = std::make_shared<const std::vector<Baseline>>(std::move(*lowered));
  ZUR_LOG(Info, kSearchTarget, "evaluating ordered local candidates concurrently",
          zur_common::log::field("candidates", candidates->size()), zur_common::log::field("threads", pool_threads()));

  auto found = search.ahead.first_winner(std::make_shared<const Trial>(trial_of(search, candidates)),
                                         history_of(search), point_of(search));
  if (!found) return std::unexpected(std::move(found.error()));
  const std::size_t charged = *found ? (*found)->index + 1 : candidates->size();
  for (std::size_t i = 0; i < charged; ++i) search.state.visited.push_back((*candidates)[i].recipe);
  if (*found) {
    // A copy: followers past the winner may still read the candidates.
    accept(search, (*candidates)[(*found)->index], std::move((*found)->value), (*found)->index);
  } else {
    search.state.attempts += candidates->size();
  }
  if (auto saved = save_state(search); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

// The whole search, up to its result in `search.built`; every way out of
// it, an error or the end of its steps, returns to `optimize`, which ends
// what runs ahead.
std::expected<void, PackageBuildError> run_search(Search& search,
                                                  const std::optional<std::vector<std::uint16_t>>& tile_mapping) {
  if (auto ready = set_up(search, tile_mapping); !ready) return ready;
  if (tries_tile_mapping(search)) {
    if (auto mapped = try_tile_mapping(search); !mapped) return mapped;
  }
  while (search.state.attempts < search.budget) {
    auto stepped = improve(search);
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) break;
  }
  return {};
}

}  // namespace

std::expected<SearchResult, PackageBuildError> optimize(const graph::ComputeGraph& graph,
                                                        const mid::PipelineConfig& config,
                                                        const std::optional<std::vector<std::uint16_t>>& tile_mapping,
                                                        const SearchBackEnd& back_end) {
  Search search(graph, config, back_end);
  // What runs ahead ends here, whichever way the search returned: with an
  // error, that error wins over what the work threw; with a result, what the
  // work threw reaches the caller. Followers still running were asked to
  // stop when their step was decided.
  if (auto searched = run_search(search, tile_mapping); !searched) {
    search.ahead.abandon();
    return std::unexpected(std::move(searched.error()));
  }
  search.ahead.finish();
  return SearchResult{.plan = std::move(search.built.plan),
                      .application = std::move(search.built.application),
                      .estimated_cycles = search.built.cycles};
}

}  // namespace zur_codegen::package::local
