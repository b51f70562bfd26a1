// The pointers of one repeat run on its tile: each iterated binding becomes
// one pointer that starts at the binding's first block and advances by the
// distance between its blocks, and the body's shard of that binding is
// addressed relative to it. Blocks that are not evenly spaced, or a stride
// the code cannot step, cannot be iterated this way.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <vector>

#include "zur-codegen/kernel/materialize_kernel_run.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/repeat_run.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"

namespace zur_codegen::tile {

struct RepeatPointers {
  // Pointer i, (base, stride), belongs to iterated binding i.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pointers;
  // The body shard of binding i at `Relative { pointer: i, offset: 0 }`.
  kernel::RepeatAddressMap addresses;

  friend bool operator==(const RepeatPointers&, const RepeatPointers&) = default;
};

// One pointer per iterated binding, in binding order. The first block must
// be placed; the stride is the distance from the first to the second block
// (the binding's own stride when it has one block), a multiple of 4, and
// every block must lie exactly where the pointer reaches it. Otherwise
// `InvalidRepeat`; address arithmetic past 32 bits and more than 65,536
// bindings are `Overflow`.
std::expected<RepeatPointers, TileLoweringError> repeat_pointers(
    const low::RepeatRun& run, const std::map<low::graph::BlockValueId, std::uint32_t>& placed);

}  // namespace zur_codegen::tile
