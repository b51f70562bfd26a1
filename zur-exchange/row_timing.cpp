/*
 * Recovers timing from a nine-word row by adding up the cycles its words take, from the entry sync
 * to the first return. The sender side notes the span of its send words. The receiver side first
 * turns control words into events stamped with the cycle at which they take effect, then sorts
 * those events into the single source, teardown, pointer and format fields, and finally decides
 * whether the row is paired. That decision has to come last, because it depends on which format
 * events the whole row holds.
 */
#include "zur-exchange/row_timing.hpp"

#include "zur-common/checked.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/failures.hpp"

namespace zur_exchange {

namespace {

using namespace encoding;

// Index of the first return among words 1..8.
std::optional<std::size_t> return_index(const NineWordRow& row) {
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == kReturnWord) return i;
  }
  return std::nullopt;
}

}  // namespace

// The first send word fixes send_start and each later one moves send_end, so the span includes
// whatever lies between them. With start 0 and words of 3, 8 and 2 cycles, the second being the
// only send, the result is send_start 3, send_end 11 and end 13.
std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const NineWordRow& row, std::uint32_t start) {
  if (row[0] != kPhaseEntrySync) return fail("sender row entry");
  const auto ret = return_index(row);
  if (!ret) return fail("sender row return");
  std::uint32_t cycle = start;
  std::optional<std::uint32_t> send_start;
  std::uint32_t send_end = 0;
  for (std::size_t i = 1; i < *ret; ++i) {
    const bool sends = is_send(row[i]) || is_send_off(row[i]);
    if (sends && !send_start) send_start = cycle;
    const auto next = zur_common::checked_add(cycle, word_cycles(row[i]));
    if (!next) return fail("sender event horizon overflow");
    cycle = *next;
    if (sends) send_end = cycle;
    // The second word of a SENDPICP holds its controls, not an instruction.
    if (classify(row[i]) == WordKind::SendPicPair) ++i;
  }
  if (!send_start) return fail("sender payload");
  return SenderRowTiming{*send_start, send_end, cycle};
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const NineWordRow& row, std::uint32_t start) {
  if (row[0] != kPhaseEntrySync) return fail("receive row entry");
  const auto ret = return_index(row);
  if (!ret) return fail("receive row return");

  ReceiveRowTiming timing;
  std::uint32_t cycle = start;
  for (std::size_t i = 1; i < *ret;) {
    const std::uint32_t w = row[i];
    const WordKind kind = classify(w);
    if (kind == WordKind::SendPicPair) {
      // Its two controls take effect one cycle after it starts.
      const std::uint32_t w2 = row[i + 1];
      const auto at = zur_common::checked_add(cycle, 1u);
      if (!at) return fail("receive event horizon overflow");
      // The second word packs both controls, the upper 14 bits for one and the lower 18 for the
      // other, while the format bit comes from bit 27 of the first word. Both are rebuilt as
      // ordinary control words, so the pass below reads one layout.
      const std::uint32_t xpic = w2 >> 18;
      const std::uint32_t pic = ((w >> 9) & kPicFormatBit) | (w2 & 0x3FFFF);
      timing.events.push_back({*at, kXpicControl | xpic, xpic_kind(xpic)});
      timing.events.push_back({*at, kPicControl | pic, pic_kind(pic)});
      const auto next = zur_common::checked_add(cycle, word_cycles(w));
      if (!next) return fail("receive event horizon overflow");
      cycle = *next;
      i += 2;
      continue;
    }
    const auto next = zur_common::checked_add(cycle, word_cycles(w));
    if (!next) return fail("receive event horizon overflow");
    cycle = *next;
    // The cycle has already been advanced, so an ordinary control takes effect when its word ends:
    // one that starts at 5 and lasts 1 cycle is stamped 6.
    if (kind == WordKind::XpicControl) timing.events.push_back({cycle, w, xpic_kind(xpic_value(w))});
    if (kind == WordKind::PicControl) timing.events.push_back({cycle, w, pic_kind(pic_value(w))});
    ++i;
  }

  // Each field can hold one cycle, so a second event of the same role is an error and does not
  // overwrite the first.
  for (const ReceiveEvent& e : timing.events) {
    switch (e.kind) {
      case ReceiveEventKind::Source:
      case ReceiveEventKind::PairedSource:
        if (timing.source) return fail("multiple receive sources");
        timing.source = e.cycle;
        break;
      case ReceiveEventKind::Teardown:
      case ReceiveEventKind::PairedTeardown:
        if (timing.teardown) return fail("multiple receive teardowns");
        timing.teardown = e.cycle;
        break;
      case ReceiveEventKind::PairedPointer:
      case ReceiveEventKind::Pointer:
        if (timing.pointer_cycle) return fail("multiple receive pointers");
        timing.pointer_cycle = e.cycle;
        // The low 18 bits count 4-byte units; the mask drops the control bits shifted up with
        // them. Low bits 0x18000 give address 0x60000.
        timing.pointer_address = (e.word << 2) & 0xFFFFC;
        break;
      case ReceiveEventKind::PairedFormat: {
        const std::uint32_t format = e.word & 0x3FFFF;
        if (format == 1 || format == 2) {
          if (timing.format_start) return fail("multiple paired format starts");
          timing.format_start = e.cycle;
        } else if (format == 0) {
          if (timing.format_end) return fail("multiple paired format ends");
          timing.format_end = e.cycle;
        } else {
          return fail("paired receive format value");
        }
        break;
      }
    }
  }

  if (timing.format_start) {
    if (!timing.format_end) return fail("incomplete paired receive format");
    for (ReceiveEvent& e : timing.events) {
      // The new kind also keeps scheduled_receive_window from treating this event as an ordinary
      // pointer it may drop.
      if (e.kind == ReceiveEventKind::Pointer) e.kind = ReceiveEventKind::PairedPointer;
    }
    timing.paired = true;
  } else {
    for (const ReceiveEvent& e : timing.events) {
      if (e.kind == ReceiveEventKind::PairedSource || e.kind == ReceiveEventKind::PairedTeardown) {
        return fail("incomplete paired receive format");
      }
    }
    // A pointer is not required here; scheduled_receive_window is what rejects a row without one.
    if (!timing.source || !timing.teardown) return fail("incomplete ordinary receive mux");
    timing.paired = false;
  }
  timing.end = cycle;
  return timing;
}

}  // namespace zur_exchange
