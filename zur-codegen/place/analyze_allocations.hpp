// The whole-program analysis placement starts from: alias groups, what each
// group's storage needs, its lifetime on its tile, the storages it must keep
// out of its memory elements, and the iterated repeat inputs. It never looks
// at addresses; the placement profile runs it again to label its records.
#pragma once

#include <expected>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/allocation_analysis.hpp"
#include "zur-codegen/place/placement_error.hpp"

namespace zur_codegen::place {

// The first failing check ends the analysis: InvalidAlias for an alias or a
// repeat binding naming a shard outside the graph, IncompatibleAlias for
// storage shared across tiles or memory classes or by two shards that must
// not share a memory element, IteratedStride for an iterated input without
// blocks.
std::expected<AllocationAnalysis, PlacementError> analyze_allocations(const low::LowProgram& program);

}  // namespace zur_codegen::place
