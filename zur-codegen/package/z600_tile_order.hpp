// Which physical Z600 tile runs each logical tile of an n-tile program: the
// Z600 snake order cut to its first n entries, so that neighbouring logical
// tiles stay on neighbouring columns. A program's topology is built from it.
#pragma once

#include <cstdint>
#include <vector>

namespace zur_codegen::package {

// n entries, entry i the physical tile of logical tile i; n is at most 1,472
// (every entry is then below 1,472 and the list is a permutation of them).
std::vector<std::uint16_t> z600_tile_order(std::uint32_t n);

}  // namespace zur_codegen::package
