/*
 * Walks a step tree and records the memory span of each exchange row, keyed by start address. Rows
 * with different starts stay separate entries even when they overlap. On an error the map keeps
 * the rows added before it.
 */
#include "zur-codegen/package/tile_program/collect_exchange_rows.hpp"

#include <algorithm>
#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::package::tile_program {

namespace {

// The largest word count whose byte size fits 32 bits: times 4 it is 0xFFFFFFFC, and one word more
// would wrap to 0.
constexpr std::uint32_t kLargestRowWords = 0x3FFFFFFF;

std::expected<void, PackageBuildError> add_row(std::map<std::uint32_t, std::uint32_t>& rows,
                                               const tile::ExchangeStep& exchange) {
  auto words = zur_common::checked_cast<std::uint32_t>(exchange.words.size());
  if (!words) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  if (*words > kLargestRowWords) return std::unexpected(PackageBuildError::invalid("exchange row size overflow"));
  // The end is exclusive: 3 words at 0x50000 end at 0x5000C.
  auto end = zur_common::checked_add(exchange.address, *words * 4);
  if (!end) return std::unexpected(PackageBuildError::invalid("exchange row range overflow"));
  auto [row, added] = rows.try_emplace(exchange.address, *end);
  // Steps may call the same row with different lengths, and the longest one decides what is kept
  // clear.
  if (!added) row->second = std::max(row->second, *end);
  return {};
}

}  // namespace

std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const tile::TileStep> steps) {
  for (const tile::TileStep& step : steps) {
    if (const auto* exchange = std::get_if<tile::ExchangeStep>(&step.value)) {
      if (auto added = add_row(rows, *exchange); !added) return added;
    } else if (const auto* repeat = std::get_if<tile::RepeatStep>(&step.value)) {
      if (auto added = collect_exchange_rows(rows, repeat->body); !added) return added;
    }
  }
  return {};
}

}  // namespace zur_codegen::package::tile_program
