#include "zur-codegen/package/local/beside_kernel_build.hpp"

#include "zur-codegen/package/local/kernel_objects.hpp"
#include "zur-codegen/package/local/kernel_plan.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::local {

BesideKernelBuild::BesideKernelBuild(const low::LowProgram& program, const ValidatorContext& context,
                                     std::optional<kernel::build::KernelBuildPlan> planned)
    : state_(std::make_shared<State>(program, context, std::move(planned))) {
  task_.emplace([state = state_] { build(*state); });
}

BesideKernelBuild::~BesideKernelBuild() {
  state_->dropped.store(true, std::memory_order_release);
  task_.reset();
}

void BesideKernelBuild::build(State& state) {
  if (!state.handed) {
    state.planning.emplace(run_unreported_phase("plan_kernels", [&] { return collect_kernel_plan(state.program); }));
    if (!state.planning->first) return;
  }
  // A validation that failed meanwhile reads no kernel object; compiling
  // them would only fill the kernel cache.
  if (state.dropped.load(std::memory_order_acquire)) return;
  const kernel::build::KernelBuildPlan& plan = state.handed ? *state.handed : *state.planning->first;
  state.compiling.emplace(run_unreported_phase("compile_kernels", [&] { return kernel_objects(plan, state.context); }));
}

std::expected<BuiltKernels, PackageBuildError> BesideKernelBuild::take() {
  task_->wait();
  State& state = *state_;
  if (state.planning) {
    report_phase("plan_kernels", state.planning->second);
    if (!state.planning->first) return std::unexpected(std::move(state.planning->first.error()));
  }
  ZUR_ASSERT(state.compiling.has_value(), "a kernel build taken before it was dropped compiles its plan");
  report_phase("compile_kernels", state.compiling->second);
  if (!state.compiling->first) return std::unexpected(std::move(state.compiling->first.error()));
  return BuiltKernels{.plan = state.planning ? std::move(*state.planning->first) : std::move(*state.handed),
                      .objects = std::move(*state.compiling->first)};
}

}  // namespace zur_codegen::package::local
