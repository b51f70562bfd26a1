// The counters of one table of the expansion cache, read together under the
// table's lock: values stored, lookups answered and lookups not answered.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::expand::cache {

struct CacheStats {
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

// `CacheStats { entries: 2, hits: 5, misses: 2 }`.
void write_debug(zur_common::DebugWriter& w, const CacheStats& stats);

}  // namespace zur_codegen::low::expand::cache
