// A lowering of a placed program's exchanges made ahead, from one map of
// recipes, taken as the lowering from another map: a phase keeps what it
// was lowered to where it would have been lowered the same from the other
// map, and is lowered again where it might not. Lets a lowering start
// before the recipes it must look up are known.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/lowered_exchanges.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

struct RebasedExchanges {
  LoweredExchanges exchanges;
  // The phases lowered again, in phase order.
  std::vector<low::graph::ExchangePhaseId> lowered_again;
};

// `ahead` is the lowering of `program` at `placement` whose recipe lookups
// `journal` holds. A phase keeps its lowering when it finds the same recipe
// in `now` as it found then, or when it was optimised afresh then and
// `now`'s recipe does not replay on it either: optimising a phase reads no
// recipe, so it comes out the same. Every other phase is lowered again from
// `now`'s recipe, on the pool. The result equals what
// `lower_exchanges_cached` makes from a copy of `now`, and `now`'s journal,
// if any, records the lookups that call would record; its errors, and
// `ExchangeLoweringError::stopped()` once `stop` is requested, are returned
// as that call returns them. `now` itself is only read.
std::expected<RebasedExchanges, ExchangeLoweringError> rebase_lowered_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology,
    LoweredExchanges ahead, const reuse::SelectionJournal& journal, const reuse::ExchangeScheduleCache& now,
    std::stop_token stop = {});

}  // namespace zur_codegen::exchange
