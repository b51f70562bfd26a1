/*
 * Splits the schedule cache into one cache per exchange phase, lowers the phases in parallel,
 * merges the caches back and gathers the results. Repeat inputs come first, so a failure there
 * returns before the cache is touched. The merge runs after the parallel map and before its error
 * is looked at. Position links the steps: task i takes graph phase i and split cache i, and its
 * result becomes entry i of both output lists.
 */
#include "zur-codegen/exchange/lower_exchanges_cached.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/lower_physical_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/reuse/split_schedule_cache.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::exchange {
namespace {

// Keeps graph order, because the caches split from these ids are later picked by the phase's
// position in the graph.
std::vector<low::graph::ExchangePhaseId> phase_ids(const low::graph::TileGraph& graph) {
  std::vector<low::graph::ExchangePhaseId> ids;
  ids.reserve(graph.exchange_phases.size());
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) ids.push_back(phase.id);
  return ids;
}

LoweredExchanges assembled_exchanges(std::uint16_t tile_count, std::vector<LoweredPhase> lowered) {
  LoweredExchanges result;
  result.phases.reserve(lowered.size());
  result.snapshot.schema_version = kExchangeScheduleSchemaVersion;
  result.snapshot.tile_count = tile_count;
  result.snapshot.phases.reserve(lowered.size());
  // One pass fills both lists, so `phases[i]` and `snapshot.phases[i]` come from the same lowered
  // phase.
  for (LoweredPhase& one : lowered) {
    result.phases.push_back(std::move(one.phase));
    result.snapshot.phases.push_back(std::move(one.problem));
  }
  return result;
}

}  // namespace

std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(const low::LowProgram& program,
                                                                             const place::Placement& placement,
                                                                             const zur_exchange::Topology& topology,
                                                                             bool diagnostics,
                                                                             reuse::ExchangeScheduleCache& cache,
                                                                             std::stop_token stop) {
  const low::graph::TileGraph& graph = *program.graph;
  const auto inputs = repeat_inputs(program.repeat_runs);
  if (!inputs) return std::unexpected(inputs.error());

  // Each task owns its phase's cache, so no recipe is locked or copied while
  // the phases run; the caches go back before any error is returned.
  const std::vector<low::graph::ExchangePhaseId> ids = phase_ids(graph);
  std::vector<reuse::ExchangeScheduleCache> per_phase = reuse::split_schedule_cache(cache, ids);
  // The struct refers to `*inputs` instead of copying it, so that local must outlive the parallel
  // map. The log span is captured here because the tasks may run on other threads, where the
  // current span can be a different one.
  const PhaseLoweringInputs shared{program,     placement,
                                   topology,    *inputs,
                                   diagnostics, zur_common::log::SpanContext::current(),
                                   std::move(stop)};
  // Isolated: a validation waits for its slowest phase only, not for a
  // phase of another validation lowering beside it that its thread took up
  // while it waited.
  auto lowered = zur_common::isolated([&] {
    return zur_common::parallel_map(graph.exchange_phases.size(), [&](std::size_t index) {
      return lower_physical_phase(shared, graph.exchange_phases[index], per_phase[index]);
    });
  });
  reuse::merge_schedule_caches(cache, per_phase);
  if (!lowered) return std::unexpected(std::move(lowered).error());
  return assembled_exchanges(graph.tile_count, std::move(*lowered));
}

}  // namespace zur_codegen::exchange
