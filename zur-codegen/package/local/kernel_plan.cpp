/*
 * Walks a lowered program's tiles in index order, collecting their kernels into one inventory, and
 * then turns that inventory into a build plan. Either stage can fail, and the first failure ends
 * the work without a partial plan.
 */
#include "zur-codegen/package/local/kernel_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/package/build_phase.hpp"

namespace zur_codegen::package::local {

std::expected<kernel::build::KernelBuildPlan, PackageBuildError> collect_kernel_plan(const low::LowProgram& program) {
  // One inventory is shared by all tiles, so it must have seen the last of them before it is moved
  // into the plan.
  kernel::specialization::KernelInventory inventory;
  for (std::size_t t = 0; t < program.tiles.size(); ++t) {
    if (auto collected = inventory.collect_tile(program, program.tiles[t], static_cast<std::uint16_t>(t)); !collected) {
      auto refused = std::move(collected).error();
      // The refusal carries both the error and the site it arose at, and both are passed on to the
      // build error.
      return std::unexpected(PackageBuildError::kernel_run(std::move(refused.error), std::move(refused.site)));
    }
  }
  auto built = kernel::build::KernelBuildPlan::from_inventory(std::move(inventory));
  if (!built) return std::unexpected(PackageBuildError(std::move(built.error())));
  return std::move(*built);
}

std::expected<kernel::build::KernelBuildPlan, PackageBuildError> plan_kernels(const low::LowProgram& program) {
  return build_phase("plan_kernels", [&] { return collect_kernel_plan(program); });
}

}  // namespace zur_codegen::package::local
