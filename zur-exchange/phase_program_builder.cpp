#include "zur-exchange/phase_program_builder.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"
#include "zur-exchange/diagnostic/validate_tile_program.hpp"
#include "zur-exchange/failures.hpp"
#include "zur-exchange/receive_window.hpp"
#include "zur-exchange/schedule_search.hpp"

namespace zur_exchange {

namespace {

// Fills the schedule's encoding cell before it is copied, so that the copy
// resumes from it. A failure here surfaces when the copy is encoded.
void encode_for_reuse(const TileProgramSchedule& schedule) { (void)schedule.encoded(); }

std::expected<void, ExchangeError> encode_check(const TileProgramSchedule& schedule) {
  auto encoded = schedule.encoded();
  if (!encoded) return std::unexpected(encoded.error());
  return {};
}

// The format value of the row's paired-format start control, which the next
// receive compares to decide whether it continues the format.
std::optional<std::uint32_t> format_value(const ReceiveRowTiming& t) {
  if (t.events.empty() || !t.format_start) return std::nullopt;
  for (const ReceiveEvent& e : t.events) {
    if (e.kind == ReceiveEventKind::PairedFormat && e.cycle == *t.format_start) return e.word & 0x3FFFF;
  }
  return std::nullopt;
}

// Places one receive window on a receiver's schedule copy.
std::expected<void, ExchangeError> stage_receiver(TileProgramSchedule& copy, const ReceiveRowTiming& t,
                                                  std::uint32_t offset, std::uint32_t words, bool validate) {
  auto window = scheduled_receive_window(t, offset, words, copy.receive_stream);
  if (!window) return std::unexpected(window.error());

  std::optional<std::uint32_t> next_address;
  if (window->pointer_address) {
    const auto bytes = zur_common::checked_mul(words, t.paired ? 8u : 4u);
    const auto next = bytes ? zur_common::checked_add(*window->pointer_address, *bytes) : std::nullopt;
    if (!next) return fail("receive address overflow");
    next_address = *next;
  }

  const std::optional<ReceiveStream>& stream = copy.receive_stream;
  if (stream && (window->source < stream->teardown || window->pointer < stream->pointer_end)) {
    return fail("overlapping receive streams");
  }

  copy.retire_encoding();

  if (stream) {
    // A receive that continues the previous stream takes over its controls:
    // the format end and the teardown that the new receive makes redundant go.
    const std::uint32_t from = stream->format_end ? std::min(*stream->format_end, stream->teardown) : stream->teardown;
    const bool drops_teardown = window->source == stream->teardown &&
                                (t.paired ? stream->paired && window->continues_format : !stream->paired);
    const ReceiveEventKind teardown_kind = t.paired ? ReceiveEventKind::PairedTeardown : ReceiveEventKind::Teardown;
    for (std::uint64_t q = first_event_at_or_after(copy, from); q < copy.receive_events.size();) {
      const ReceiveEvent& e = copy.receive_events[q];
      const bool format_end = window->continues_format && stream->format_end &&
                              e.kind == ReceiveEventKind::PairedFormat && e.cycle == *stream->format_end;
      const bool teardown = drops_teardown && e.cycle == stream->teardown && e.kind == teardown_kind;
      if (format_end || teardown) {
        copy.remove_receive_event(q);
      } else {
        ++q;
      }
    }
  }

  for (const ReceiveEvent& e : window->events) copy.insert_receive_event(first_event_after(copy, e.cycle), e);
  copy.horizon = std::max(copy.horizon, window->end);

  ReceiveStream next;
  next.format = format_value(t);
  if (t.format_end) next.format_end = offset + *t.format_end;  // the window checked the shift
  next.next_address = next_address;
  next.teardown = window->teardown;
  next.pointer_end = window->pointer_end;
  next.paired = t.paired;
  copy.receive_stream = next;

  if (validate) return encode_check(copy);
  return {};
}

}  // namespace

std::expected<StagedSchedules, ExchangeError> prepare_transfer_at(std::span<const TileProgramSchedule> schedules,
                                                                  std::uint16_t sender,
                                                                  std::span<const std::uint16_t> receivers,
                                                                  const PreparedTransfer& transfer,
                                                                  std::uint32_t offset, std::uint32_t words,
                                                                  bool validate) {
  if (receivers.size() != transfer.receivers.size()) return fail("receiver row count");
  if (sender >= schedules.size()) return std::unexpected(ExchangeError::tile(sender));
  ZUR_ASSERT(transfer.plan != nullptr, "a prepared transfer refers to its plan");

  if (validate) encode_for_reuse(schedules[sender]);
  TileProgramSchedule copy = schedules[sender];

  const auto row_end = zur_common::checked_add(offset, transfer.sender.end);
  if (!row_end) return fail("sender event horizon overflow");
  const std::uint32_t start = offset + transfer.sender.send_start;
  const std::uint32_t end = offset + transfer.sender.send_end;
  const std::uint64_t p = first_row_starting_at_or_after(copy, start);
  if ((p > 0 && copy.sender_rows[p - 1].end > start) ||
      (p < copy.sender_rows.size() && copy.sender_rows[p].start < end)) {
    return fail("overlapping outgoing messages");
  }
  // A control taking effect at the payload's first or second cycle would
  // have to ride on the initial SEND, which carries none.
  const std::uint64_t next_event = first_event_at_or_after(copy, start);
  if (next_event < copy.receive_events.size() &&
      copy.receive_events[next_event].cycle <= zur_common::saturating_add(start, 1u)) {
    return fail("unencodable initial send control");
  }
  copy.retire_encoding();
  copy.horizon = std::max(copy.horizon, *row_end);
  copy.insert_sender_row(p, ScheduledSenderRow{transfer.plan->sender, start, end});
  if (validate) {
    if (auto ok = encode_check(copy); !ok) return std::unexpected(ok.error());
  }

  StagedSchedules staged;
  staged.reserve(receivers.size() + 1);
  staged.emplace_back(sender, std::move(copy));
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (std::find(receivers.begin(), receivers.begin() + static_cast<std::ptrdiff_t>(i), r) !=
        receivers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    TileProgramSchedule* target = nullptr;
    if (r == sender) {
      target = &staged.front().second;
    } else {
      if (r >= schedules.size()) return std::unexpected(ExchangeError::tile(r));
      if (validate) encode_for_reuse(schedules[r]);
      target = &staged.emplace_back(r, schedules[r]).second;
    }
    if (auto ok = stage_receiver(*target, transfer.receivers[i], offset, words, validate); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return staged;
}

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : schedules_(tile_count) {}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t amount) && {
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(amount);
  return std::move(*this);
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t out = 0;
  for (const TileProgramSchedule& s : schedules_) out = std::max(out, s.horizon);
  return out;
}

std::size_t PhaseProgramBuilder::active_tile_count() const {
  return static_cast<std::size_t>(
      std::count_if(schedules_.begin(), schedules_.end(), [](const TileProgramSchedule& s) { return s.horizon != 0; }));
}

std::optional<std::uint64_t> PhaseProgramBuilder::validation_budget() const {
  if (!validation_budget_) return std::nullopt;
  return validation_budget_->load(std::memory_order_acquire);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& transfer,
    std::uint32_t offset, std::uint32_t words) const {
  if (receivers.size() != transfer.receivers.size()) return fail("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  const auto row_end = zur_common::checked_add(offset, transfer.sender.end);
  if (!row_end) return fail("sender event horizon overflow");

  PhaseTransferTiming timing;
  timing.sender_start = offset + transfer.sender.send_start;
  timing.sender_end = offset + transfer.sender.send_end;
  timing.sender_row_end = *row_end;
  timing.horizon = *row_end;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (r >= schedules_.size()) return std::unexpected(ExchangeError::tile(r));
    auto window = scheduled_receive_window(transfer.receivers[i], offset, words, schedules_[r].receive_stream);
    if (!window) return std::unexpected(window.error());
    timing.receiver_pointers.push_back(window->pointer);
    timing.receiver_pointer_ends.push_back(window->pointer_end);
    timing.receiver_ends.push_back(window->end);
    timing.horizon = std::max(timing.horizon, window->end);
  }
  return timing;
}

bool PhaseProgramBuilder::staged_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                         const PreparedTransfer& transfer, std::uint32_t offset,
                                         std::uint32_t words) const {
  if (!staged_ || transfer.plan == nullptr) return false;
  const StagedTransfer& s = *staged_;
  return s.sender == sender && std::ranges::equal(s.receivers, receivers) && s.sender_row == transfer.plan->sender &&
         s.receiver_rows == transfer.plan->receivers && s.offset == offset && s.words == words;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& transfer, std::uint32_t offset, std::uint32_t words) {
  auto timing = transfer_timing_at(sender, receivers, transfer, offset, words);
  if (!timing) {
    staged_.reset();
    return std::unexpected(timing.error());
  }

  const bool reuse = staged_matches(sender, receivers, transfer, offset, words);
  std::optional<StagedTransfer> taken = std::exchange(staged_, std::nullopt);
  StagedSchedules schedules;
  if (reuse) {
    schedules = std::move(taken->schedules);
  } else {
    auto prepared = prepare_transfer_at(schedules_, sender, receivers, transfer, offset, words, false);
    if (!prepared) return std::unexpected(prepared.error());
    schedules = std::move(*prepared);
  }

  for (std::size_t i = 0; i < companions.size(); ++i) {
    const std::uint16_t c = companions[i];
    if (c == sender || std::find(companions.begin(), companions.begin() + static_cast<std::ptrdiff_t>(i), c) !=
                           companions.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    auto entry = std::find_if(schedules.begin(), schedules.end(), [&](const auto& e) { return e.first == c; });
    if (entry == schedules.end()) {
      if (c >= schedules_.size()) return std::unexpected(ExchangeError::tile(c));
      schedules.emplace_back(c, schedules_[c]);
      entry = schedules.end() - 1;
    }
    // The companion's sending is occupied until the sender's row ends.
    TileProgramSchedule& s = entry->second;
    s.retire_encoding();
    s.send_ready = std::max(s.send_ready, timing->sender_row_end);
    s.horizon = std::max(s.horizon, timing->sender_row_end);
  }

  for (auto& [tile, schedule] : schedules) schedules_[tile] = std::move(schedule);
  return timing;
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
  PhasePrograms out;
  out.horizon = event_cycles();
  out.tile_horizons.reserve(schedules_.size());
  for (const TileProgramSchedule& s : schedules_) out.tile_horizons.push_back(s.horizon);
  out.programs.reserve(schedules_.size());
  for (std::size_t tile = 0; tile < schedules_.size(); ++tile) {
    const TileProgramSchedule& s = schedules_[tile];
    if (s.horizon == 0) {
      out.programs.emplace_back(std::nullopt);
      continue;
    }
    auto encoded = s.encoded();
    if (!encoded) return std::unexpected(encoded.error());
    std::vector<std::uint32_t> words((*encoded)->words.begin(), (*encoded)->words.end());
    auto valid = diagnostic::validate_tile_program(static_cast<std::uint16_t>(tile), s, words);
    if (!valid) return std::unexpected(valid.error());
    out.programs.emplace_back(std::move(words));
  }
  return out;
}

void write_debug(zur_common::DebugWriter& w, const PhaseTransferTiming& timing) {
  w.record("PhaseTransferTiming")
      .field("receiver_pointers", timing.receiver_pointers)
      .field("receiver_pointer_ends", timing.receiver_pointer_ends)
      .field("receiver_ends", timing.receiver_ends)
      .field("sender_start", timing.sender_start)
      .field("sender_end", timing.sender_end)
      .field("sender_row_end", timing.sender_row_end)
      .field("horizon", timing.horizon)
      .finish();
}

}  // namespace zur_exchange
