/*
 * Runs a straight chain of steps: tile count check, lowering with a default recipe, expansion and
 * placement, then the snapshot. Each step works on the result of the one before, and the first
 * failure ends the chain as a PackageBuildError.
 */
#include "zur-codegen/package/capture_exchange_baseline.hpp"

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/exchange/capture_exchange_schedule.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/check_tile_count.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"

namespace zur_codegen::package {

std::expected<exchange::ExchangeScheduleSnapshot, PackageBuildError> capture_exchange_baseline(
    const graph::ComputeGraph& graph, const PackageConfig& config) {
  if (auto checked = check_tile_count(config.pipeline.tile_count); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> cost_model(config.pipeline.tile_count);
  auto baseline = mid::baseline::lower(graph, config.pipeline, cost_model, mid::baseline::Recipe{});
  // The planner has its own error type, so it is wrapped as Mid here, while expand_and_place
  // already returns a PackageBuildError that passes through.
  if (!baseline) return std::unexpected(PackageBuildError::Value{PackageBuildError::Mid{baseline.error()}});
  auto placed = expand_and_place(baseline->program, config.pipeline, config.tile_mapping);
  if (!placed) return std::unexpected(std::move(placed.error()));
  // The program and the placement must come from the same expand_and_place result, since the
  // placement describes that program.
  auto snapshot = exchange::capture_exchange_schedule(placed->screened.program, placed->placement);
  if (!snapshot) return std::unexpected(PackageBuildError(std::move(snapshot.error())));
  return std::move(*snapshot);
}

}  // namespace zur_codegen::package
