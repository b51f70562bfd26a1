// The earliest-offset search of the phase builder: a timing search over the
// sender, the companions and the receivers, and the validating form that
// also proves the transfer encodes at the offset found.
#include <algorithm>
#include <limits>

#include "zur-common/checked.hpp"
#include "zur-exchange/failures.hpp"
#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/receive_window.hpp"
#include "zur-exchange/schedule_search.hpp"

namespace zur_exchange {

namespace {

constexpr std::uint32_t kMaxCycle = std::numeric_limits<std::uint32_t>::max();

// The smallest x >= `floor` whose payload fits between the sender's rows and
// does not start on or just before one of its receive controls.
std::expected<std::uint32_t, ExchangeError> sender_step(const TileProgramSchedule& s, const SenderRowTiming& timing,
                                                        std::uint32_t floor) {
  std::uint32_t x = std::max(floor, zur_common::saturating_sub(s.send_ready, timing.send_start));
  const auto start_of = [&](std::uint32_t at) { return zur_common::checked_add(at, timing.send_start); };
  const auto end_of = [&](std::uint32_t at) { return zur_common::checked_add(at, timing.send_end); };
  if (!start_of(x) || !end_of(x)) return fail("send offset overflow");
  // Rows ending at or before the payload start never matter again in this pass.
  std::uint64_t row = first_row_ending_after(s, *start_of(x));
  while (true) {
    while (row < s.sender_rows.size() && s.sender_rows[row].start < *end_of(x)) {
      const std::uint32_t row_end = s.sender_rows[row].end;
      if (row_end < timing.send_start) return fail("send offset order");
      x = row_end - timing.send_start;
      if (!start_of(x) || !end_of(x)) return fail("send offset overflow");
      ++row;
    }
    const std::uint32_t start = *start_of(x);
    const std::uint64_t e = first_event_at_or_after(s, start);
    if (e < s.receive_events.size() && s.receive_events[e].cycle <= zur_common::saturating_add(start, 1u)) {
      if (x == kMaxCycle) return fail("send offset overflow");
      ++x;
      if (!start_of(x) || !end_of(x)) return fail("send offset overflow");
      continue;
    }
    return x;
  }
}

// Whether a window event collides with what the tile already has at its cycle.
bool conflicts(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window, const ReceiveRowTiming& t) {
  const std::optional<ReceiveStream>& s = tile.receive_stream;
  const auto is_mux = [](ReceiveEventKind k) { return k == ReceiveEventKind::Source || k == ReceiveEventKind::Teardown; };
  for (const ReceiveEvent& w : window.events) {
    for (std::uint64_t i = first_event_at_or_after(tile, w.cycle);
         i < tile.receive_events.size() && tile.receive_events[i].cycle == w.cycle; ++i) {
      const ReceiveEvent& e = tile.receive_events[i];
      const bool pointer_with_mux = (e.kind == ReceiveEventKind::Pointer && is_mux(w.kind)) ||
                                    (w.kind == ReceiveEventKind::Pointer && is_mux(e.kind));
      bool merged = false;
      if (s) {
        // Staging removes these when the new receive continues the stream:
        // the format end only when the window continues the format, as
        // otherwise both controls would stay at one cycle and not encode.
        merged = (window.continues_format && e.kind == ReceiveEventKind::PairedFormat && s->format_end &&
                  e.cycle == *s->format_end) ||
                 (e.cycle == s->teardown && s->teardown == window.source &&
                  ((e.kind == ReceiveEventKind::Teardown && !s->paired && !t.paired) ||
                   (e.kind == ReceiveEventKind::PairedTeardown && s->paired && t.paired && window.continues_format)));
      }
      if (!pointer_with_mux && !merged) return true;
    }
    // A control on a payload's first or second cycle cannot be encoded.
    const std::uint32_t before = w.cycle == 0 ? 0 : w.cycle - 1;
    const std::uint64_t r = first_row_starting_at_or_after(tile, before);
    if (r < tile.sender_rows.size() && tile.sender_rows[r].start <= w.cycle &&
        (tile.sender_rows[r].start == w.cycle || tile.sender_rows[r].start + 1 == w.cycle)) {
      return true;
    }
  }
  return false;
}

// Whether the window at offset y is the one at y - 1 moved on by a cycle:
// only whether a paired format continues the stream depends on the offset
// otherwise, and no cycle of the row may pass the 32-bit range at y.
bool window_moves_along(const ReceiveRowTiming& t, const std::optional<ReceiveStream>& stream, std::uint32_t y) {
  if (t.format_start && stream && stream->format) return false;
  std::uint32_t latest = t.end;
  for (const ReceiveEvent& e : t.events) latest = std::max(latest, e.cycle);
  for (const std::optional<std::uint32_t>& c : {t.teardown, t.format_end, t.source, t.format_start, t.pointer_cycle}) {
    if (c) latest = std::max(latest, *c);
  }
  return zur_common::checked_add(latest, y).has_value();
}

// Moves every cycle of the window on by one; false when one would pass the
// 32-bit range.
bool move_window_on(ScheduledReceiverWindow& w) {
  const std::uint32_t latest = std::max({w.source, w.teardown, w.pointer, w.pointer_end, w.end});
  if (latest == kMaxCycle) return false;
  for (ReceiveEvent& e : w.events) ++e.cycle;
  ++w.source;
  ++w.teardown;
  ++w.pointer;
  ++w.pointer_end;
  ++w.end;
  return true;
}

// The smallest y >= `floor` at which receiver `tile` accepts its window.
std::expected<std::uint32_t, ExchangeError> receiver_step(const TileProgramSchedule& tile, const ReceiveRowTiming& t,
                                                          std::uint32_t words, std::uint32_t floor) {
  std::uint32_t y = floor;
  if (const auto& s = tile.receive_stream) {
    if (!t.source && !t.format_start) return fail("receive source timing");
    y = std::max(y, zur_common::saturating_sub(s->teardown, t.source ? *t.source : *t.format_start));
    if (!s->paired && t.format_start) y = std::max(y, zur_common::saturating_sub(s->pointer_end, *t.format_start));
    if (!t.pointer_cycle) return fail("receive pointer event");
    y = std::max(y, zur_common::saturating_sub(s->pointer_end, *t.pointer_cycle));
  }
  auto window = scheduled_receive_window(t, y, words, tile.receive_stream);
  while (true) {
    if (!window) return std::unexpected(window.error());
    if (!conflicts(tile, *window, t)) return y;
    if (y == kMaxCycle) return fail("receive offset overflow");
    ++y;
    if (!window_moves_along(t, tile.receive_stream, y) || !move_window_on(*window)) {
      window = scheduled_receive_window(t, y, words, tile.receive_stream);
    }
  }
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::timing_search(
    std::uint16_t sender, std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& transfer, std::uint32_t words, std::uint32_t minimum) const {
  if (receivers.size() != transfer.receivers.size()) return fail("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  std::uint32_t candidate = minimum;
  while (true) {
    auto x = sender_step(schedules_[sender], transfer.sender, candidate);
    if (!x) return x;
    for (std::uint16_t c : companions) {
      if (c >= schedules_.size()) return std::unexpected(ExchangeError::tile(c));
      const TileProgramSchedule& s = schedules_[c];
      *x = std::max(*x, s.send_ready);
      if (!s.sender_rows.empty()) *x = std::max(*x, s.sender_rows.back().end);
    }
    std::uint32_t y = *x;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (receivers[i] >= schedules_.size()) return std::unexpected(ExchangeError::tile(receivers[i]));
      auto accepted = receiver_step(schedules_[receivers[i]], transfer.receivers[i], words, y);
      if (!accepted) return accepted;
      y = *accepted;
    }
    if (y == candidate) return y;
    candidate = y;
  }
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& transfer, std::uint32_t words, std::uint32_t minimum) const {
  return timing_search(sender, companions, receivers, transfer, words, minimum);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::charge_validation(
    std::uint16_t sender, std::span<const std::uint16_t> receivers) const {
  if (!validation_budget_) return {};
  std::uint64_t cost = 0;
  const auto add_tile = [&](std::uint16_t tile) -> std::expected<void, ExchangeError> {
    if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile(tile));
    const TileProgramSchedule& s = schedules_[tile];
    const std::uint64_t size =
        zur_common::saturating_add(zur_common::saturating_add(s.sender_rows.size(), s.receive_events.size()),
                                   std::uint64_t{1});
    cost = zur_common::saturating_add(cost, size);
    return {};
  };
  if (auto ok = add_tile(sender); !ok) return ok;
  for (std::uint16_t r : receivers) {
    if (auto ok = add_tile(r); !ok) return ok;
  }
  std::atomic<std::uint64_t>& counter = *validation_budget_;
  std::uint64_t left = counter.load(std::memory_order_acquire);
  do {
    if (left < cost) return std::unexpected(ExchangeError::validation_budget_exceeded());
  } while (!counter.compare_exchange_weak(left, left - cost, std::memory_order_acq_rel, std::memory_order_acquire));
  return {};
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& transfer, std::uint32_t words, std::uint32_t minimum) {
  std::uint32_t from = minimum;
  while (true) {
    auto y = timing_search(sender, companions, receivers, transfer, words, from);
    if (!y) return y;
    if (staged_matches(sender, receivers, transfer, *y, words)) return y;
    if (auto paid = charge_validation(sender, receivers); !paid) return std::unexpected(paid.error());
    staged_.reset();
    auto staged = prepare_transfer_at(schedules_, sender, receivers, transfer, *y, words, true);
    if (staged) {
      staged_ = StagedTransfer{std::vector<std::uint16_t>(receivers.begin(), receivers.end()),
                               transfer.plan->receivers,
                               transfer.plan->sender,
                               std::move(*staged),
                               *y,
                               words,
                               sender};
      return y;
    }
    // A SENDPICP that cannot be aligned at this offset may be at the next one.
    if (!staged.error().is_schedule("SENDPICP instruction alignment")) return std::unexpected(staged.error());
    if (*y == kMaxCycle) return fail("receive offset overflow");
    from = *y + 1;
  }
}

}  // namespace zur_exchange
