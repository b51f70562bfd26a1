// Lowers one physical exchange phase of a placed program: prepares its word
// transfers, takes its schedule through the phase's reuse cache, reports
// large phases (and, with diagnostics on, what repeat safety costs and how
// good the schedule is) and finishes it into rows, row patches and
// activities, beside the snapshot problem of the transfers it scheduled.
// Runs as one task of the parallel exchange lowering; it reads the shared
// inputs only and changes nothing but its own per-phase cache.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/scheduled_pending.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-common/log.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// What every phase of one lowering shares, read only.
struct PhaseLoweringInputs {
  const low::LowProgram& program;
  const place::Placement& placement;
  const zur_exchange::Topology& topology;
  const RepeatInputs& repeat_inputs;
  // Adds the repeat-safety comparison and the scheduler diagnostics; changes
  // nothing in the result.
  bool diagnostics = false;
  // The lowering caller's log span, entered for the whole run so that the
  // phase's events nest under it on whichever thread runs it.
  zur_common::log::SpanContext span;
  // Asked to stop, a phase not yet begun gives up at once and a running
  // one in its placement loops.
  std::stop_token stop;
};

struct LoweredPhase {
  PhysicalExchangePhase phase;
  // The scheduled transfers, with the widths the cache chose.
  ExchangeScheduleProblem problem;
};

// Errors of preparation, selection, the comparison schedule (diagnostics
// on) and finishing are returned unchanged; the cache keeps whatever
// selection stored, also when a later step fails.
std::expected<LoweredPhase, ExchangeLoweringError> lower_physical_phase(const PhaseLoweringInputs& inputs,
                                                                       const low::graph::ExchangePhase& phase,
                                                                       reuse::ExchangeScheduleCache& cache);

// The rest of `lower_physical_phase` once the phase's schedule is selected:
// `scheduled` reported and finished. `stream_words` is the selecting cache's.
std::expected<LoweredPhase, ExchangeLoweringError> finish_physical_phase(const PhaseLoweringInputs& inputs,
                                                                        const low::graph::ExchangePhase& phase,
                                                                        ScheduledPending scheduled,
                                                                        std::uint32_t stream_words);

}  // namespace zur_codegen::exchange
