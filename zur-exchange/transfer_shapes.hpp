// The shapes of one transfer before it is placed in time: a sender row
// template and one receiver row template per receiver, timed from the
// phase-entry sync (built by `Topology::point_to_point`, `multicast` and
// `paired_multicast`), and the prepared form that carries their timing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/row_timing.hpp"

namespace zur_exchange {

// A point-to-point receiver row still waiting for the sending tile's physical
// id (see `finalize_point_receiver`).
struct PointReceiver {
  // Index of the word that selects the sender; 1 in every row built here.
  std::uint32_t patch_index = 1;
  std::array<std::uint32_t, 8> words{};

  friend bool operator==(const PointReceiver&, const PointReceiver&) = default;
};

struct PointToPointPlan {
  NineWordRow sender{};
  PointReceiver receiver;
};

struct PreparedTransfer;

struct MulticastPlan {
  // In the order of the given receivers.
  std::vector<NineWordRow> receivers;
  NineWordRow sender{};

  // The timing of every row from start 0. The result refers to this plan,
  // which must outlive it.
  std::expected<PreparedTransfer, ExchangeError> prepare() const&;
  std::expected<PreparedTransfer, ExchangeError> prepare() const&& = delete;
};

struct PreparedTransfer {
  // One per receiver row, same order.
  std::vector<ReceiveRowTiming> receivers;
  const MulticastPlan* plan = nullptr;
  SenderRowTiming sender;
};

}  // namespace zur_exchange
