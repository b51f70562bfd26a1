// Compiling and linking kernel build plans with a stand-in toolchain as
// package assembly does: the device runtime followed by the plan's kernel
// objects, the package-wide link options, and a zurcc that counts its runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zur-elf/link_options.hpp"
#include "zur-elf/toolchain.hpp"

namespace zur_codegen::kernel::build {
struct KernelBuildPlan;
}  // namespace zur_codegen::kernel::build

namespace kernel_toolchain {

namespace fs = std::filesystem;
namespace build = zur_codegen::kernel::build;
using Objects = std::vector<std::vector<std::uint8_t>>;

fs::path device_sources();

// The runtime routines the runtime link may retain, before the kernels' symbols.
extern const std::vector<std::string> kRuntimeRoutines;

// The package-wide link that sizes the image: logical tile 0, program and staging address 0.
zur_elf::LinkOptions runtime_link_options(const build::KernelBuildPlan& plan);

// The runtime object followed by the plan's kernel objects, in plan order;
// test failures and fewer objects when a compilation fails.
Objects compile_plan(const zur_elf::Toolchain& toolchain, const build::KernelBuildPlan& plan);

// Counts its runs in $COUNT_FILE.
inline constexpr const char* kCountingZurcc = "echo run >> \"$COUNT_FILE\"\nexec \"$REAL_ZURCC\" \"$@\"";

std::size_t runs_counted(const fs::path& file);

}  // namespace kernel_toolchain
