/*
 * Encodes a finished schedule and derives from the encoded rows what repeats need. The rows yield
 * the send groups, the groups and activities yield a weight per transfer, and the weights lead to
 * each tile's outgoing bases. With those bases each row is then patched tile by tile. The first
 * failure returns its error and drops the partly built phase.
 */
#include "zur-codegen/exchange/finish_lowered_phase.hpp"

#include <optional>
#include <utility>

#include "zur-codegen/exchange/outgoing_iteration_bases.hpp"
#include "zur-codegen/exchange/repeat_outgoing_bases.hpp"
#include "zur-codegen/exchange/send_group_weights.hpp"
#include "zur-codegen/exchange/sender_groups.hpp"
#include "zur-codegen/exchange/tile_row_patches.hpp"
#include "zur-common/error.hpp"
#include "zur-exchange/row_patching.hpp"

namespace zur_codegen::exchange {
namespace {

// Keeps one entry per row in the same order, so that a tile number indexes rows and groups alike.
// The first row that cannot be split ends the search with its error.
std::expected<std::vector<std::vector<zur_exchange::AddressGroup>>, ExchangeLoweringError> row_send_groups(
    const std::vector<std::vector<std::uint32_t>>& rows) {
  std::vector<std::vector<zur_exchange::AddressGroup>> groups;
  groups.reserve(rows.size());
  for (const std::vector<std::uint32_t>& row : rows) {
    auto row_groups = zur_exchange::sender_address_instruction_groups(row);
    if (!row_groups) return std::unexpected(ExchangeLoweringError::exchange(row_groups.error()));
    groups.push_back(std::move(*row_groups));
  }
  return groups;
}

}  // namespace

std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_lowered_phase(
    low::graph::ExchangePhaseId phase, std::uint16_t tile_count, std::span<const PendingTransfer> transfers,
    std::vector<std::uint32_t> receive_bases, MaterializedSchedule schedule, const place::Placement& placement,
    const RepeatInputs& repeat_inputs) {
  auto programs = schedule.builder.finish();
  if (!programs) return std::unexpected(ExchangeLoweringError::exchange(programs.error()));
  // The loop below indexes rows, groups and activities by tile without further checks, so the
  // sizes must agree here.
  ZUR_ASSERT(programs->programs.size() == tile_count && schedule.activities.size() == tile_count,
             "the schedule covers the phase's tiles");

  PhysicalExchangePhase finished;
  finished.phase = phase;
  finished.horizon = schedule.horizon;
  // Has to run before the send groups are looked for, since they are read from `finished.rows`.
  take_encoded_rows(programs->programs, finished);

  const auto groups = row_send_groups(finished.rows);
  if (!groups) return std::unexpected(groups.error());
  const auto weights = send_group_weights(schedule.activities, *groups, transfers.size());
  if (!weights) return std::unexpected(weights.error());
  finished.outgoing_bases = repeat_outgoing_bases(sender_groups(transfers, *weights, tile_count), placement);

  finished.row_patches.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const auto bases = outgoing_iteration_bases(finished.outgoing_bases[tile], placement, repeat_inputs);
    if (!bases) return std::unexpected(bases.error());
    // The row is moved out here and its replacement stored two statements later, so nothing may
    // read `finished.rows[tile]` in between. The groups still describe the row as it was encoded.
    auto patched =
        tile_row_patches(std::move(finished.rows[tile]), (*groups)[tile], schedule.activities[tile], transfers, *bases);
    if (!patched) return std::unexpected(patched.error());
    finished.rows[tile] = std::move(patched->row);
    finished.row_patches.push_back(std::move(patched->patches));
  }

  finished.receive_bases = std::move(receive_bases);
  finished.tile_cycles = std::move(programs->tile_horizons);
  // Moved only now because the weights and every tile's patches read the activities.
  finished.activities = std::move(schedule.activities);
  return finished;
}

}  // namespace zur_codegen::exchange
