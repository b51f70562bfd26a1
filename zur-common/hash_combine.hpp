// Mixes one hash value into another, for std::hash specialisations of
// composite keys (hash maps only; never for values that reach output).
#pragma once

#include <cstddef>

namespace zur_common {

// The result depends on the order values are combined in.
constexpr std::size_t hash_combine(std::size_t seed, std::size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace zur_common
