/*
 * Writes the three counters as one debug record, in declaration order, through a single chain on
 * the writer.
 */
#include "zur-codegen/low/expand/cache/cache_stats.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::expand::cache {

void write_debug(zur_common::DebugWriter& w, const CacheStats& stats) {
  w.record("CacheStats")
      .field("entries", stats.entries)
      .field("hits", stats.hits)
      .field("misses", stats.misses)
      .finish();
}

}  // namespace zur_codegen::low::expand::cache
