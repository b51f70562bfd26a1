// Maps of storage positions that every tile running a shape needs alike (an
// operand order's coordinates, a product's output positions): each is built
// once per process on first use and then shared, read-only, by the tiles of
// every thread. Building one costs about as much as a small kernel call, so
// without sharing 1,472 tiles would each build the same map. A key names the
// map's kind and the shape fields it depends on; the map, or the error its
// shape gives, is the same whichever tile builds it first. Past a bounded
// number of entries a cache starts over, so it never holds more than the
// maps of a few models' shapes.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace zur_sim::device::natives::kernels {

template <class Key, class Element, class Error>
class SharedMaps {
 public:
  using Map = std::vector<Element>;
  using Shared = std::shared_ptr<const Map>;

  // The map of `key`, from `build()` (a std::expected<Map, Error>) the first time.
  template <class Build>
  std::expected<Shared, Error> get(const Key& key, Build&& build) {
    {
      std::shared_lock lock(mutex_);
      if (const auto it = maps_.find(key); it != maps_.end()) return it->second;
    }
    std::expected<Map, Error> built = build();
    std::expected<Shared, Error> entry =
        built ? std::expected<Shared, Error>(std::make_shared<const Map>(std::move(*built)))
              : std::expected<Shared, Error>(std::unexpect, built.error());
    const std::size_t elements = entry ? (*entry)->size() : 0;
    std::unique_lock lock(mutex_);
    if (elements_ + elements > kElements) {
      maps_.clear();
      elements_ = 0;
    }
    const auto [it, inserted] = maps_.try_emplace(key, std::move(entry));
    if (inserted) elements_ += elements;
    return it->second;
  }

 private:
  static constexpr std::size_t kElements = std::size_t{1} << 24;

  std::shared_mutex mutex_;
  std::map<Key, std::expected<Shared, Error>> maps_;
  std::size_t elements_ = 0;
};

}  // namespace zur_sim::device::natives::kernels
