// The object files one candidate's package is linked from: the compiled
// runtime first, then every kernel compilation of the candidate's build plan
// in plan order, compiled through the build's toolchain and its kernel cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/package/local/validator_context.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::local {

// The whole file; `Io` with the operating system's error.
std::expected<std::vector<std::uint8_t>, PackageBuildError> read_object_file(const std::filesystem::path& path);

// Kernel sources are named relative to the runtime directory. A runtime
// still compiling is waited for; its failure is the first error, before any
// kernel is compiled.
std::expected<std::vector<std::vector<std::uint8_t>>, PackageBuildError> kernel_objects(
    const kernel::build::KernelBuildPlan& plan, const ValidatorContext& context);

}  // namespace zur_codegen::package::local
