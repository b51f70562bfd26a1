/*
 * Finds the memory elements under the row and under the tile's activities, flags each activity
 * that shares an element with the row, and then decodes the row's words. The flag works on whole
 * elements, so an activity can be flagged although its bytes do not meet the row's. A failure at
 * any step returns an error and no partial diagnosis.
 */
#include "zur-codegen/exchange/diagnostic/exchange_tile_diagnostic.hpp"

#include <algorithm>
#include <utility>

#include "zur-common/checked.hpp"

namespace zur_codegen::exchange::diagnostic {

std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(const PhysicalExchangePhase& phase,
                                                                                   std::uint16_t tile,
                                                                                   std::uint32_t row_address) {
  using E = ExchangeLoweringError;
  if (tile >= phase.rows.size()) return std::unexpected(E::diagnostic_tile(tile));
  const std::vector<std::uint32_t>& row = phase.rows[tile];
  const auto words = zur_common::checked_cast<std::uint32_t>(row.size());
  if (!words) return std::unexpected(E::overflow());
  std::vector<ExchangeMemoryElement> row_elements = word_range_elements(row_address, *words);
  // Rows and activity lists are separate vectors, so a tile inside one is not thereby inside the
  // other.
  if (tile >= phase.activities.size()) return std::unexpected(E::diagnostic_tile(tile));

  std::vector<ExchangeActivityDiagnostic> activities;
  activities.reserve(phase.activities[tile].size());
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    std::vector<ExchangeMemoryElement> elements = word_range_elements(activity.address, activity.words);
    // The binary search needs `row_elements` in ascending order. An activity of no words has no
    // elements and is therefore not flagged.
    const bool overlaps = std::ranges::any_of(
        elements, [&](const ExchangeMemoryElement& e) { return std::ranges::binary_search(row_elements, e); });
    activities.push_back({activity, std::move(elements), overlaps});
  }

  auto program = zur_exchange::diagnostic::diagnose_plan_program(row, row_address);
  if (!program) return std::unexpected(E::exchange(program.error()));
  return ExchangeTileDiagnostic{std::move(row_elements), std::move(*program), std::move(activities), phase.phase.index,
                                row_address, tile};
}

}  // namespace zur_codegen::exchange::diagnostic
