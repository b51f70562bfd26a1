// The tree of one axis's index range in ascending index order: every index
// contributes a copy of the node built for the axes inside it, shifted by
// that index's byte offset. Whole runs of a digit become one repeat of a
// shared child (or one longer span when the child is exactly a stride long),
// with at most a head and a tail for the partial runs at either end.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/storage/traversal/digit.hpp"
#include "zur-codegen/storage/traversal/node.hpp"

namespace zur_codegen::storage::traversal {

// `digits`: the axis's digits ordered by step descending; [start, end) with
// start < end, inside the digits' range.
Node axis_tree(std::span<const Digit> digits, std::uint32_t start, std::uint32_t end, const Node& leaf);

// Moves a node up by `bytes`; the offset never passes 2^32 within a shard.
void add_offset(Node& node, std::uint64_t bytes);

}  // namespace zur_codegen::storage::traversal
