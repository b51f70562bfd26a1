// The most recent records of an observation the simulated device keeps for
// tests (its access log, the debug instructions executed): at most a fixed
// number, the oldest dropped first, so that a host polling the device for
// as long as it likes never makes the device grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace zur_sim::device {

template <class T>
class RecentRecords {
 public:
  explicit RecentRecords(std::size_t capacity) : capacity_(capacity) {}

  void push_back(T record) {
    if (records_.size() == capacity_) {
      records_.pop_front();
      ++dropped_;
    }
    records_.push_back(std::move(record));
  }
  void clear() {
    records_.clear();
    dropped_ = 0;
  }
  std::size_t size() const { return records_.size(); }
  // Records dropped since the last clear to keep the newest.
  std::uint64_t dropped() const { return dropped_; }
  std::vector<T> to_vector() const { return {records_.begin(), records_.end()}; }

 private:
  std::size_t capacity_;
  std::deque<T> records_;
  std::uint64_t dropped_ = 0;
};

}  // namespace zur_sim::device
