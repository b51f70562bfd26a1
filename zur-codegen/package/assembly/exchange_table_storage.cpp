/*
 * Measures the exchange tables and checks the largest against a budget, which alone decides
 * success. Repeat patches are summed per tile over the phases and then reduced to two maxima.
 * These are taken separately, so they may come from different tiles.
 */
#include "zur-codegen/package/assembly/exchange_table_storage.hpp"

#include <algorithm>
#include <vector>

#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::assembly {

namespace {

bool is_arithmetic_patch(const std::vector<std::uint32_t>& words) {
  // Two words always share a single difference, so they do not count; this also guards words[1].
  if (words.size() < 3) return false;
  // Unsigned subtraction wraps, so 8, 4, 0 passes with step 0xFFFFFFFC, just as 10, 14, 18 does
  // with step 4.
  const std::uint32_t step = words[1] - words[0];
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i] - words[i - 1] != step) return false;
  }
  return true;
}

}  // namespace

RepeatPatchStorage repeat_patch_storage(std::span<const exchange::PhysicalExchangePhase> phases,
                                        std::uint16_t program_tiles) {
  std::vector<std::uint64_t> uncompressed(program_tiles, 0);
  std::vector<std::uint64_t> elided(program_tiles, 0);
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    // A phase may list fewer tiles than the program has, or more; the smaller count keeps both
    // indexings in range.
    const std::size_t tiles = std::min<std::size_t>(program_tiles, phase.row_patches.size());
    for (std::size_t t = 0; t < tiles; ++t) {
      for (const exchange::ExchangeRowPatch& patch : phase.row_patches[t]) {
        const std::uint64_t bytes = zur_common::saturating_mul<std::uint64_t>(4, patch.values.size());
        uncompressed[t] = zur_common::saturating_add(uncompressed[t], bytes);
        // A patch of 5 words in progression adds 20 bytes to both sums, any other patch to the
        // first alone.
        if (is_arithmetic_patch(patch.values)) elided[t] = zur_common::saturating_add(elided[t], bytes);
      }
    }
  }
  RepeatPatchStorage storage;
  // The maximum of an empty range is undefined; with no program tiles the fields stay 0.
  if (!uncompressed.empty()) storage.maximum_uncompressed = std::ranges::max(uncompressed);
  if (!elided.empty()) storage.maximum_elided_arithmetic = std::ranges::max(elided);
  return storage;
}

std::expected<std::uint32_t, PackageBuildError> measure_exchange_tables(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t device_tiles,
    std::uint16_t program_tiles, std::uint64_t budget) {
  const auto table_bytes = tile::compact_exchange_table_bytes(phases, device_tiles, program_tiles);
  if (!table_bytes) return std::unexpected(PackageBuildError(table_bytes.error()));
  const RepeatPatchStorage patches = repeat_patch_storage(phases, program_tiles);
  // Logged before the budget test, so the sizes are on record for a failing build too.
  ZUR_LOG(Info, "zur_codegen::package::assembly", "exchange table and repeat patch storage",
          zur_common::log::field("exchange_table_bytes", *table_bytes),
          zur_common::log::field("maximum_uncompressed_repeat_patch_bytes", patches.maximum_uncompressed),
          zur_common::log::field("maximum_elided_arithmetic_patch_bytes", patches.maximum_elided_arithmetic));
  if (*table_bytes > budget) {
    return std::unexpected(PackageBuildError::exchange_budget_exceeded(*table_bytes, budget));
  }
  return *table_bytes;
}

}  // namespace zur_codegen::package::assembly
