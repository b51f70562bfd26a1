// Places a phase's relocated transfers the way a stored recipe says, with
// no search: each transfer at the recipe's width, in the recipe's order. The
// result only counts when it encodes into the recipe's address-free rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/reuse/schedule_recipe.hpp"
#include "zur-codegen/exchange/scheduled_pending.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange::reuse {

// The accepted replay as the "reused" road (no improvements, its own horizon
// as initial horizon); nothing when the recipe does not fit the transfers (a
// different count, a paired width the transfer no longer allows) or the rows
// differ; an error when a step of the replay fails (alternatives, receive
// configuration, placement after the alignment retry, finishing the rows).
std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> replay_recipe(
    const ScheduleRecipe& recipe, const zur_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::uint16_t tile_count);

// The replay a selection takes for a phase whose transfers have `fingerprint`:
// nothing when there is no recipe, it does not fit this shape, its replay
// fails (logged at debug) or encodes into other rows. A replay taken is
// logged at INFO, "reused exchange optimization after validating relocated
// rows" (`phase`). The cache's selection and the rebase of a lowering run
// ahead both ask this, so that they cannot disagree on which phases replay,
// and both take the replay it gives.
std::optional<ScheduledPending> taken_replay(const ScheduleRecipe* recipe, std::uint64_t fingerprint,
                                             const zur_exchange::Topology& topology,
                                             std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                                             std::uint32_t phase_index);

}  // namespace zur_codegen::exchange::reuse
