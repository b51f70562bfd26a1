// The kernels a lowered program's tiles call, gathered tile by tile into
// one build plan: what a candidate's kernel runs are materialised with and
// what its kernel objects are compiled from.
#pragma once

#include <expected>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::local {

// The first tile whose kernel run no kernel serves decides the error.
std::expected<kernel::build::KernelBuildPlan, PackageBuildError> collect_kernel_plan(const low::LowProgram& program);

// `collect_kernel_plan` as phase "plan_kernels".
std::expected<kernel::build::KernelBuildPlan, PackageBuildError> plan_kernels(const low::LowProgram& program);

}  // namespace zur_codegen::package::local
