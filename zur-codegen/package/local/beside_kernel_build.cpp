#include "zur-codegen/package/local/beside_kernel_build.hpp"

#include "zur-codegen/package/local/kernel_objects.hpp"
#include "zur-codegen/package/local/kernel_plan.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::local {

BesideKernelBuild::BesideKernelBuild(const low::LowProgram& program, const ValidatorContext& context,
                                     std::optional<kernel::build::KernelBuildPlan> planned)
    : program_(program), context_(context), handed_(std::move(planned)) {
  task_.emplace([this] { build(); });
}

BesideKernelBuild::~BesideKernelBuild() { dropped_.store(true, std::memory_order_release); }

void BesideKernelBuild::build() {
  if (!handed_) {
    planning_.emplace(run_unreported_phase("plan_kernels", [&] { return collect_kernel_plan(program_); }));
    if (!planning_->first) return;
  }
  // A validation that failed meanwhile reads no kernel object; compiling
  // them would only fill the kernel cache.
  if (dropped_.load(std::memory_order_acquire)) return;
  const kernel::build::KernelBuildPlan& plan = handed_ ? *handed_ : *planning_->first;
  compiling_.emplace(run_unreported_phase("compile_kernels", [&] { return kernel_objects(plan, context_); }));
}

std::expected<BuiltKernels, PackageBuildError> BesideKernelBuild::take() {
  task_->wait();
  if (planning_) {
    report_phase("plan_kernels", planning_->second);
    if (!planning_->first) return std::unexpected(std::move(planning_->first.error()));
  }
  ZUR_ASSERT(compiling_.has_value(), "a kernel build taken before it was dropped compiles its plan");
  report_phase("compile_kernels", compiling_->second);
  if (!compiling_->first) return std::unexpected(std::move(compiling_->first.error()));
  return BuiltKernels{.plan = planning_ ? std::move(*planning_->first) : std::move(*handed_),
                      .objects = std::move(*compiling_->first)};
}

}  // namespace zur_codegen::package::local
