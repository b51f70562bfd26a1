// Whether every kernel run of a screened program can become the call its
// tile program makes, asked before any storage is placed or exchange
// scheduled. A run fails to materialise for reasons its program alone
// decides (an operand view that is not one run of bytes, a call the kernel
// plan refuses) or for reasons of its addresses; this check asks with every
// shard at address 0, where no address can fail, so it refuses only runs
// that tile lowering refuses at any placement. A local candidate refused here
// would fail in package assembly after its exchanges were scheduled, which at
// device scale takes minutes.
#pragma once

#include <expected>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::local {

// Materialises every kernel run that a tile's work list or a repeat body in
// it holds, for every tile of the graph, with `plan`. The error is that of
// the lowest failing tile's first failing run in list order, as a
// tile-lowering error; the assembly, which lowers the tiles in physical
// order, may report another failing run first.
std::expected<void, PackageBuildError> check_kernel_runs_materialize(const low::LowProgram& program,
                                                                     const kernel::build::KernelBuildPlan& plan);

}  // namespace zur_codegen::package::local
