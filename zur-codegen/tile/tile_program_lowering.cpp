/*
 * Validates a placed program once, then lowers its tiles one by one. Creation compares the tile
 * counts, measures the largest exchange table and proves that it fits before it stores anything.
 * Lowering a tile lays out its rows first, because the work lowering takes them as input, and then
 * picks either the tile's own work list or the first tile's list for an inactive tile.
 */
#include "zur-codegen/tile/tile_program_lowering.hpp"

#include <utility>

#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-codegen/tile/lower_tile_work.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::tile {

std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::create(
    const low::LowProgram& program, const place::Placement& placement,
    std::span<const exchange::PhysicalExchangePhase> phases, const kernel::build::KernelBuildPlan& kernel_plan,
    std::uint32_t exchange_base, std::uint16_t execution_tiles, bool check_data_conflicts) {
  ZUR_ASSERT(program.graph != nullptr, "a low-level program holds its tile graph");
  const std::uint16_t scheduled = program.graph->tile_count;
  if (execution_tiles < scheduled) {
    return std::unexpected(TileLoweringError::missing_execution_tiles(scheduled, execution_tiles));
  }
  const auto largest = compact_exchange_table_bytes(phases, execution_tiles, scheduled);
  if (!largest) return std::unexpected(largest.error());
  // Every table starts at the base aligned up to 8; the sizes are measured
  // from 0, so the alignment is added back.
  const auto aligned_base =
      exchange_base > 0xFFFFFFF8u ? std::nullopt : std::optional<std::uint32_t>((exchange_base + 7) & ~7u);
  // A base above 0xFFFFFFF8 would wrap when 7 is added, so it arrives here empty and ends as an
  // overflow. Base 0x1001 aligns to 0x1008, and a largest table of 0x20 bytes then ends at 0x1028.
  const auto end = aligned_base ? zur_common::checked_add(*aligned_base, *largest) : std::nullopt;
  if (!end) return std::unexpected(TileLoweringError::overflow());
  // The end is exclusive, so a table that ends exactly at the limit passes.
  if (*end > zur_package::EXECUTABLE_END) {
    return std::unexpected(TileLoweringError::exchange_code_memory(exchange_base, *end, zur_package::EXECUTABLE_END));
  }

  TileProgramLowering lowering;
  lowering.program_ = &program;
  lowering.placement_ = &placement;
  lowering.phases_ = phases;
  lowering.kernel_plan_ = &kernel_plan;
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    // Points into the caller's phase storage, not into this object, so returning or moving the
    // context leaves the pointers valid.
    lowering.phase_by_id_.insert_or_assign(phase.phase, &phase);
  }
  lowering.exchange_base_ = exchange_base;
  lowering.exchange_end_ = *end;
  lowering.execution_tiles_ = execution_tiles;
  lowering.check_data_conflicts_ = check_data_conflicts;
  return lowering;
}

std::expected<TileProgram, TileLoweringError> TileProgramLowering::lower_tile(std::uint16_t tile) const {
  if (tile >= execution_tiles_) {
    // Tile 5 reports 6 needed tiles. For 0xFFFF the sum would not fit in 16 bits and would become
    // 0, so the tile number itself is reported.
    const std::uint16_t needed = tile == 0xFFFF ? tile : static_cast<std::uint16_t>(tile + 1);
    return std::unexpected(TileLoweringError::missing_execution_tiles(needed, execution_tiles_));
  }
  const std::uint16_t scheduled = program_->graph->tile_count;
  const auto rows = layout_exchange_rows(phases_, tile, scheduled, exchange_base_, check_data_conflicts_);
  if (!rows) return std::unexpected(rows.error());

  const TileWorkSources sources{*program_, *placement_, *kernel_plan_, phase_by_id_, *rows, tile};
  // Starts as a success with no steps, which is the result for an inactive tile when the program
  // has no work lists.
  std::expected<std::vector<TileStep>, TileLoweringError> steps;
  // With 4 scheduled and 6 execution tiles, tiles 0 to 3 use their own lists, and tiles 4 and 5 go
  // through the inactive path.
  if (tile < scheduled) {
    ZUR_ASSERT(tile < program_->tiles.size(), "a low-level program has a work list per tile of its graph");
    steps = lower_tile_work(sources, program_->tiles[tile].work);
  } else if (!program_->tiles.empty()) {
    steps = lower_inactive_work(sources, program_->tiles.front().work);
  }
  if (!steps) return std::unexpected(steps.error());
  return TileProgram{std::move(*steps), tile};
}

}  // namespace zur_codegen::tile
