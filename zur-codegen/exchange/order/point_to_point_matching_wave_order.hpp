// An alternative placement order for point-to-point phases: the transfers
// go in waves, each a maximum set of ready transfers in which every tile
// sends at most one transfer and receives at most one, so that a wave can
// run at once. Among ready transfers with the same source and destination
// only the one earliest in the greedy schedule competes, and every list of
// the construction is kept in greedy order, so the waves stay close to the
// greedy schedule where the matching leaves a choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace zur_codegen::exchange::order {

// The layer of a source tile that is not part of the current search.
inline constexpr std::uint32_t kUnlayered = std::numeric_limits<std::uint32_t>::max();

// The waves in placement order, each sorted by greedy position (a transfer
// missing from `greedy_order` comes last, then by index). None unless the
// phase has at least two transfers, all with exactly one destination, a
// nonzero word count and, when paired, an even one, and its endpoint load is
// even enough: with S sending and R receiving tiles and M the most sends or
// receives of one tile, M <= 2 * ceil(n / max(1, min(S, R))). None also when
// a wave comes out empty before every transfer is placed.
std::optional<std::vector<std::vector<std::size_t>>> point_to_point_matching_waves(
    const SchedulingProblem& problem, std::span<const std::size_t> greedy_order);

// The waves one after the other: a topological order of all transfers.
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(const SchedulingProblem& problem,
                                                                           std::span<const std::size_t> greedy_order);

// Whether the phase suits waves at all: point-to-point only, and no tile
// carrying much more than an even share of the transfers (the bound above).
bool waves_fit_phase(const SchedulingProblem& problem);

// Whether a transfer's payload can go in a wave: some words, an even count
// when paired.
bool wave_payload_fits(const PendingTransfer& t);

// Lays out the rows of one matching round breadth first from the unmatched
// rows, writing `layers` (indexed by tile) and using `queue` as scratch;
// true when some search reaches a free destination.
bool layer_wave_rows(std::span<const std::uint16_t> rows, std::span<const PendingTransfer> transfers,
                     std::span<const std::vector<std::size_t>> candidates,
                     std::span<const std::optional<std::size_t>> row_matches,
                     std::span<const std::optional<std::uint16_t>> destination_matches,
                     std::span<std::uint32_t> layers, std::vector<std::uint16_t>& queue);

// One augmenting-path search of the wave matching (Hopcroft-Karp) from
// source tile `row`: tries the row's candidate transfers in order, taking a
// free destination tile, or one matched to a row exactly one layer deeper
// from which the search succeeds, and records the match. On failure the row
// leaves the layering. All lists are indexed by tile: `candidates` the
// candidate transfers of each row, `row_matches` each row's matched
// transfer, `destination_matches` each destination's matched row, `layers`
// each row's layer.
bool augment_ready_matching(std::uint16_t row, std::span<const PendingTransfer> transfers,
                            std::span<const std::vector<std::size_t>> candidates,
                            std::span<std::optional<std::size_t>> row_matches,
                            std::span<std::optional<std::uint16_t>> destination_matches, std::uint16_t tile_count,
                            std::span<std::uint32_t> layers);

}  // namespace zur_codegen::exchange::order
