#include "zur-codegen/package/local/beside_kernel_build.hpp"

#include <filesystem>
#include <memory>
#include <stop_token>

#include "zur-codegen/package/local/kernel_objects.hpp"
#include "zur-codegen/package/local/kernel_plan.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::local {

namespace {

// The part of a validator context the kernel compilation reads, owned by the
// build: the caller's context only lends it.
struct KernelToolchain {
  std::filesystem::path runtime_object;
  PackageConfig package;
  mid::PipelineConfig pipeline;

  ValidatorContext context() const {
    return ValidatorContext{.runtime_object = runtime_object, .package = package, .pipeline = pipeline};
  }
};

}  // namespace

BesideKernelBuild::BesideKernelBuild(std::shared_ptr<const low::LowProgram> program, const ValidatorContext& context,
                                     std::optional<kernel::build::KernelBuildPlan> planned) {
  // A handed plan is all the build reads of the program.
  std::shared_ptr<const low::LowProgram> to_plan = planned ? nullptr : std::move(program);
  auto toolchain = std::make_shared<const KernelToolchain>(
      KernelToolchain{.runtime_object = context.runtime_object, .package = context.package, .pipeline = context.pipeline});
  build_ = zur_common::Speculative<Built>(
      [to_plan = std::move(to_plan), toolchain = std::move(toolchain),
       handed = std::move(planned)](std::stop_token stop) mutable {
        Built built{.handed = std::move(handed), .planning = std::nullopt, .compiling = std::nullopt};
        if (!built.handed) {
          built.planning.emplace(run_unreported_phase("plan_kernels", [&] { return collect_kernel_plan(*to_plan); }));
          to_plan.reset();
          if (!built.planning->first) return built;
        }
        // A validation that failed meanwhile reads no kernel object; compiling
        // them would only fill the kernel cache.
        if (stop.stop_requested()) return built;
        const kernel::build::KernelBuildPlan& plan = built.handed ? *built.handed : *built.planning->first;
        built.compiling.emplace(
            run_unreported_phase("compile_kernels", [&] { return kernel_objects(plan, toolchain->context()); }));
        return built;
      },
      // The validation waits for the kernels as for its own phases.
      zur_common::BesideTask::Priority::Normal);
}

std::expected<BuiltKernels, PackageBuildError> BesideKernelBuild::take() {
  std::optional<Built> taken = build_.take();
  ZUR_ASSERT(taken.has_value(), "a kernel build is taken once");
  Built& built = *taken;
  if (built.planning) {
    report_phase("plan_kernels", built.planning->second);
    if (!built.planning->first) return std::unexpected(std::move(built.planning->first.error()));
  }
  ZUR_ASSERT(built.compiling.has_value(), "a kernel build taken before it was dropped compiles its plan");
  report_phase("compile_kernels", built.compiling->second);
  if (!built.compiling->first) return std::unexpected(std::move(built.compiling->first.error()));
  return BuiltKernels{.plan = built.planning ? std::move(*built.planning->first) : std::move(*built.handed),
                      .objects = std::move(*built.compiling->first)};
}

}  // namespace zur_codegen::package::local
