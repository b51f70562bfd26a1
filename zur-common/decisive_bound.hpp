// The state of a search for the lowest index that gives a value, shared by
// the tasks that try indices concurrently. An index is skipped only once a
// lower one has given a value, so the lowest is always tried and the answer
// never depends on scheduling.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace zur_common {

// The index an ordered search settled on, with the value found there.
template <class R>
struct Found {
  std::size_t index;
  R value;
};

template <class X>
class DecisiveBound {
 public:
  // A search over indices [0, n).
  explicit DecisiveBound(std::size_t n) : bound_(n) {}

  // Whether index `i` may still decide the search.
  bool open(std::size_t i) const { return i < bound_.load(std::memory_order_acquire); }

  // Records that index `i` gave `value`; kept only when no lower index has.
  void offer(std::size_t i, X value) {
    const std::lock_guard lock(mutex_);
    if (i >= bound_.load(std::memory_order_relaxed)) return;
    found_.emplace(Found<X>{i, std::move(value)});
    bound_.store(i, std::memory_order_release);
  }

  // The lowest index that gave a value so far: final once no lower index
  // is still open (a later offer of a higher one is refused).
  std::optional<Found<X>> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(found_, std::nullopt);
  }

 private:
  std::atomic<std::size_t> bound_;  // the lowest deciding index seen so far
  std::mutex mutex_;                // guards `found_`; held only to store a value
  std::optional<Found<X>> found_;
};

}  // namespace zur_common
