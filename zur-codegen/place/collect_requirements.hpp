// What the work of one list asks of the storage of the shards it uses: on-tile
// copies need 8-byte aligned ends, kernel runs the alignments and tail bytes
// of their kernel's accesses, and the operands a kernel needs in distinct
// memory elements become conflict pairs. Repeat bodies are walked; bindings
// add nothing.
#pragma once

#include <utility>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/requirement.hpp"
#include "zur-codegen/place/shard_index.hpp"

namespace zur_codegen::place {

// Two shards whose storages must not share a memory element.
using ConflictPair = std::pair<ShardIndex, ShardIndex>;

// Raises entries of `requirements` (one per shard) and appends to `conflicts`.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          std::vector<Requirement>& requirements, std::vector<ConflictPair>& conflicts);

}  // namespace zur_codegen::place
