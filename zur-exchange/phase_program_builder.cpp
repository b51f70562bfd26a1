/*
 * Places transfers on per-tile schedules and turns the finished schedules into one plan-word
 * program per active tile. A transfer is checked against the sender's rows, the receivers' last
 * streams and the companions before the builder's schedules change, so a refused one leaves them
 * as they were. Placement happens either on copies, made by prepare_transfer_at and adopted later
 * if the append matches them, or directly in commit_transfer_at. Code that changes a schedule
 * first calls its retire_encoding. Encoding takes place during validation or in finish, which also
 * checks the words against the schedule.
 */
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

// Reduces an encoding to success or its error, for callers that need to know the schedule is
// encodable but have no use for the words.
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
    // Kind and cycle must both match, because another control may share the cycle. The format is
    // the low 18 bits of the control word.
    if (e.kind == ReceiveEventKind::PairedFormat && e.cycle == *t.format_start) return e.word & 0x3FFFF;
  }
  return std::nullopt;
}

// One receive window checked against a receiver's schedule, ready to be
// placed on it.
struct CheckedReceive {
  ScheduledReceiverWindow window;
  // First byte after the received payload, or empty when the window has no pointer address.
  std::optional<std::uint32_t> next_address;
};

// Leaves the target untouched, which lets commit_transfer_at check the receivers one after another
// before it changes any of them.
std::expected<CheckedReceive, ExchangeError> check_receiver(const TileProgramSchedule& target,
                                                            const ReceiveRowTiming& t, std::uint32_t offset,
                                                            std::uint32_t words) {
  auto window = scheduled_receive_window(t, offset, words, target.receive_stream);
  if (!window) return std::unexpected(window.error());

  std::optional<std::uint32_t> next_address;
  if (window->pointer_address) {
    // A paired receive takes 8 bytes per counted word, an ordinary one 4: 100 paired words from
    // 0x1000 end at 0x1320. Both steps are checked, since either can leave the 32-bit range.
    const auto bytes = zur_common::checked_mul(words, t.paired ? 8u : 4u);
    const auto next = bytes ? zur_common::checked_add(*window->pointer_address, *bytes) : std::nullopt;
    if (!next) return fail("receive address overflow");
    next_address = *next;
  }

  const std::optional<ReceiveStream>& stream = target.receive_stream;
  // Touching is allowed: with an old teardown at cycle 200, a source at 200 passes and one at 199
  // fails. The pointer is held to the old pointer's end in the same way.
  if (stream && (window->source < stream->teardown || window->pointer < stream->pointer_end)) {
    return fail("overlapping receive streams");
  }
  return CheckedReceive{std::move(*window), next_address};
}

// Places a checked receive window on the receiver's schedule.
void place_receiver(TileProgramSchedule& copy, const ReceiveRowTiming& t, std::uint32_t offset,
                    const CheckedReceive& checked) {
  const ScheduledReceiverWindow* window = &checked.window;
  // A reference into the schedule, not a copy. The assignment to receive_stream at the end
  // replaces what it shows, so the removals below must come before that.
  const std::optional<ReceiveStream>& stream = copy.receive_stream;
  copy.retire_encoding();

  if (stream) {
    // A receive that continues the previous stream takes over its controls:
    // the format end and the teardown that the new receive makes redundant go.
    const std::uint32_t from = stream->format_end ? std::min(*stream->format_end, stream->teardown) : stream->teardown;
    // The old teardown goes only if the new source falls on exactly its cycle and both receives
    // are of the same sort; a paired one must also continue the format. Otherwise there is a gap
    // or a change between the streams and the teardown stays.
    const bool drops_teardown = window->source == stream->teardown &&
                                (t.paired ? stream->paired && window->continues_format : !stream->paired);
    const ReceiveEventKind teardown_kind = t.paired ? ReceiveEventKind::PairedTeardown : ReceiveEventKind::Teardown;
    for (std::uint64_t q = first_event_at_or_after(copy, from); q < copy.receive_events.size();) {
      // This reference dies with the removal below, so both tests are worked out before it.
      const ReceiveEvent& e = copy.receive_events[q];
      const bool format_end = window->continues_format && stream->format_end &&
                              e.kind == ReceiveEventKind::PairedFormat && e.cycle == *stream->format_end;
      const bool teardown = drops_teardown && e.cycle == stream->teardown && e.kind == teardown_kind;
      if (format_end || teardown) {
        // Removal moves the next event to index q, so q advances only when nothing was removed.
        copy.remove_receive_event(q);
      } else {
        ++q;
      }
    }
  }

  // Events go in behind those already at their cycle, which keeps the list ordered by cycle and
  // the window's own events in their given order.
  for (const ReceiveEvent& e : window->events) copy.insert_receive_event(first_event_after(copy, e.cycle), e);
  // The horizon only grows, because an earlier placement may reach further than this one.
  copy.horizon = std::max(copy.horizon, window->end);

  // Describes the new receive alone. Fields the row does not supply stay at their defaults, so
  // nothing of the previous stream carries over.
  ReceiveStream next;
  next.format = format_value(t);
  if (t.format_end) next.format_end = offset + *t.format_end;  // the window checked the shift
  next.next_address = checked.next_address;
  next.teardown = window->teardown;
  next.pointer_end = window->pointer_end;
  next.paired = t.paired;
  copy.receive_stream = next;
}

// Places one receive window on a receiver's schedule copy.
std::expected<void, ExchangeError> stage_receiver(TileProgramSchedule& copy, const ReceiveRowTiming& t,
                                                  std::uint32_t offset, std::uint32_t words, bool validate) {
  auto checked = check_receiver(copy, t, offset, words);
  if (!checked) return std::unexpected(checked.error());
  place_receiver(copy, t, offset, *checked);
  // The copy is already changed at this point. On an error the caller must discard it, as
  // prepare_transfer_at does by returning without the staged list.
  if (validate) return encode_check(copy);
  return {};
}

// Where the sender's payload row goes, or why it cannot go there.
std::expected<std::uint64_t, ExchangeError> sender_row_position(const TileProgramSchedule& s,
                                                                 const PreparedTransfer& transfer,
                                                                 std::uint32_t offset) {
  // This is the only sum tested for overflow; the two below need send_start and send_end to lie no
  // later than the row's end.
  const auto row_end = zur_common::checked_add(offset, transfer.sender.end);
  if (!row_end) return fail("sender event horizon overflow");
  const std::uint32_t start = offset + transfer.sender.send_start;
  const std::uint32_t end = offset + transfer.sender.send_end;
  const std::uint64_t p = first_row_starting_at_or_after(s, start);
  // Rows are sorted and disjoint, so only the two neighbours can collide. Ends are exclusive: a
  // row ending at cycle 100 and one starting at 100 fit together.
  if ((p > 0 && s.sender_rows[p - 1].end > start) || (p < s.sender_rows.size() && s.sender_rows[p].start < end)) {
    return fail("overlapping outgoing messages");
  }
  // A control taking effect at the payload's first or second cycle would
  // have to ride on the initial SEND, which carries none.
  const std::uint64_t next_event = first_event_at_or_after(s, start);
  // A payload starting at cycle 50 refuses a control at 50 or 51 and accepts one at 52. The
  // saturating sum keeps the limit from wrapping to 0 at the highest start.
  if (next_event < s.receive_events.size() &&
      s.receive_events[next_event].cycle <= zur_common::saturating_add(start, 1u)) {
    return fail("unencodable initial send control");
  }
  return p;
}

// The position is an index from sender_row_position, so no row may be added to or taken from this
// schedule between the two calls.
void place_sender_row(TileProgramSchedule& s, const PreparedTransfer& transfer, std::uint32_t offset,
                      std::uint64_t position) {
  s.retire_encoding();
  s.horizon = std::max(s.horizon, offset + transfer.sender.end);  // the position check proved it fits
  s.insert_sender_row(position, ScheduledSenderRow{transfer.plan->sender, offset + transfer.sender.send_start,
                                                   offset + transfer.sender.send_end});
}

// Whether receiver i repeats an earlier one.
bool repeats_earlier(std::span<const std::uint16_t> tiles, std::size_t i) {
  // Searches just the entries before i, so of two equal tiles the second is the one reported.
  return std::find(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(i), tiles[i]) !=
         tiles.begin() + static_cast<std::ptrdiff_t>(i);
}

// The companions' own checks, made once the sender and receivers passed:
// none may be the sender or repeat, and one that is neither a receiver nor
// inside the phase is refused.
std::expected<void, ExchangeError> check_companions(std::span<const std::uint16_t> companions, std::uint16_t sender,
                                                    std::span<const std::uint16_t> receivers,
                                                    std::size_t tile_count) {
  for (std::size_t i = 0; i < companions.size(); ++i) {
    const std::uint16_t c = companions[i];
    if (c == sender || repeats_earlier(companions, i)) return std::unexpected(ExchangeError::duplicate_tile());
    const bool received = std::find(receivers.begin(), receivers.end(), c) != receivers.end();
    // A companion that is also a receiver passed the range check with the receivers, so only the
    // others are tested here.
    if (!received && c >= tile_count) return std::unexpected(ExchangeError::tile(c));
  }
  return {};
}

// The companion's sending is occupied until the sender's row ends.
void occupy_companion(TileProgramSchedule& s, std::uint32_t sender_row_end) {
  s.retire_encoding();
  // An earlier transfer may keep the companion busy for longer, hence the maximum.
  s.send_ready = std::max(s.send_ready, sender_row_end);
  // Raising the horizon also makes an otherwise idle companion count as active, so finish encodes
  // a program for it.
  s.horizon = std::max(s.horizon, sender_row_end);
}

}  // namespace

// Places a transfer on copies and returns them, the sender's first and then the receivers' in
// their order. A tile that both sends and receives has a single entry holding both changes. With
// validate set, a copy is encoded after each placement, so an unencodable schedule is refused here
// and not first in finish.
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
  // Found on the original before copying, so an overlap is refused without the cost of a copy.
  auto position = sender_row_position(schedules[sender], transfer, offset);
  if (!position) return std::unexpected(position.error());
  TileProgramSchedule copy = schedules[sender];
  place_sender_row(copy, transfer, offset, *position);
  if (validate) {
    if (auto ok = encode_check(copy); !ok) return std::unexpected(ok.error());
  }

  StagedSchedules staged;
  // Room for the sender and each receiver, so the schedules are not moved about while the list
  // grows.
  staged.reserve(receivers.size() + 1);
  staged.emplace_back(sender, std::move(copy));
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (repeats_earlier(receivers, i)) return std::unexpected(ExchangeError::duplicate_tile());
    TileProgramSchedule* target = nullptr;
    if (r == sender) {
      // Reuses the sender's copy. A second one would lack the payload row, and adopting both would
      // lose one of the two changes.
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

// Schedules are indexed by tile id and begin empty, with one for each tile of the phase.
PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : schedules_(tile_count) {}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t amount) && {
  // The counter is shared and atomic, so holders of the same pointer count down one budget even
  // from different threads.
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(amount);
  return std::move(*this);
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t out = 0;
  for (const TileProgramSchedule& s : schedules_) out = std::max(out, s.horizon);
  return out;
}

// Uses the same test as finish: a horizon of zero means nothing was placed on the tile.
std::size_t PhaseProgramBuilder::active_tile_count() const {
  return static_cast<std::size_t>(
      std::count_if(schedules_.begin(), schedules_.end(), [](const TileProgramSchedule& s) { return s.horizon != 0; }));
}

std::optional<std::uint64_t> PhaseProgramBuilder::validation_budget() const {
  // No budget set is reported as empty, which differs from a budget that has run down to zero.
  if (!validation_budget_) return std::nullopt;
  return validation_budget_->load(std::memory_order_acquire);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& transfer,
    std::uint32_t offset, std::uint32_t words) const {
  PhaseTransferTiming timing;
  if (auto ok = transfer_timing_into(sender, receivers, transfer, offset, words, timing); !ok) {
    return std::unexpected(ok.error());
  }
  return timing;
}

// Works out cycles from the current schedules without changing them. Overlaps and repeated
// receivers are not looked for here; those checks belong to placement. After an error the timing
// may be partly filled and must not be used.
std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_timing_into(std::uint16_t sender,
                                                                            std::span<const std::uint16_t> receivers,
                                                                            const PreparedTransfer& transfer,
                                                                            std::uint32_t offset, std::uint32_t words,
                                                                            PhaseTransferTiming& timing) const {
  if (receivers.size() != transfer.receivers.size()) return fail("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  const auto row_end = zur_common::checked_add(offset, transfer.sender.end);
  if (!row_end) return fail("sender event horizon overflow");

  timing.sender_start = offset + transfer.sender.send_start;
  timing.sender_end = offset + transfer.sender.send_end;
  timing.sender_row_end = *row_end;
  // Starts at the end of the sender's row and is raised below to the latest receive window.
  timing.horizon = *row_end;
  // Clearing instead of replacing the vectors lets a caller that tries many offsets reuse their
  // storage.
  timing.receiver_pointers.clear();
  timing.receiver_pointer_ends.clear();
  timing.receiver_ends.clear();
  timing.receiver_pointers.reserve(receivers.size());
  timing.receiver_pointer_ends.reserve(receivers.size());
  timing.receiver_ends.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (r >= schedules_.size()) return std::unexpected(ExchangeError::tile(r));
    // The window depends on the receiver's present stream, so this timing goes out of date once
    // another receive is placed on that tile.
    auto window = scheduled_receive_window(transfer.receivers[i], offset, words, schedules_[r].receive_stream);
    if (!window) return std::unexpected(window.error());
    timing.receiver_pointers.push_back(window->pointer);
    timing.receiver_pointer_ends.push_back(window->pointer_end);
    timing.receiver_ends.push_back(window->end);
    timing.horizon = std::max(timing.horizon, window->end);
  }
  return {};
}

bool PhaseProgramBuilder::staged_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                         const PreparedTransfer& transfer, std::uint32_t offset,
                                         std::uint32_t words) const {
  if (!staged_ || transfer.plan == nullptr) return false;
  const StagedTransfer& s = *staged_;
  // Receivers must agree in order too, since row i belongs to receiver i. Companions are not
  // compared, because they are applied after a match.
  return s.sender == sender && std::ranges::equal(s.receivers, receivers) && s.sender_row == transfer.plan->sender &&
         s.receiver_rows == transfer.plan->receivers && s.offset == offset && s.words == words;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& transfer, std::uint32_t offset, std::uint32_t words) {
  auto timing = transfer_timing_at(sender, receivers, transfer, offset, words);
  if (!timing) {
    // A failed append uses up the staged transfer as well, just as the timed variant does.
    staged_.reset();
    return std::unexpected(timing.error());
  }
  if (auto ok = append_timed_transfer_at(sender, companions, receivers, transfer, offset, words, *timing); !ok) {
    return std::unexpected(ok.error());
  }
  return timing;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::append_timed_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& transfer, std::uint32_t offset, std::uint32_t words, const PhaseTransferTiming& timing) {
  // Must come before the next line, which empties staged_.
  const bool reuse = staged_matches(sender, receivers, transfer, offset, words);
  // Cleared whether or not it matched: once another transfer is placed, the staged copies lack its
  // changes, and adopting them later would undo it.
  std::optional<StagedTransfer> taken = std::exchange(staged_, std::nullopt);
  if (!reuse) {
    return commit_transfer_at(sender, companions, receivers, transfer, offset, words, timing.sender_row_end);
  }

  StagedSchedules schedules = std::move(taken->schedules);
  // Sender and receivers were checked when the copies were staged, but companions were not part of
  // that. This is the last test that can refuse the transfer.
  if (auto ok = check_companions(companions, sender, receivers, schedules_.size()); !ok) {
    return std::unexpected(ok.error());
  }
  for (const std::uint16_t c : companions) {
    // A companion may also be a receiver. Its occupancy must go on the entry already staged, as a
    // second entry would overwrite the receive when the list is written back.
    auto entry = std::find_if(schedules.begin(), schedules.end(), [&](const auto& e) { return e.first == c; });
    if (entry == schedules.end()) {
      schedules.emplace_back(c, schedules_[c]);
      // Taken afresh, because adding an entry can invalidate earlier iterators.
      entry = schedules.end() - 1;
    }
    occupy_companion(entry->second, timing.sender_row_end);
  }

  for (auto& [tile, schedule] : schedules) schedules_[tile] = std::move(schedule);
  return {};
}

// Works directly on the builder's schedules, without copies and without encoding. A schedule that
// passes the placement checks but cannot be encoded is therefore reported by finish.
std::expected<void, ExchangeError> PhaseProgramBuilder::commit_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& transfer, std::uint32_t offset, std::uint32_t words, std::uint32_t sender_row_end) {
  // Every check in the order `prepare_transfer_at` makes them, then every
  // change: a refused transfer changes nothing. Receivers are distinct tiles
  // and placing the sender's row leaves its receive stream alone, so each
  // receiver is checked against the schedule it will be placed on.
  if (receivers.size() != transfer.receivers.size()) return fail("receiver row count");
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile(sender));
  ZUR_ASSERT(transfer.plan != nullptr, "a prepared transfer refers to its plan");
  const auto position = sender_row_position(schedules_[sender], transfer, offset);
  if (!position) return std::unexpected(position.error());
  std::vector<CheckedReceive> checked_receives;
  checked_receives.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (repeats_earlier(receivers, i)) return std::unexpected(ExchangeError::duplicate_tile());
    if (r >= schedules_.size()) return std::unexpected(ExchangeError::tile(r));
    auto checked = check_receiver(schedules_[r], transfer.receivers[i], offset, words);
    if (!checked) return std::unexpected(checked.error());
    checked_receives.push_back(std::move(*checked));
  }
  if (auto ok = check_companions(companions, sender, receivers, schedules_.size()); !ok) return ok;

  // The position is still valid, as nothing since its search has changed the schedule.
  place_sender_row(schedules_[sender], transfer, offset, *position);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    place_receiver(schedules_[receivers[i]], transfer.receivers[i], offset, checked_receives[i]);
  }
  for (const std::uint16_t c : companions) occupy_companion(schedules_[c], sender_row_end);
  return {};
}

// Changes no schedule and stops at the first tile that fails, returning its error in place of the
// programs.
std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
  PhasePrograms out;
  out.horizon = event_cycles();
  out.tile_horizons.reserve(schedules_.size());
  for (const TileProgramSchedule& s : schedules_) out.tile_horizons.push_back(s.horizon);
  out.programs.reserve(schedules_.size());
  for (std::size_t tile = 0; tile < schedules_.size(); ++tile) {
    const TileProgramSchedule& s = schedules_[tile];
    if (s.horizon == 0) {
      // An idle tile still gets an entry, so that index i in programs and tile_horizons stays tile
      // i.
      out.programs.emplace_back(std::nullopt);
      continue;
    }
    auto encoded = s.encoded();
    if (!encoded) return std::unexpected(encoded.error());
    // Copied into a plain vector, which the validator reads and the result then takes over.
    std::vector<std::uint32_t> words((*encoded)->words.begin(), (*encoded)->words.end());
    // Compares the words with the schedule they came from before handing them out, so a mismatch
    // becomes an error and not a program.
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
