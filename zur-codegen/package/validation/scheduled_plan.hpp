// The placed, exchange-lowered form of one candidate, kept beside its
// package: the per-tile work (holding the shared tile graph), the placement
// its exchanges were lowered against and the phases as lowered.
#pragma once

#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::package::validation {

struct ScheduledPlan {
  low::LowProgram low;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> exchange_phases;
};

}  // namespace zur_codegen::package::validation
