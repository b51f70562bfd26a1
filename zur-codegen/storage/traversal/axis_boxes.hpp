// The boxes that cover one axis's index range exactly, each a product of
// contiguous ranges of the axis's digits: a head and a tail for the partial
// runs at either end and one middle box of whole runs. Physical-order
// traversals build one ascending root per box.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/storage/traversal/digit.hpp"

namespace zur_codegen::storage::traversal {

// Per digit position of the full digit list: (first value, number of values).
using Box = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// `digits`: the axis's digits with their positions, ordered by step
// descending; [start, end) with start < end. Appends to `out`, in the order
// head boxes, tail boxes, middle box, copies of `box` with the axis's
// entries filled in.
void axis_boxes(std::span<const PlacedDigit> digits, std::uint32_t start, std::uint32_t end, Box box,
                std::vector<Box>& out);

}  // namespace zur_codegen::storage::traversal
