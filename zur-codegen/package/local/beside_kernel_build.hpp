// The kernels of one screened candidate, planned (unless the plan is handed
// in) and compiled on the pool beside the candidate's placement and exchange
// lowering: those only read the program, and the kernels need nothing they
// make. The phases "plan_kernels" and "compile_kernels" report their ends
// when the kernels are taken, after the exchange lowering's, where building
// them after it put them; a validation that fails before, in placement or
// exchange lowering, drops them unreported. Its error and its phase events
// are thus the ones of running the phases one after the other.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/deferred_phase.hpp"
#include "zur-codegen/package/local/validator_context.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-common/speculative.hpp"

namespace zur_codegen::package::local {

// A candidate's kernel build plan and the objects its package links, the
// runtime's first (kernel_objects).
struct BuiltKernels {
  kernel::build::KernelBuildPlan plan;
  std::vector<std::vector<std::uint8_t>> objects;
};

class BesideKernelBuild {
 public:
  // Starts at once. It shares the program, which it plans from only when no
  // plan is handed in, and lets go of it once planned; the caller must not
  // change the program before `take`, after which the build holds it no
  // more. The context's configuration it copies: nothing else of the
  // caller's is read once it returns.
  BesideKernelBuild(std::shared_ptr<const low::LowProgram> program, const ValidatorContext& context,
                    std::optional<kernel::build::KernelBuildPlan> planned);

  // Waits for the build, reports its phases and returns its kernels, or the
  // plan's error before the compilation's; rethrows what the build threw.
  // Called at most once.
  std::expected<BuiltKernels, PackageBuildError> take();

  // A build not taken is dropped when its owner leaves: asked to stop, it
  // skips a compilation not yet begun, and is waited for.

 private:
  using Planned = std::expected<kernel::build::KernelBuildPlan, PackageBuildError>;
  using Objects = std::expected<std::vector<std::vector<std::uint8_t>>, PackageBuildError>;

  // What the build left: the planning when no plan was handed in, and the
  // compilation when there was a plan to compile and no one asked it to stop.
  struct Built {
    std::optional<kernel::build::KernelBuildPlan> handed;
    std::optional<std::pair<Planned, PhaseOutcome>> planning;
    std::optional<std::pair<Objects, PhaseOutcome>> compiling;
  };

  zur_common::Speculative<Built> build_;
};

}  // namespace zur_codegen::package::local
