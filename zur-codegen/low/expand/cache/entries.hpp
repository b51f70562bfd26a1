// One table of the expansion cache: stored values by the 64-bit fingerprint
// of their key (every stored key with that fingerprint, so collisions are
// settled by comparing whole keys), and the table's counters. Not locked on
// its own; the cache guards each table with a mutex.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zur_codegen::low::expand::cache {

// A table stores values only while fewer than this many are stored.
inline constexpr std::uint64_t kMaxEntries = 32768;

template <class Key, class Value>
struct Entries {
  std::unordered_map<std::uint64_t, std::vector<std::pair<Key, Value>>> map;
  // Lookups answered from the table.
  std::uint64_t hits = 0;
  // Lookups not answered.
  std::uint64_t misses = 0;
  // Values stored.
  std::uint64_t entries = 0;
};

}  // namespace zur_codegen::low::expand::cache
