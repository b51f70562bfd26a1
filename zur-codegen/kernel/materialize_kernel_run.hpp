// Turns one kernel run of a tile into the call its tile program makes: the
// kernel's entry symbol and scalar words from the build plan, and one SRAM
// address per view the kernel touches, absolute or relative to the pointer of
// an enclosing structured repeat. Every operand must be one contiguous run of
// bytes; only a blocked F16 GEMM output may span several, within limits.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/kernel_materialization_error.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/tile/program/tile_address.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::kernel {

// The repeat addresses of the tile being lowered: each shard an enclosing
// structured repeat iterates, at its address relative to that repeat's pointer.
using RepeatAddressMap = std::map<low::graph::BlockValueId, tile::TileAddress>;

// A `Compute` step calling the run's kernel: `output` in register 2, one
// operand per kernel operand then per additional output view, the plan's
// words as arguments. Its cycle samples are absent; only profiling sets them.
// Shards in `repeat_addresses` are addressed relative to their pointer,
// every other shard at its placed address. The checks run in a fixed order:
// the call ABI, the blocked GEMM output rule, the output, a zero fill's
// range, then the operands; the first failure is returned.
std::expected<tile::TileStep, KernelMaterializationError> materialize_kernel_run(
    const low::graph::KernelRun& run, std::span<const low::graph::BlockValue> shards,
    const std::map<low::graph::BlockValueId, std::uint32_t>& placed_addresses, const build::KernelBuildPlan& plan,
    const RepeatAddressMap& repeat_addresses);

}  // namespace zur_codegen::kernel
