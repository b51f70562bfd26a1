// Placement names a shard by its index in the tile graph's value table, held
// as a machine word: the number of its `BlockValueId`.
#pragma once

#include <cstddef>

namespace zur_codegen::place {

using ShardIndex = std::size_t;

}  // namespace zur_codegen::place
