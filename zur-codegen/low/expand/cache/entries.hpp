// One table of the expansion cache: stored values by the 64-bit fingerprint
// of their key (every stored key with that fingerprint, so collisions are
// settled by comparing whole keys), and the table's counters. Not locked on
// its own; the cache guards each table with a mutex and calls these with it
// held.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zur-codegen/low/expand/cache/cache_stats.hpp"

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

  CacheStats stats() const { return CacheStats{entries, hits, misses}; }

  // The stored value whose key `matches`, counted as a hit or a miss.
  template <class Match>
  std::optional<Value> lookup(std::uint64_t fingerprint, const Match& matches) {
    if (auto found = find(fingerprint, matches)) {
      ++hits;
      return found;
    }
    ++misses;
    return std::nullopt;
  }

  // Stores (key, value) unless the table is full or an equal key is already
  // stored; whether it stored. Counts no lookup.
  bool store(std::uint64_t fingerprint, Key key, Value value) {
    if (entries >= kMaxEntries) return false;
    if (find(fingerprint, [&](const Key& stored) { return stored == key; })) return false;
    map[fingerprint].emplace_back(std::move(key), std::move(value));
    ++entries;
    return true;
  }

 private:
  template <class Match>
  std::optional<Value> find(std::uint64_t fingerprint, const Match& matches) const {
    const auto bucket = map.find(fingerprint);
    if (bucket == map.end()) return std::nullopt;
    for (const auto& [key, value] : bucket->second) {
      if (matches(key)) return value;
    }
    return std::nullopt;
  }
};

}  // namespace zur_codegen::low::expand::cache
