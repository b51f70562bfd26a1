/*
 * Compares the memory elements under a tile's exchange row with those under its transfers' data.
 * The row and its length are checked first, then the presence of an activity list, then whether
 * the row decodes; the search starts after all of these pass. One helper maps both sides to
 * elements, so they are compared by element and not by byte address.
 */
#include "zur-codegen/tile/row_data_conflict.hpp"

#include <algorithm>
#include <vector>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-common/checked.hpp"
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"

namespace zur_codegen::tile {

using exchange::ExchangeLoweringError;

std::expected<std::optional<exchange::ExchangeActivity>, ExchangeLoweringError> first_row_data_conflict(
    const exchange::PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address) {
  if (tile >= phase.rows.size()) return std::unexpected(ExchangeLoweringError::diagnostic_tile(tile));
  const auto& row = phase.rows[tile];
  const auto words = zur_common::checked_cast<std::uint32_t>(row.size());
  if (!words) return std::unexpected(ExchangeLoweringError::overflow());
  const auto row_elements = exchange::word_range_elements(row_address, *words);
  if (tile >= phase.activities.size()) return std::unexpected(ExchangeLoweringError::diagnostic_tile(tile));
  // The decoded program is dropped; what matters here is that decoding succeeds. The row's address
  // goes in along with its words.
  if (auto decoded = zur_exchange::diagnostic::diagnose_plan_program(row, row_address); !decoded) {
    return std::unexpected(ExchangeLoweringError::exchange(decoded.error()));
  }
  for (const exchange::ExchangeActivity& activity : phase.activities[tile]) {
    const auto elements = exchange::word_range_elements(activity.address, activity.words);
    const bool overlaps = std::ranges::any_of(
        elements, [&](const auto& element) { return std::ranges::find(row_elements, element) != row_elements.end(); });
    // Stopping here is what makes the result the first conflict in activity order.
    if (overlaps) return activity;
  }
  return std::nullopt;
}

}  // namespace zur_codegen::tile
