// The per-package context that turns every tile's scheduled work into its
// tile program: built once from the placed, exchange-scheduled program, it
// fixes where each tile's exchange table starts and guarantees that the
// largest table ends within executable SRAM. `lower_tile` only reads it, so
// all tiles may be lowered at once. Tiles beyond the program's own run the
// skeleton of tile 0: its exchanges, repeats and checkpoints, nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"

namespace zur_codegen::tile {

// Borrows the program, placement, phases and kernel plan: they must outlive
// the context.
class TileProgramLowering {
 public:
  // Fails with `MissingExecutionTiles` when `execution_tiles` is below the
  // graph's tile count, with the first tile whose rows cannot be laid out,
  // and with `ExchangeCodeMemory` when the largest table, laid out from
  // `exchange_base`, ends beyond 0x80000 (`Overflow` past 32 bits). The
  // data-conflict check only runs per tile in `lower_tile`.
  static std::expected<TileProgramLowering, TileLoweringError> create(
      const low::LowProgram& program, const place::Placement& placement,
      std::span<const exchange::PhysicalExchangePhase> phases, const kernel::build::KernelBuildPlan& kernel_plan,
      std::uint32_t exchange_base, std::uint16_t execution_tiles, bool check_data_conflicts);

  // The program of `tile`, whose rows lie in its table from the exchange
  // base. A tile at or beyond the execution tiles is `MissingExecutionTiles`
  // with `tile` + 1 as the scheduled count.
  std::expected<TileProgram, TileLoweringError> lower_tile(std::uint16_t tile) const;

  std::uint32_t exchange_base() const { return exchange_base_; }
  // No tile's table ends beyond it; at most 0x80000.
  std::uint32_t exchange_end() const { return exchange_end_; }
  std::uint16_t execution_tiles() const { return execution_tiles_; }
  bool check_data_conflicts() const { return check_data_conflicts_; }

 private:
  TileProgramLowering() = default;

  const low::LowProgram* program_ = nullptr;
  const place::Placement* placement_ = nullptr;
  std::span<const exchange::PhysicalExchangePhase> phases_;
  const kernel::build::KernelBuildPlan* kernel_plan_ = nullptr;
  // A later phase with an id already present replaces the earlier one.
  std::map<low::graph::ExchangePhaseId, const exchange::PhysicalExchangePhase*> phase_by_id_;
  std::uint32_t exchange_base_ = 0;
  std::uint32_t exchange_end_ = 0;
  std::uint16_t execution_tiles_ = 0;
  bool check_data_conflicts_ = false;
};

}  // namespace zur_codegen::tile
