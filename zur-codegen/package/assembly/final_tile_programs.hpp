// Every physical tile's final tile program. The lowering context is built on
// the final placement and exchange phases with the exchange tables at the
// base the sizing pass allocated, and its largest table must stay within the
// per-tile budget and the capacity reserved for it; then each tile is
// lowered at these final addresses, with the data-conflict check on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/assembly/cycle_profiling.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::assembly {

// What the final exchange tables must fit.
struct ExchangeTableLimits {
  // The "exchange row tables" allocation; nothing is checked without one.
  std::optional<memory::MemoryAllocation> allocation;
  std::uint64_t budget = 0;
  // Added to the final table's end before it is checked.
  std::uint32_t growth = 0;
};

// With an allocation: logs DEBUG "checked final exchange table capacity"
// with `planned_bytes`, `final_bytes` and `capacity_bytes`, fails with
// `ExchangeBudgetExceeded` when the final bytes exceed the budget, else with
// Invalid "final exchange rows require {} bytes; planned {}, reserved
// capacity {}" when the table ends beyond the capacity.
std::expected<void, PackageBuildError> check_exchange_table_capacity(const tile::TileProgramLowering& lowering,
                                                                     const ExchangeTableLimits& limits);

// Every tile's final program and, when profiling, the package's profile plans.
struct PreparedTileCode {
  // In physical tile order.
  std::vector<tile::TileProgram> programs;
  // The plans with steps, in physical tile order.
  std::vector<zur_package::TileProfilePlan> profile_tiles;
};

// Phase "prepare_tile_code": physical tile p lowered as `logical_of[p]` and
// instrumented when profiling, on the data-parallel pool.
std::expected<PreparedTileCode, PackageBuildError> prepare_tile_code(const tile::TileProgramLowering& lowering,
                                                                     std::span<const std::uint16_t> logical_of,
                                                                     const ProfileInstrumentation& profiling);

}  // namespace zur_codegen::package::assembly
