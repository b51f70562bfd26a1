/*
 * Tests a plan by turning its operands and output into tensor types, measuring the shard each one
 * needs, and comparing the largest of each memory kind with the limits. The overload without a
 * memo makes one for the single call and delegates.
 */
#include "zur-codegen/mid/lowering/plan_fits_operator_memory.hpp"

#include <algorithm>
#include <cstdint>

#include "zur-codegen/estimate/memory/tensor_memory.hpp"
#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"
#include "zur-codegen/mid/resolved/resolution_memo.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::lowering {

bool plan_fits_operator_memory(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                               const graph::TensorShape& output, const PipelineConfig& config) {
  resolved::ResolutionMemo memo;
  return plan_fits_operator_memory(plan, inputs, output, config, memo);
}

bool plan_fits_operator_memory(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                               const graph::TensorShape& output, const PipelineConfig& config,
                               resolved::ResolutionMemo& memo) {
  const auto [operand_types, output_type] = plan.tensor_types(inputs, output);
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  // Keeps a maximum per memory kind, not a sum: operands of 100 and 300 standard bytes count as
  // 300.
  const auto take = [&](const layout::TensorType& type) {
    const auto usage = estimate::memory::tensor_memory(type.format, memo.resolve(type.format.layout, type.shape));
    standard = std::max(standard, usage.standard);
    interleaved = std::max(interleaved, usage.interleaved);
  };
  for (const auto& type : operand_types) take(type);
  take(output_type);

  if (interleaved > kAllocationLimitBytes) return false;
  // Saturation holds a huge sum at the 64-bit maximum; a wrapped sum could look small enough to
  // fit.
  const std::uint64_t needed =
      zur_common::saturating_add(zur_common::saturating_add(interleaved, standard), config.standard_memory_reservation_bytes);
  // A configured budget above the cap has no effect.
  return needed <= std::min(config.tile_memory_budget_bytes, kTileMemoryCapBytes);
}

}  // namespace zur_codegen::mid::lowering
