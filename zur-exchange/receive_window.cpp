/*
 * Places a parsed receive row at a phase offset and fits it to a payload length, or reads a row's
 * cycles as they stand. For placement, all row cycles are first shifted and checked for overflow;
 * source, teardown and pointer end then follow from the shifted values and the length. After that
 * the row's events are copied without those the previous stream makes redundant, sorted, and
 * checked at their final cycles. Both functions use the format start as the source when a row has
 * no source event.
 */
#include "zur-exchange/receive_window.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"
#include "zur-exchange/encoding/scheduled_program.hpp"
#include "zur-exchange/failures.hpp"

namespace zur_exchange {

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t words,
    const std::optional<ReceiveStream>& stream) {
  bool overflow = false;
  // An overflowing sum sets the shared flag and yields 0, so the shifted values mean something
  // only once the flag has been tested after the last shift.
  const auto shift = [&](std::uint32_t c) {
    const auto r = zur_common::checked_add(c, offset);
    overflow = overflow || !r;
    return r.value_or(0);
  };
  const auto shift_opt = [&](const std::optional<std::uint32_t>& c) -> std::optional<std::uint32_t> {
    if (!c) return std::nullopt;
    return shift(*c);
  };
  // The results are dropped: this pass only feeds the overflow flag, which lets the copy loop
  // below add the offset to an event's cycle unchecked.
  for (const ReceiveEvent& e : timing.events) shift(e.cycle);
  // Every cycle of the row moves, including those the window derives anew.
  shift_opt(timing.teardown);
  shift_opt(timing.format_end);
  const auto source_at = shift_opt(timing.source);
  const auto format_start = shift_opt(timing.format_start);
  const auto pointer_cycle = shift_opt(timing.pointer_cycle);
  const std::uint32_t row_end = shift(timing.end);
  if (overflow) return fail("receive offset overflow");

  ScheduledReceiverWindow window;
  window.pointer_address = timing.pointer_address;
  if (source_at) {
    window.source = *source_at;
  } else if (format_start) {
    window.source = *format_start;
  } else {
    return fail("receive source timing");
  }
  // The row's own teardown gives way to one set by the payload length: source at row cycle 3,
  // offset 100 and 8 words give source 103 and teardown 111.
  const auto teardown = zur_common::checked_add(window.source, words);
  if (!teardown) return fail("receive source timing overflow");
  window.teardown = *teardown;

  // The shift moves every cycle alike, so events are matched by their row cycles.
  if (format_start && stream && stream->format && stream->format_end == format_start) {
    const auto start_event = std::find_if(timing.events.begin(), timing.events.end(), [&](const ReceiveEvent& e) {
      return e.kind == ReceiveEventKind::PairedFormat && e.cycle == *timing.format_start;
    });
    // Touching cycles are not enough: the start event must also carry the same low 18 bits as the
    // format already running.
    window.continues_format = start_event != timing.events.end() && *stream->format == (start_event->word & 0x3FFFF);
  }
  // The new payload continues at the address where the previous one ended.
  const bool reuse_pointer = stream && !timing.paired && !stream->paired && stream->next_address &&
                             timing.pointer_address && *stream->next_address == *timing.pointer_address;

  if (!pointer_cycle) return fail("receive pointer event");
  window.pointer = *pointer_cycle;
  const auto pointer_end = zur_common::checked_add(window.pointer, words);
  if (!pointer_end) return fail("receive payload timing overflow");
  window.pointer_end = *pointer_end;
  window.end = std::max({window.teardown, window.pointer_end, row_end});

  RowEvents& kept = window.events;
  for (ReceiveEvent e : timing.events) {
    const bool continued_format_start =
        window.continues_format && e.kind == ReceiveEventKind::PairedFormat && e.cycle == *timing.format_start;
    if (continued_format_start) continue;
    // The window's pointer and pointer_address stay set although the event is dropped, so the
    // payload's place is still reported.
    if (reuse_pointer && e.kind == ReceiveEventKind::Pointer) continue;
    // A long payload can push the teardown past events that followed it in the row, hence the sort
    // below.
    e.cycle = e.kind == ReceiveEventKind::Teardown ? window.teardown : e.cycle + offset;
    kept.push_back(e);
  }
  // Stable by cycle; an insertion sort, as a library stable sort would ask
  // for a buffer on every call.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const ReceiveEvent moving = kept[i];
    std::size_t j = i;
    for (; j > 0 && moving.cycle < kept[j - 1].cycle; --j) kept[j] = kept[j - 1];
    kept[j] = moving;
  }
  if (auto ok = encoding::check_simultaneous_events(kept.span()); !ok) return std::unexpected(ok.error());
  return window;
}

// Here the teardown is the row's own, not one derived from a length. A row that receive_row_timing
// accepts has a source and teardown or a format start and end, so one of each pair is found.
std::expected<ScheduledReceiverTiming, ExchangeError> scheduled_receiver_timing(const NineWordRow& row,
                                                                               std::uint32_t base) {
  auto timing = receive_row_timing(row, base);
  if (!timing) return std::unexpected(timing.error());
  ScheduledReceiverTiming out;
  if (timing->source) {
    out.source = *timing->source;
  } else if (timing->format_start) {
    out.source = *timing->format_start;
  } else {
    return fail("receive source timing");
  }
  if (timing->teardown) {
    out.teardown = *timing->teardown;
  } else if (timing->format_end) {
    out.teardown = *timing->format_end;
  } else {
    return fail("receive teardown timing");
  }
  out.pointer = timing->pointer_cycle;
  out.end = timing->end;
  return out;
}

}  // namespace zur_exchange
