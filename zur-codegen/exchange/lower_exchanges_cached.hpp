// The exchange scheduler's entry for one placed program: every exchange
// phase lowered as its own task on the data-parallel pool, each with the
// build's stored schedule recipe for that phase, and the recipes made or
// kept put back into the build's cache whatever the outcome. The result
// does not depend on the thread count or on the diagnostics switch.
#pragma once

#include <expected>
#include <stop_token>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/lowered_exchanges.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// The phases' events nest under the calling thread's current log span.
// `diagnostics` adds per phase the repeat-safety comparison and the
// scheduler diagnostics. On failure the error of one failing phase is
// returned, and `cache` still holds every recipe made during the call and
// every earlier one not replaced; entries of phases the program lacks are
// never touched. Once `stop` is requested, phases not yet begun and the
// placement loops of those running give up with `ExchangeLoweringError::stopped()`.
std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(const low::LowProgram& program,
                                                                             const place::Placement& placement,
                                                                             const zur_exchange::Topology& topology,
                                                                             bool diagnostics,
                                                                             reuse::ExchangeScheduleCache& cache,
                                                                             std::stop_token stop = {});

}  // namespace zur_codegen::exchange
