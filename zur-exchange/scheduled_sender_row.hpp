// One outgoing message placed in a tile's phase schedule: the sender row
// template of its transfer and the cycles [start, end) during which its
// payload is sent.
#pragma once

#include <cstdint>

#include "zur-exchange/nine_word_row.hpp"

namespace zur_exchange {

struct ScheduledSenderRow {
  // Exactly one SEND word and optional SENDOFF words.
  NineWordRow words{};
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

}  // namespace zur_exchange
