// The assembly's exchange placement improvement: re-places the storage at a
// few start offsets, ranks the placements by how much their exchanges compete
// for SRAM memory elements, and keeps the best one only when its scheduled
// exchanges are faster and its exchange rows still fit every tile's table.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/lowered_exchanges.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package::placement {

struct PlacedExchanges {
  place::Placement placement;
  exchange::LoweredExchanges exchanges;
};

// The start offsets tried, in the order they are scored.
inline constexpr std::uint32_t kExchangePlacementOffsets[] = {4096, 8192, 12288, 16384, 20480, 24576, 28672};

// The best-scoring offset's placement, with its score and the baseline's.
struct OffsetPlacement {
  unsigned __int128 baseline_score = 0;
  unsigned __int128 score = 0;
  std::uint32_t offset = 0;
  place::Placement placement;
};

// The offset placement to try instead of `placement`: none when the program
// has no exchange phase, when `placement` has no conflict to remove, or when
// no offset scores below it; among equal scores the lowest offset. Needs no
// exchange lowered, so the assembly scores while it lowers the exchanges.
// Logs DEBUG "scored exchange placement" per offset.
std::expected<std::optional<OffsetPlacement>, PackageBuildError> best_offset_placement(
    const low::LowProgram& program, std::span<const memory::AddressRange> usable, const place::Placement& placement);

// The offset placement's exchanges lowered before the recipes they are to
// be lowered with are known: from a copy of the recipes as they were, with
// the journal of what the lowering looked up in it.
struct OffsetLoweringAhead {
  std::expected<exchange::LoweredExchanges, exchange::ExchangeLoweringError> lowered;
  std::shared_ptr<exchange::reuse::SelectionJournal> journal;
};

// `best`'s exchanges lowered from a journaled copy of `recipes`
// (`exchange::reuse::journaled_copy`). Its take differs from the whole-or-
// nothing `take_journaled`: `adopt_faster_placement` lowers again only the
// phases the recipes held by then would lead elsewhere.
OffsetLoweringAhead lower_offset_placement_ahead(const low::LowProgram& program, const zur_exchange::Topology& topology,
                                                 const OffsetPlacement& best,
                                                 const exchange::reuse::ExchangeScheduleCache& recipes,
                                                 std::stop_token stop);

// `placed` unchanged unless `best` (from `best_offset_placement`) schedules
// in fewer cycles and fits `row_capacity`, as below. `best`'s exchanges are
// those lowered `ahead` where `recipes` would have chosen the same (INFO
// "took exchange placement candidate lowered ahead" with the ids of the
// `phases_lowered_again`), else lowered now. A lowering of `best` that was
// asked to stop through `stop` fails the call instead of rejecting the
// placement.
std::expected<PlacedExchanges, PackageBuildError> adopt_faster_placement(
    const low::LowProgram& program, const zur_exchange::Topology& topology, PlacedExchanges placed,
    std::optional<OffsetPlacement> best, std::optional<OffsetLoweringAhead> ahead, std::uint32_t row_capacity,
    const exchange::reuse::ExchangeScheduleCache& recipes, std::stop_token stop = {});

// Returns `placement` and `exchanges` unchanged unless the best-scoring
// offset's placement schedules in fewer cycles (each phase weighed by its
// multiplicity) and needs at most `row_capacity` bytes of exchange rows on
// every tile of the device. `recipes` is only read: the candidate lowers
// with a copy of it. Logs DEBUG "scored exchange placement" per offset,
// INFO "evaluated exchange placement candidate", and INFO "rejected
// unschedulable exchange placement" when the candidate cannot be lowered.
std::expected<PlacedExchanges, PackageBuildError> improve_exchange_placement(
    const low::LowProgram& program, std::span<const memory::AddressRange> usable,
    const zur_exchange::Topology& topology, place::Placement placement, exchange::LoweredExchanges exchanges,
    std::uint32_t row_capacity, const exchange::reuse::ExchangeScheduleCache& recipes);

}  // namespace zur_codegen::package::placement
