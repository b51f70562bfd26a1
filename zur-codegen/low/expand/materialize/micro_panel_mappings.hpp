// Decides whether a list of view pairs between block-major or matrix-unit
// shards can be copied as whole panels or panel rows (contiguous byte runs)
// instead of element by element: all pairs as they are, walked panel by
// panel; or all pairs cut at the panel boundaries of both sides, walked in
// storage order; or not at all, and the caller copies in element order.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-codegen/low/graph/block_value.hpp"

namespace zur_codegen::low::expand::materialize {

// The pairs to copy and the byte order (Panels or Physical) both sides of
// every pair are walked in.
struct MicroPanelMappings {
  std::vector<mapping::ViewPair> pairs;
  copy::CopyOrder order = copy::CopyOrder::Physical;

  friend bool operator==(const MicroPanelMappings&, const MicroPanelMappings&) = default;
};

// Every pair first gets its row padding completed at the tensor's end; the
// answer carries those extended views. None when some pair joins formats of
// different precision or panel orientation (or without panels), or when a
// cut piece is not 4-byte aligned in storage: that is the normal refusal,
// not an error. Errors: InvalidOperatorPlan for a pair of compatible formats
// that cannot be cut (a leading axis wider than one element, fewer than two
// axes), Storage for a piece whose traversal cannot be built. An empty list
// gives an empty Physical answer. Every shard a pair names must index
// `values`.
std::expected<std::optional<MicroPanelMappings>, ExpansionError> micro_panel_mappings(
    std::span<const graph::BlockValue> values, std::vector<mapping::ViewPair> pairs);

}  // namespace zur_codegen::low::expand::materialize
