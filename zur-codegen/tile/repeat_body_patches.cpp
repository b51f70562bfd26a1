/*
 * Walks the body's own steps and stops at the first table patch that does not fit the count; other
 * steps and other patch kinds pass, and so does an empty body.
 */
#include "zur-codegen/tile/repeat_body_patches.hpp"

#include <variant>

namespace zur_codegen::tile {

std::expected<void, TileLoweringError> check_repeat_body_patches(std::span<const TileStep> body, std::uint32_t count) {
  for (const TileStep& step : body) {
    const auto* exchange = std::get_if<ExchangeStep>(&step.value);
    if (exchange == nullptr) continue;
    for (const ExchangePatch& patch : exchange->patches) {
      const auto* table = std::get_if<ExchangePatch::Table>(&patch.value);
      if (table == nullptr) continue;
      // With count 3, three values at address 8 pass; four values, or address 10, fail.
      if (table->values.size() != count || table->address % 4 != 0) {
        return std::unexpected(TileLoweringError::invalid_repeat());
      }
    }
  }
  return {};
}

}  // namespace zur_codegen::tile
