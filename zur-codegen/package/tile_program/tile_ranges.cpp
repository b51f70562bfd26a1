/*
 * Collects the data ranges and exchange rows of each tile, then refuses a tile whose data overlaps
 * one of its own rows. The data loop runs to its end first, since pieces may arrive in any tile
 * order and the overlap check needs a tile's full list.
 */
#include "zur-codegen/package/tile_program/tile_ranges.hpp"

#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "zur-codegen/package/tile_program/collect_exchange_rows.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::tile_program {

std::expected<TileRanges, PackageBuildError> collect_tile_ranges(std::span<const tile::TileProgram> programs,
                                                                 std::span<const TileProgramData> local) {
  TileRanges ranges;
  ranges.data.resize(programs.size());
  ranges.rows.resize(programs.size());
  for (const TileProgramData& piece : local) {
    ZUR_ASSERT(piece.tile < programs.size(), "tile data of a tile without a program");
    auto length = zur_common::checked_cast<std::uint32_t>(piece.bytes.size());
    if (!length) return std::unexpected(PackageBuildError(IntegerConversionError{}));
    // The end is exclusive and must itself fit in 32 bits, so 0x100 bytes at 0xffffff00 are
    // refused although their last byte has a valid address.
    auto end = zur_common::checked_add(piece.address, *length);
    if (!end) return std::unexpected(PackageBuildError::invalid("tile data range overflow"));
    ranges.data[piece.tile].emplace_back(piece.address, *end);
  }
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    // A fresh map for each tile, keyed by row start, gives rows in ascending order with each start
    // once.
    std::map<std::uint32_t, std::uint32_t> rows;
    if (auto collected = collect_exchange_rows(rows, programs[tile].steps); !collected) {
      return std::unexpected(std::move(collected.error()));
    }
    ranges.rows[tile].assign(rows.begin(), rows.end());
    for (const auto& [data_start, data_end] : ranges.data[tile]) {
      for (const auto& [row_start, row_end] : ranges.rows[tile]) {
        // Ranges are half-open, so neighbours may touch: data 0x100..0x200 and a row 0x200..0x240
        // pass.
        if (data_start < row_end && row_start < data_end) {
          return std::unexpected(PackageBuildError::invalid(
              fmt::format("tile {} data at 0x{:x}..0x{:x} overlaps exchange row 0x{:x}..0x{:x}", tile, data_start,
                          data_end, row_start, row_end)));
        }
      }
    }
  }
  return ranges;
}

}  // namespace zur_codegen::package::tile_program
