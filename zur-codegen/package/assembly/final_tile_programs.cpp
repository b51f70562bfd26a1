/*
 * Checks that the final exchange rows fit their table, then lowers every tile's program and
 * attaches its profiling plan. The two functions share the same lowering context, and the capacity
 * check needs only its exchange base and end, so it can run before any tile is lowered. Tiles are
 * prepared independently in parallel, and their results are then split into programs and profile
 * plans.
 */
#include "zur-codegen/package/assembly/final_tile_programs.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "zur-codegen/package/assembly/support_memory.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::package::assembly {

std::expected<void, PackageBuildError> check_exchange_table_capacity(const tile::TileProgramLowering& lowering,
                                                                     const ExchangeTableLimits& limits) {
  // Without a table allocation there is no limit to test, and the budget is not applied either.
  if (!limits.allocation) return {};
  const memory::MemoryAllocation& tables = *limits.allocation;
  const std::uint64_t planned_bytes = tables.range.second - tables.range.first;
  const std::uint64_t capacity_end = exchange_capacity_end(tables);
  // Measured from the lowering's exchange base, like the final size, whereas the planned bytes
  // span the allocation's own range. The subtraction is unsigned and needs a base no higher than
  // the capacity end.
  const std::uint64_t capacity_bytes = capacity_end - lowering.exchange_base();
  const std::uint64_t exchange_end = std::uint64_t{lowering.exchange_end()} + limits.growth;
  const std::uint64_t final_bytes = exchange_end - lowering.exchange_base();
  ZUR_LOG(Debug, "zur_codegen::package::assembly", "checked final exchange table capacity",
          zur_common::log::field("planned_bytes", planned_bytes), zur_common::log::field("final_bytes", final_bytes),
          zur_common::log::field("capacity_bytes", capacity_bytes));
  // The budget is tested first and has its own error kind. With base 1000, end 1600 and capacity
  // end 1500, the rows take 600 bytes: a budget of 550 gives the budget error, a budget of 800 the
  // capacity error with 500 bytes reserved.
  if (final_bytes > limits.budget) {
    return std::unexpected(PackageBuildError::exchange_budget_exceeded(final_bytes, limits.budget));
  }
  if (exchange_end > capacity_end) {
    return std::unexpected(PackageBuildError::invalid(
        fmt::format("final exchange rows require {} bytes; planned {}, reserved capacity {}", final_bytes,
                    planned_bytes, capacity_bytes)));
  }
  return {};
}

std::expected<PreparedTileCode, PackageBuildError> prepare_tile_code(const tile::TileProgramLowering& lowering,
                                                                     std::span<const std::uint16_t> logical_of,
                                                                     const ProfileInstrumentation& profiling) {
  using Prepared = std::pair<tile::TileProgram, std::optional<zur_package::TileProfilePlan>>;
  return build_phase("prepare_tile_code", [&]() -> std::expected<PreparedTileCode, PackageBuildError> {
    // The callback runs for several tiles at once, so it may only read what it captures and must
    // keep its results local.
    auto prepared = zur_common::parallel_map(
        logical_of.size(), [&](std::size_t p) -> std::expected<Prepared, PackageBuildError> {
          // `p` is the physical tile and `logical_of[p]` the program's tile placed on it; lowering
          // wants the logical number, instrumentation both.
          auto program = lowering.lower_tile(logical_of[p]);
          if (!program) return std::unexpected(PackageBuildError(std::move(program.error())));
          auto plan = instrument_tile_program(profiling, logical_of[p], p, *program);
          if (!plan) return std::unexpected(std::move(plan.error()));
          return Prepared{std::move(*program), std::move(*plan)};
        });
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    PreparedTileCode code;
    std::vector<std::optional<zur_package::TileProfilePlan>> plans;
    code.programs.reserve(prepared->size());
    plans.reserve(prepared->size());
    // Both vectors are filled in the same order, and a tile without a plan still adds an empty
    // entry, so an index means the same tile in each.
    for (Prepared& tile : *prepared) {
      code.programs.push_back(std::move(tile.first));
      plans.push_back(std::move(tile.second));
    }
    code.profile_tiles = tile_profile_plans(std::move(plans));
    return code;
  });
}

}  // namespace zur_codegen::package::assembly
