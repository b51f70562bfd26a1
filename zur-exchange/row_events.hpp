// The receive controls of one nine-word row, held inline: a row has at most
// seven words between its entry sync and its return and each gives at most
// one control (a SENDPICP gives two from its two words), so timing and
// placing a receive window never allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "zur-common/error.hpp"
#include "zur-exchange/receive_event.hpp"

namespace zur_exchange {

class RowEvents {
 public:
  static constexpr std::size_t kCapacity = 8;

  RowEvents() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ReceiveEvent& operator[](std::size_t i) const { return events_[i]; }
  ReceiveEvent& operator[](std::size_t i) { return events_[i]; }
  const ReceiveEvent* begin() const { return events_.data(); }
  const ReceiveEvent* end() const { return events_.data() + size_; }
  ReceiveEvent* begin() { return events_.data(); }
  ReceiveEvent* end() { return events_.data() + size_; }
  std::span<const ReceiveEvent> span() const { return {events_.data(), size_}; }

  void push_back(const ReceiveEvent& event) {
    ZUR_ASSERT(size_ < kCapacity, "a row holds at most eight receive controls");
    events_[size_++] = event;
  }

  friend bool operator==(const RowEvents& a, const RowEvents& b) { return std::ranges::equal(a.span(), b.span()); }

 private:
  std::array<ReceiveEvent, kCapacity> events_{};
  std::size_t size_ = 0;
};

}  // namespace zur_exchange
