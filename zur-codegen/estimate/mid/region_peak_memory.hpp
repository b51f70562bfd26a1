// The per-tile memory peaks of one planned region (a repeat body): the region
// made a standalone program with its operators resolved, bounded cheaply as if
// every value's largest shard sat on one tile, and analysed tile by tile only
// when that bound breaks one of the planner's memory limits.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/estimate/memory/memory_peaks.hpp"
#include "zur-codegen/estimate/mid/program_estimate.hpp"
#include "zur-codegen/mid/implementation/resolve.hpp"
#include "zur-codegen/mid/lowering_error.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::estimate::mid {

// The region as a program over a copy of `values`: its arguments become host
// inputs; its outputs are the yields and, for an operator whose deferred
// output reaches them, that operator's source input. Every planned operator is
// resolved into primitives; a resolution failure is its error.
std::expected<zur_codegen::mid::MidProgram, zur_codegen::mid::LoweringError> resolved_region(
    std::uint16_t tile_count, std::span<const zur_codegen::mid::MidValueId> arguments,
    std::span<const zur_codegen::mid::MidOperation> operations, std::span<const zur_codegen::mid::MidValueId> yields,
    std::span<const zur_codegen::mid::MidValue> values,
    const zur_codegen::mid::implementation::Implementer& implementer =
        zur_codegen::mid::implementation::Implementer(zur_codegen::mid::implementation::implement));

// The region's peaks with each value counted `copies` times. When they cannot
// be determined: `standard`, `interleaved` and `total` all 2^64 - 1, the other
// two 0 (recognised by `standard`).
memory::MemoryPeaks region_peak_memory_with_multiplicity(
    const zur_codegen::mid::PipelineConfig& config, std::span<const zur_codegen::mid::MidValueId> arguments,
    std::span<const zur_codegen::mid::MidOperation> operations, std::span<const zur_codegen::mid::MidValueId> yields,
    std::span<const zur_codegen::mid::MidValue> values, const ValueCopies& copies,
    const zur_codegen::mid::implementation::Implementer& implementer =
        zur_codegen::mid::implementation::Implementer(zur_codegen::mid::implementation::implement));

}  // namespace zur_codegen::estimate::mid
