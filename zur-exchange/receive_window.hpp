// A receiver row's timing placed at a phase offset for a given payload length,
// against the stream the tile's previous receive left behind: the controls it
// must issue (those a continued stream already has in effect dropped) and the
// cycles its mux, pointer and row occupy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/receive_event.hpp"
#include "zur-exchange/receive_stream.hpp"
#include "zur-exchange/row_events.hpp"
#include "zur-exchange/row_timing.hpp"

namespace zur_exchange {

struct ScheduledReceiverWindow {
  // Phase cycles, sorted by cycle.
  RowEvents events;
  std::optional<std::uint32_t> pointer_address;
  std::uint32_t source = 0;
  std::uint32_t teardown = 0;
  std::uint32_t pointer = 0;
  std::uint32_t pointer_end = 0;
  std::uint32_t end = 0;
  // The paired format carries on from the previous receive; its start control is not issued again.
  bool continues_format = false;

  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

struct ScheduledReceiverTiming {
  std::optional<std::uint32_t> pointer;
  std::uint32_t source = 0;
  std::uint32_t teardown = 0;
  std::uint32_t end = 0;

  friend bool operator==(const ScheduledReceiverTiming&, const ScheduledReceiverTiming&) = default;
};

// `timing` is computed from start 0; `words` is the transfer's payload length.
std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t words,
    const std::optional<ReceiveStream>& stream);

std::expected<ScheduledReceiverTiming, ExchangeError> scheduled_receiver_timing(const NineWordRow& row,
                                                                               std::uint32_t base);

}  // namespace zur_exchange
