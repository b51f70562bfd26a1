/*
 * Moves recipes out of one cache into per-phase caches and later stores them back, so between the
 * two calls the listed phases have no entry in the shared cache.
 */
#include "zur-codegen/exchange/reuse/split_schedule_cache.hpp"

#include <utility>

namespace zur_codegen::exchange::reuse {

std::vector<ExchangeScheduleCache> split_schedule_cache(ExchangeScheduleCache& cache,
                                                        std::span<const low::graph::ExchangePhaseId> phases) {
  std::vector<ExchangeScheduleCache> split;
  split.reserve(phases.size());
  for (const low::graph::ExchangePhaseId phase : phases) {
    RecipeMap own;
    // `take` removes the entry, so a phase listed twice would find its recipe only the first time.
    if (auto taken = cache.take(phase)) own.emplace(phase, std::move(taken));
    split.emplace_back(cache.stream_words(), std::move(own)).keep_journal(cache.journal());
  }
  return split;
}

void merge_schedule_caches(ExchangeScheduleCache& cache, std::span<const ExchangeScheduleCache> per_phase) {
  for (const ExchangeScheduleCache& own : per_phase) {
    // When two caches hold the same phase, the later one in the span wins.
    for (auto& [phase, recipe] : own.recipes()) cache.insert(phase, recipe);
  }
}

}  // namespace zur_codegen::exchange::reuse
