// The steps that add one group of kernels to a build plan, in the order the
// plan is built: GEMMs (a member of the plan), fixed kernels, conversions,
// worker support, attention. Each appends compilations and symbol-map entries.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string_view>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"

namespace zur_codegen::kernel::build {

// The registers of the worker wrappers of the conversion kernels.
inline constexpr std::uint8_t CONVERSION_REGISTERS[] = {3, 2, 4, 5, 6, 7, 8, 9};

// The kernels with fixed entry symbols that `symbols` names, in a fixed order.
void add_fixed_kernels(KernelBuildPlan& plan, const std::set<std::string_view>& symbols);
// FP8 casts, then unpacks, then rearrangements.
void add_conversions(KernelBuildPlan& plan, const specialization::KernelInventory& inventory);
// The routines worker wrappers and worklets share, unless nothing needs them.
void add_worker_support(KernelBuildPlan& plan, const specialization::KernelInventory& inventory);
// Flash attention, then softmax and merge blocks. RequirementMismatch for a
// merge with an FP8 output or an entry of another kind.
std::expected<void, low::call::KernelAbiError> add_attention(KernelBuildPlan& plan,
                                                             const specialization::KernelInventory& inventory);

}  // namespace zur_codegen::kernel::build
