// A tile's ordered work as tile program steps, one step per item: exchange
// phases call the tile's placed rows, on-tile copies and kernel runs become
// calls, repeat runs counted loops with their pointers, and diagnostic
// checkpoints checkpoint steps. A tile without work of its own runs only the
// skeleton of another tile's list: its exchanges, repeats and checkpoints.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/low/tile_work.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"

namespace zur_codegen::tile {

// Everything one tile's lowering reads, borrowed.
struct TileWorkSources {
  const low::LowProgram& program;
  const place::Placement& placement;
  const kernel::build::KernelBuildPlan& kernel_plan;
  const std::map<low::graph::ExchangePhaseId, const exchange::PhysicalExchangePhase*>& phases;
  // The tile's rows as laid out in its exchange table.
  const ExchangeRowLayout& rows;
  std::uint16_t tile = 0;
};

// The steps of a scheduled tile's top-level list. The first failure ends the
// lowering: an exchange phase unknown to the phases or the rows, a copy or
// kernel run that cannot be called (a refused kernel run named by its
// kernel, operation, value and tile), a repeat whose inputs cannot be stepped
// through or that lies inside another repeat.
std::expected<std::vector<TileStep>, TileLoweringError> lower_tile_work(const TileWorkSources& sources,
                                                                        std::span<const low::TileWork> work);

// The skeleton of `work` (another tile's list) for a tile beyond the
// scheduled ones: its exchanges on the tile's rows without patches or
// relocation, its repeats without pointers, its checkpoints; no copies or
// kernel runs. Fails only on an exchange phase the rows do not cover.
std::expected<std::vector<TileStep>, TileLoweringError> lower_inactive_work(const TileWorkSources& sources,
                                                                            std::span<const low::TileWork> work);

}  // namespace zur_codegen::tile
