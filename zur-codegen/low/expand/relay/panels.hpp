// The panels of a multicast destination: pieces of the destination shard a
// relay tile can gather and multicast as one transfer. A panel is one index
// on every leading axis, the whole row axis without its padding, and one
// chunk of the panel width along the last axis. The width follows the
// destination's element order and precision: a row-major shard's whole
// (unpadded) last axis, 32 bytes of AMP-left columns, 16 AMP-output columns;
// block-major and the other AMP orders have no panels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_codegen::low::expand::relay {

using PanelExtents = std::vector<mid::layout::ShardExtent>;

// Elements along the last axis; none (or 0) when the shard cannot be relayed.
std::optional<std::uint32_t> panel_width(const graph::BlockValue& destination);

// The panels of `destination`, leading axes outermost and column chunks
// innermost; none when it has fewer than two extents, no panel width, a last
// axis that does not start and end on a multiple of the width, or no panel.
std::optional<std::vector<PanelExtents>> destination_panels(const graph::BlockValue& destination);

}  // namespace zur_codegen::low::expand::relay
