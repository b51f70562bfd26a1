// Every physical exchange phase of one placed program lowered for every
// tile, beside the program's exchange-schedule snapshot (the transfers each
// phase scheduled, without labels or traffic). Owns all its data; nothing in
// it refers to the program, the placement or the reuse cache.
#pragma once

#include <vector>

#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"

namespace zur_codegen::exchange {

struct LoweredExchanges {
  // One per exchange phase of the tile graph, in its phase order.
  std::vector<PhysicalExchangePhase> phases;
  // The graph's tile count and one problem per entry of `phases`, in the
  // same order.
  ExchangeScheduleSnapshot snapshot;

  friend bool operator==(const LoweredExchanges&, const LoweredExchanges&) = default;
};

}  // namespace zur_codegen::exchange
