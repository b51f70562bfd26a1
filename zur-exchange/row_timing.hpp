// The timing hidden in a nine-word row template: when a sender row's payload
// starts and ends, and at which cycles a receiver row's incoming controls take
// effect, counted from a given start cycle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/receive_event.hpp"
#include "zur-exchange/row_events.hpp"

namespace zur_exchange {

struct SenderRowTiming {
  // Where the first SEND or SENDOFF word starts.
  std::uint32_t send_start = 0;
  // Where the last SEND or SENDOFF word ends.
  std::uint32_t send_end = 0;
  // The cycle at the return word.
  std::uint32_t end = 0;

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

struct ReceiveRowTiming {
  // In row order.
  RowEvents events;
  std::optional<std::uint32_t> teardown;
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> format_start;
  std::optional<std::uint32_t> format_end;
  std::optional<std::uint32_t> pointer_cycle;
  std::optional<std::uint32_t> pointer_address;
  // The cycle at the return word.
  std::uint32_t end = 0;
  // The row holds a complete paired 64-bit format.
  bool paired = false;

  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const NineWordRow& row, std::uint32_t start);

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const NineWordRow& row, std::uint32_t start);

}  // namespace zur_exchange
