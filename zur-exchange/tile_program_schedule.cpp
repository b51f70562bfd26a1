/*
 * Computes a tile's encoding on demand, caches it, and records how much of an older encoding can
 * be reused. Before an edit, retire_encoding moves the cached result into the base; the edits then
 * lower the reusable counts, and the next encoded() call passes base and counts to the encoder.
 */
#include "zur-exchange/tile_program_schedule.hpp"

#include <algorithm>

#include "zur-exchange/encoding/scheduled_program.hpp"

namespace zur_exchange {

std::shared_ptr<const encoding::EncodedSchedule> EncodedCell::fill(
    std::shared_ptr<const encoding::EncodedSchedule> encoded) const {
  // Null here means the exchange succeeds only on an empty cell; when it fails, it loads the
  // pointer already held into this variable.
  std::shared_ptr<const encoding::EncodedSchedule> expected;
  if (value_.compare_exchange_strong(expected, encoded, std::memory_order_acq_rel)) return encoded;
  // Another thread filled it first; its encoding is the same and stays.
  return expected;
}

std::expected<std::shared_ptr<const encoding::EncodedSchedule>, ExchangeError> TileProgramSchedule::encoded() const {
  if (auto filled = encoded_cell.get()) return filled;
  std::optional<encoding::EncodingBase> resume;
  if (base) resume = encoding::EncodingBase{base, base_sender_rows, base_receive_events};
  auto result = encoding::build_scheduled_program(sender_rows, receive_events, horizon, resume);
  if (!result) return std::unexpected(result.error());
  return encoded_cell.fill(std::make_shared<const encoding::EncodedSchedule>(std::move(*result)));
}

void TileProgramSchedule::retire_encoding() {
  auto previous = encoded_cell.take();
  // With nothing cached, the older base stays, along with the counts that earlier edits have
  // lowered.
  if (!previous) return;
  base = std::move(previous);
  base_sender_rows = sender_rows.size();
  base_receive_events = receive_events.size();
}

void TileProgramSchedule::insert_sender_row(std::uint64_t position, const ScheduledSenderRow& row) {
  sender_rows.insert(position, row);
  // Entries before the position keep their index. With a count of 10, inserting at 4 gives 4, and
  // a later insert at 7 leaves it there.
  base_sender_rows = std::min(base_sender_rows, position);
}

void TileProgramSchedule::insert_receive_event(std::uint64_t position, const ReceiveEvent& event) {
  receive_events.insert(position, event);
  base_receive_events = std::min(base_receive_events, position);
}

void TileProgramSchedule::remove_receive_event(std::uint64_t position) {
  receive_events.remove(position);
  base_receive_events = std::min(base_receive_events, position);
}

}  // namespace zur_exchange
