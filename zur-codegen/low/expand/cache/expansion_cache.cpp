#include "zur-codegen/low/expand/cache/expansion_cache.hpp"

#include <utility>

namespace zur_codegen::low::expand::cache {

ExpansionCache ExpansionCache::disabled() {
  ExpansionCache cache;
  cache.enabled_ = false;
  return cache;
}

ExpansionCache::ExpansionCache(ExpansionCache&& other) noexcept : enabled_(other.enabled_) {
  {
    const std::scoped_lock lock(other.copies_.mutex);
    copies_.entries = std::move(other.copies_.entries);
  }
  const std::scoped_lock lock(other.plans_.mutex);
  plans_.entries = std::move(other.plans_.entries);
}

}  // namespace zur_codegen::low::expand::cache
