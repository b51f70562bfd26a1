// Padding clears in a projected program: kernel runs that zero only padding
// bytes of their output shard so that kernels reading padding see zeros. The
// initialisation passes delete the ones no kernel needs, from the tiles'
// work lists and from every repeat run's body, keeping all other items in
// order. The tile graph itself is never changed.
#pragma once

#include <cstddef>
#include <functional>

#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_codegen::low::initialization {

// The run's clear when it is a padding clear (`FillZero` with `padding_only`), else null.
const mid::op::TileKernelSpec::FillZero* padding_clear(const graph::KernelRun& run);

// Deletes every padding clear for which `remove` (the run and its clear)
// holds, in every tile's list and then in every repeat run's body; returns
// how many were deleted.
std::size_t remove_padding_clears(
    LowProgram& program,
    const std::function<bool(const graph::KernelRun&, const mid::op::TileKernelSpec::FillZero&)>& remove);

}  // namespace zur_codegen::low::initialization
