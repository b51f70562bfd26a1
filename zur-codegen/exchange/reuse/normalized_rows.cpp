/*
 * Finishes a schedule's builder and reduces each tile's program to words that can be compared
 * across relocations.
 */
#include "zur-codegen/exchange/reuse/normalized_rows.hpp"

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-exchange/row_patching.hpp"

namespace zur_codegen::exchange::reuse {

std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule) {
  auto programs = schedule.builder.finish();
  if (!programs) return std::unexpected(ExchangeLoweringError::exchange(programs.error()));
  const std::vector<std::uint32_t> inactive = inactive_exchange_program();
  std::vector<std::vector<std::uint32_t>> rows;
  rows.reserve(programs->programs.size());
  for (const auto& program : programs->programs) {
    // A tile without a program still adds a list, which keeps the position in `rows` equal to the
    // tile's position in `programs`.
    rows.push_back(zur_exchange::normalized_exchange_address_words(program ? *program : inactive));
  }
  return rows;
}

}  // namespace zur_codegen::exchange::reuse
