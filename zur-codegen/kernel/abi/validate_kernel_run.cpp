/*
 * Runs a fixed chain of checks over one kernel run and stops at the first that fails. The contract
 * is derived first, because the pointer count is compared with it and some later checks take it as
 * an argument. The family shape checks and the element count check run only once the operand count
 * matches and each operand has exactly one view.
 */
#include "zur-codegen/kernel/abi/validate_kernel_run.hpp"

#include <variant>

#include "zur-codegen/kernel/abi/family_rules.hpp"
#include "zur-codegen/kernel/abi/run_shape.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::kernel::abi {
namespace {

using Spec = mid::op::TileKernelSpec;
using low::graph::KernelRun;

Check check_pointer_count(const KernelRun& run, const TileKernelAbi& abi) {
  if (run.operands.size() == abi.pointer_operands) return {};
  return std::unexpected(KernelAbiError{KernelAbiError::PointerArity{abi.pointer_operands, run.operands.size()}});
}

// Only the add-and-moments kernel writes a second result (its row sums).
Check check_extra_outputs(const KernelRun& run) {
  const std::size_t expected = std::holds_alternative<Spec::AddLayerNormMoments>(run.metadata->kernel.value) ? 1 : 0;
  // Both the run and its requirement records must list the same number of extra outputs: one each
  // for add-and-moments, none for other kernels.
  if (run.extra_outputs.size() == expected && run.metadata->requirements.extra_outputs.size() == expected) return {};
  return mismatch();
}

// An operand with no view fails just like one with several, and the error carries the index of the
// first such operand.
Check check_single_views(const KernelRun& run) {
  for (std::size_t i = 0; i < run.operands.size(); ++i) {
    if (run.operands[i].views.size() != 1) {
      return std::unexpected(KernelAbiError{KernelAbiError::FragmentedOperand{i}});
    }
  }
  return {};
}

template <class Kernel>
bool holds(const Spec& spec) {
  return std::holds_alternative<Kernel>(spec.value);
}

Check check_family_shapes(const KernelRun& run, const TileKernelAbi& abi) {
  const Spec& spec = run.metadata->kernel;
  const bool fp8_output = is_f8(output_access(run).format.precision);
  if (holds<Spec::AddLayerNormMoments>(spec)) {
    if (auto c = check_moments_operands(run); !c) return c;
    return check_layer_norm_statistics(run);
  }
  if (holds<Spec::LayerNormMoments>(spec) || holds<Spec::LayerNormApply>(spec)) {
    return check_layer_norm_statistics(run);
  }
  if (const auto* cast = std::get_if<Spec::Cast>(&spec.value)) {
    // Of the casts, only F16 to F8 has a shape rule here; F32 to F8, for instance, passes this
    // step.
    return is_f16(cast->from) && is_f8(cast->to) ? check_fp8_cast(run, abi) : Check{};
  }
  const bool layer_norm = holds<Spec::LayerNorm>(spec);
  // Must precede the plain layer norm test below, which would otherwise apply the F16 rules to F8
  // output. Gelu with another output format falls through to the end and passes.
  if (fp8_output && (layer_norm || holds<Spec::Gelu>(spec))) return check_fp8_elementwise(run);
  if (layer_norm) return check_f16_layer_norm(run);
  if (holds<Spec::AddLayerNorm>(spec)) {
    if (auto c = check_f16_layer_norm(run); !c) return c;
    return check_row_operands(run);
  }
  if (holds<Spec::Add>(spec)) return check_add(run);
  if (holds<Spec::BiasGelu>(spec)) return check_row_operands(run);
  return {};
}

}  // namespace

std::expected<TileKernelAbi, KernelAbiError> validate_kernel_run(const KernelRun& run) {
  ZUR_ASSERT(run.metadata != nullptr, "kernel run without metadata");
  // The returned contract may have `unavailable` set. No check in this file reads that flag, so
  // callers must look at it themselves.
  auto abi = tile_kernel_abi(run.metadata->kernel, run.metadata->requirements);
  if (!abi) return abi;
  if (auto c = check_pointer_count(run, *abi); !c) return std::unexpected(c.error());
  if (auto c = check_extra_outputs(run); !c) return std::unexpected(c.error());
  if (auto c = check_single_views(run); !c) return std::unexpected(c.error());
  if (auto c = check_family_shapes(run, *abi); !c) return std::unexpected(c.error());
  if (auto c = check_element_count(run, *abi); !c) return std::unexpected(c.error());
  return abi;
}

}  // namespace zur_codegen::kernel::abi
