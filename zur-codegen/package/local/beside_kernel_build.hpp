// The kernels of one screened candidate, planned (unless the plan is handed
// in) and compiled on the pool beside the candidate's placement and exchange
// lowering: those only read the program, and the kernels need nothing they
// make. The phases "plan_kernels" and "compile_kernels" report their ends
// when the kernels are taken, after the exchange lowering's, where building
// them after it put them; a validation that fails before, in placement or
// exchange lowering, drops them unreported. Its error and its phase events
// are thus the ones of running the phases one after the other.
#pragma once

#include <atomic>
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
#include "zur-common/beside_task.hpp"

namespace zur_codegen::package::local {

// A candidate's kernel build plan and the objects its package links, the
// runtime's first (kernel_objects).
struct BuiltKernels {
  kernel::build::KernelBuildPlan plan;
  std::vector<std::vector<std::uint8_t>> objects;
};

class BesideKernelBuild {
 public:
  // Starts at once; `program` and `context` are read until the build is
  // taken or dropped.
  BesideKernelBuild(const low::LowProgram& program, const ValidatorContext& context,
                    std::optional<kernel::build::KernelBuildPlan> planned);
  BesideKernelBuild(const BesideKernelBuild&) = delete;
  BesideKernelBuild& operator=(const BesideKernelBuild&) = delete;
  // Drops a build that was not taken: a compilation not yet begun is
  // skipped; the rest is waited for (the program and the context are read
  // until then).
  ~BesideKernelBuild();

  // Waits for the build, reports its phases and returns its kernels, or the
  // plan's error before the compilation's. Called at most once.
  std::expected<BuiltKernels, PackageBuildError> take();

 private:
  using Planned = std::expected<kernel::build::KernelBuildPlan, PackageBuildError>;
  using Objects = std::expected<std::vector<std::vector<std::uint8_t>>, PackageBuildError>;

  // What the task reads and writes, shared with it, so that it lives as long
  // as the task whatever this object's members are.
  struct State {
    const low::LowProgram& program;
    const ValidatorContext& context;
    std::optional<kernel::build::KernelBuildPlan> handed;
    // Set by the task: the planning when no plan was handed in, the
    // compilation when there was a plan to compile and no one dropped it.
    std::optional<std::pair<Planned, PhaseOutcome>> planning;
    std::optional<std::pair<Objects, PhaseOutcome>> compiling;
    std::atomic<bool> dropped{false};
  };

  static void build(State& state);

  std::shared_ptr<State> state_;
  std::optional<zur_common::BesideTask> task_;
};

}  // namespace zur_codegen::package::local
