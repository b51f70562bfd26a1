// Around one parallel lowering of a program's exchanges, the build's cache is
// split into one cache per phase, so that each phase's task works on its own
// recipe without contention, and the per-phase caches are merged back
// afterwards, also when the lowering failed.
#pragma once

#include <span>
#include <vector>

#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::exchange::reuse {

// One cache per phase, in the given order, holding only that phase's entry
// (removed from `cache`) or none, and `cache`'s stream word count. Entries
// of phases not listed stay in `cache`.
std::vector<ExchangeScheduleCache> split_schedule_cache(ExchangeScheduleCache& cache,
                                                        std::span<const low::graph::ExchangePhaseId> phases);

// Every entry of every per-phase cache, in order, stored back into `cache`,
// replacing the entry under the same phase.
void merge_schedule_caches(ExchangeScheduleCache& cache, std::span<const ExchangeScheduleCache> per_phase);

}  // namespace zur_codegen::exchange::reuse
