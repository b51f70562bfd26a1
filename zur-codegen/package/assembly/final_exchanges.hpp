// The final pass's storage and exchanges: the tensors placed into what the
// sizing pass left, the exchanges lowered for that placement with the
// candidate's schedule recipes (so the schedules made here are kept), the
// placement improved for fewer exchange conflicts where that pays, and the
// final program's cycles estimated from its scheduled phases.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

#include "zur-codegen/estimate/program/program_cycles.hpp"
#include "zur-codegen/exchange/lowered_exchanges.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/placement/improve_exchange_placement.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package::assembly {

// Phase "place_storage": placed at offset 0 into `available` (`Placement`).
std::expected<place::Placement, PackageBuildError> place_final_storage(const low::LowProgram& program,
                                                                       std::span<const memory::AddressRange> available);

// Phase "lower_exchanges": every phase lowered with `recipes`, which keeps
// the schedules made (`ExchangeLowering`).
std::expected<exchange::LoweredExchanges, PackageBuildError> lower_final_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology,
    bool diagnostics, exchange::reuse::ExchangeScheduleCache& recipes, std::stop_token stop = {});

// The final placement's exchanges, and the offset placement to try instead
// with its exchanges lowered ahead.
struct FinalExchanges {
  exchange::LoweredExchanges lowered;
  std::optional<placement::OffsetPlacement> best;
  std::optional<placement::OffsetLoweringAhead> ahead;
};

// Phase "lower_exchanges" as above, with the offset placement to try
// instead (`best_offset_placement` in `available`) scored beside it, and its
// exchanges lowered beside too once scored, from the recipes as they were
// before this lowering. The lowering's error comes first, then the scoring's.
// The scoring shares `program`, which nobody may change until this returns.
std::expected<FinalExchanges, PackageBuildError> lower_final_exchanges_scoring_offsets(
    std::shared_ptr<const low::LowProgram> program, const place::Placement& placement,
    std::span<const memory::AddressRange> available,
    const zur_exchange::Topology& topology, bool diagnostics, exchange::reuse::ExchangeScheduleCache& recipes,
    std::stop_token stop = {});

// Phase "optimize_exchange_placement": the placement improvement with the
// scored offset placement `final.best`, its exchanges lowered ahead, and
// `row_capacity` bytes of exchange rows per tile; `recipes` is only read.
std::expected<placement::PlacedExchanges, PackageBuildError> optimize_final_exchange_placement(
    const low::LowProgram& program, const zur_exchange::Topology& topology, place::Placement placement,
    FinalExchanges final, std::uint32_t row_capacity, const exchange::reuse::ExchangeScheduleCache& recipes,
    std::stop_token stop = {});

// (cycles, exchange cycles) of the program with its scheduled phases (`Low`);
// logs INFO "costed final placed program" with `final_cycles` and
// `final_exchange`.
std::expected<estimate::program::ProgramCycles, PackageBuildError> cost_final_program(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases);

}  // namespace zur_codegen::package::assembly
