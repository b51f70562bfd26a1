// The placed, exchange-lowered form of one candidate, kept beside its
// package: the per-tile work (holding the shared tile graph), the placement
// its exchanges were lowered against, the phases as lowered, and the schedule
// recipes the whole back end settled on (the search adopts them when the
// candidate wins).
#pragma once

#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::package::validation {

struct ScheduledPlan {
  low::LowProgram low;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> exchange_phases;
  // Per exchange phase, with the stream-word setting; package assembly keeps
  // the schedules of its final lowering here.
  exchange::reuse::ExchangeScheduleCache schedule_recipes;
};

}  // namespace zur_codegen::package::validation
