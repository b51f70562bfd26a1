// One tile's part in an exchange phase as the phase builder grows it: the
// messages it sends, the receive controls it must have in effect, the stream
// its last receive left behind, and a cached encoding. A changed schedule
// keeps its previous encoding as the base from which the encoder resumes, so
// only the changed tail of the row is encoded again.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "zur-exchange/chunked/chunked.hpp"
#include "zur-exchange/encoding/encoded_schedule.hpp"
#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/receive_event.hpp"
#include "zur-exchange/receive_stream.hpp"
#include "zur-exchange/scheduled_sender_row.hpp"

namespace zur_exchange {

// A cell filled at most once per schedule state and read from any thread.
// Copying a filled cell shares its encoding; copying an empty one gives an
// independent empty cell.
class EncodedCell {
 public:
  EncodedCell() = default;
  EncodedCell(const EncodedCell& other) : value_(other.get()) {}
  EncodedCell& operator=(const EncodedCell& other) {
    value_.store(other.get(), std::memory_order_release);
    return *this;
  }

  std::shared_ptr<const encoding::EncodedSchedule> get() const { return value_.load(std::memory_order_acquire); }
  // Stores `encoded` unless the cell is already filled; returns what the cell holds.
  std::shared_ptr<const encoding::EncodedSchedule> fill(std::shared_ptr<const encoding::EncodedSchedule> encoded) const;
  // Empties the cell and returns what it held.
  std::shared_ptr<const encoding::EncodedSchedule> take() { return value_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  mutable std::atomic<std::shared_ptr<const encoding::EncodedSchedule>> value_;
};

struct TileProgramSchedule {
  // Ascending start; the payload intervals [start, end) never overlap.
  chunked::Chunked<ScheduledSenderRow> sender_rows;
  // Ascending cycle; an inserted event goes after the events of its cycle.
  chunked::Chunked<ReceiveEvent> receive_events;
  // The encoding of exactly the current rows, events and horizon, once asked for.
  EncodedCell encoded_cell;
  // An earlier encoding and how many leading rows and events are unchanged since.
  std::shared_ptr<const encoding::EncodedSchedule> base;
  std::uint64_t base_sender_rows = 0;
  std::uint64_t base_receive_events = 0;
  std::optional<ReceiveStream> receive_stream;
  // No payload of this tile may start before it.
  std::uint32_t send_ready = 0;
  // The cycle at which the tile's row returns; 0 when the tile takes no part.
  std::uint32_t horizon = 0;

  // The cached encoding, computed on first use; a failure leaves the cell empty.
  std::expected<std::shared_ptr<const encoding::EncodedSchedule>, ExchangeError> encoded() const;

  // Called before the schedule changes: a filled encoding becomes the base,
  // with every current row and event counted as unchanged.
  void retire_encoding();
  // Keeps the sorted orders and lowers the unchanged counts to the position touched.
  void insert_sender_row(std::uint64_t position, const ScheduledSenderRow& row);
  void insert_receive_event(std::uint64_t position, const ReceiveEvent& event);
  void remove_receive_event(std::uint64_t position);
};

}  // namespace zur_exchange
