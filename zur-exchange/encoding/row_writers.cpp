/*
 * Turns receive events and sender rows into plan words, with a cursor that advances by the cycles
 * of each word pushed. Stretches outside messages go through append_receive_events_record, which
 * takes events in groups of equal cycle and fills idle time with delays. Messages go through
 * append_sender_message, which alternates plain payload from emit_sender_words with payload words
 * that also carry a control. Both need events sorted by cycle and continue from the cursor the
 * other left. A SENDPICP must sit at an even word index, so both paths check words.size() and add
 * a word where that helps. On failure, words already appended stay in place.
 */
#include "zur-exchange/encoding/row_writers.hpp"

#include <algorithm>
#include <vector>

#include "zur-common/checked.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/failures.hpp"

namespace zur_exchange::encoding {

namespace {

bool odd(std::uint64_t n) { return (n & 1) != 0; }

// One event issued by its own Pic or Xpic word, ending exactly at its cycle.
std::expected<void, ExchangeError> write_single_event(PlanWords& words, std::uint32_t& cursor,
                                                      const ReceiveEvent& event) {
  const std::uint32_t c = event.cycle;
  if (c < cursor) return fail("receive event order");
  // A control word stores cycles - 1 and so lasts at least one cycle; an event at the cursor
  // leaves no room for it.
  if (c == cursor) return fail("receive control issue interval");
  const WordKind kind = classify(event.word);
  if (kind != WordKind::PicControl && kind != WordKind::XpicControl) return fail("receive timed event");
  const std::uint32_t reach = kind == WordKind::PicControl ? kMaxPicCycles : kMaxXpicCycles;
  // Only the part beyond the control's own reach becomes delays. With the cursor at 0 and a Pic
  // event at 200, 72 cycles are delayed and the Pic word takes the last 128.
  if (c - cursor > reach) append_delays(words, cursor, c - cursor - reach);
  const std::uint32_t cycles = c - cursor;
  words.push(kind == WordKind::PicControl ? pic_with_cycles(event.word, cycles)
                                          : xpic_with_cycles(event.word, cycles));
  cursor = c;
  return {};
}

// Two simultaneous events issued by a receive-side SENDPICP that starts one
// cycle before them at an even word index and runs until at most `interval_end`.
std::expected<void, ExchangeError> write_event_pair(PlanWords& words, std::uint32_t& cursor, const ReceiveEvent& a,
                                                    const ReceiveEvent& b, std::uint32_t interval_end) {
  const std::uint32_t c = a.cycle;
  if (c == 0) return fail("receive control at phase entry");
  if (c - 1 < cursor) return fail("plan delay order");
  // The pair must start at c - 1, so this is the idle time the delay words have to fill exactly.
  const std::uint32_t gap = c - 1 - cursor;
  if (gap == 0) {
    if (odd(words.size())) return fail("SENDPICP instruction alignment");
  } else {
    std::uint32_t count = zur_common::div_ceil(gap, kMaxDelayCycles);
    // An extra delay word fixes the parity without changing the time. With 4 words written and a
    // gap of 10, one delay would leave 5, so two are used; a gap of 1 cannot be split and fails
    // below.
    if (odd(words.size() + count)) ++count;
    if (count > gap) return fail("SENDPICP instruction alignment");
    // Every later delay word keeps at least one cycle.
    std::uint32_t rest = gap;
    for (std::uint32_t follow = count; follow-- > 0;) {
      // Holding back one cycle for each word still to come keeps any delay from being empty: a gap
      // of 10 over two words becomes 9 and 1.
      const std::uint32_t cycles = std::min(rest - follow, kMaxDelayCycles);
      words.push(delay_word(cycles));
      rest -= cycles;
      cursor += cycles;
    }
    ZUR_ASSERT(rest == 0);
  }
  if (interval_end < cursor) return fail("receive control order");
  if (interval_end == cursor) return fail("empty SENDPICP interval");
  const ReceiveEvent& pic = is_pic_kind(a.kind) ? a : b;
  const ReceiveEvent& xpic = is_pic_kind(a.kind) ? b : a;
  // The count field holds at most 64 words, so a longer interval is cut here and the caller's next
  // delay or control covers the remainder.
  const std::uint32_t span = std::min(interval_end - cursor, kMaxSendWords);
  // Operand 0 and control 0 make this a send that moves no data, since no message is active here.
  const auto pair = send_pic_pair(span, 0, 0, pic_value(pic.word), xpic_value(xpic.word));
  words.extend({pair.first, pair.second});
  cursor += span;
  return {};
}

// The end of the run of events sharing the cycle of events[i].
std::size_t group_end(std::span<const ReceiveEvent> events, std::size_t i) {
  std::size_t j = i + 1;
  while (j < events.size() && events[j].cycle == events[i].cycle) ++j;
  return j;
}

}  // namespace

void append_delays(PlanWords& words, std::uint32_t& cursor, std::uint32_t cycles) {
  while (cycles > 0) {
    const std::uint32_t step = std::min(cycles, kMaxDelayCycles);
    words.push(delay_word(step));
    cursor += step;
    cycles -= step;
  }
}

std::expected<void, ExchangeError> append_receive_events_record(PlanWords& words, std::uint32_t& cursor,
                                                                std::span<const ReceiveEvent> events,
                                                                std::uint32_t limit, const CheckpointSink& sink) {
  for (std::size_t i = 0; i < events.size();) {
    const std::size_t j = group_end(events, i);
    // Stopping one cycle before the next group leaves that group the cycle its control needs; the
    // last group may run up to the limit.
    const std::uint32_t interval_end = j < events.size() ? zur_common::saturating_sub(events[j].cycle, 1u) : limit;
    const bool paired = j - i == 2;
    if (j - i == 1) {
      if (auto ok = write_single_event(words, cursor, events[i]); !ok) return ok;
    } else if (paired) {
      if (auto ok = write_event_pair(words, cursor, events[i], events[i + 1], interval_end); !ok) return ok;
    } else {
      return fail("incompatible simultaneous receive controls");
    }
    // The checkpoint is taken before the closing delays, so an encoding resumed from it can fill
    // up to a different limit. Adding first_event turns the slice index j into a schedule index.
    if (sink.checkpoints != nullptr) {
      sink.checkpoints->push(Checkpoint{paired ? 1u : 0u, interval_end, sink.sender_index, sink.first_event + j,
                                        words.size(), cursor});
    }
    i = j;
  }
  // Checked first because the unsigned subtraction below would wrap.
  if (limit < cursor) return fail("plan delay order");
  append_delays(words, cursor, limit - cursor);
  return {};
}

std::expected<void, ExchangeError> emit_sender_words(PlanWords& words, std::uint32_t& cursor,
                                                     std::uint32_t send_template, std::uint32_t control,
                                                     SenderProgress& progress, std::uint32_t count,
                                                     bool paired) {
  // Nothing precedes the control, as when it starts right where the previous control word ended.
  // At the very start of a message this fails, because the SEND has to come first.
  if (count == 0) {
    // A receive control cannot precede the row's initial SEND.
    if (!progress.initial_emitted) return fail("unencodable initial send control");
    if (paired && odd(words.size())) return fail("SENDPICP instruction alignment");
    return {};
  }
  std::vector<std::uint32_t> chunks;
  std::uint32_t rest = count;
  // The initial SEND holds 64 words and each SENDOFF 4096, so a first run of 5000 words becomes
  // 64, 4096 and 840.
  chunks.push_back(std::min(rest, progress.initial_emitted ? kMaxSendOffWords : kMaxSendWords));
  rest -= chunks.back();
  while (rest > 0) {
    chunks.push_back(std::min(rest, kMaxSendOffWords));
    rest -= chunks.back();
  }
  // Splitting the last chunk of two or more words into 1 and the rest adds a word but no cycles:
  // 840 becomes 1 and 839. Only a run of a single word cannot be split.
  if (paired && odd(words.size() + chunks.size())) {
    // One more word keeps the following SENDPICP on an even index.
    auto split = std::find_if(chunks.rbegin(), chunks.rend(), [](std::uint32_t w) { return w >= 2; });
    if (split == chunks.rend()) return fail("SENDPICP instruction alignment");
    const std::uint32_t tail = *split - 1;
    *split = 1;
    // The base of a reverse iterator is the position after its element, so the tail lands directly
    // behind the 1.
    chunks.insert(split.base(), tail);
  }
  for (std::uint32_t w : chunks) {
    if (!progress.initial_emitted) {
      words.push(send_with_words(send_template, w));
      progress.initial_emitted = true;
    } else {
      words.push(send_off_word(control, w));
    }
    cursor += w;
    progress.remaining -= w;
    progress.sent += w;
  }
  return {};
}

std::expected<void, ExchangeError> append_sender_message(PlanWords& words, std::uint32_t& cursor,
                                                         const ScheduledSenderRow& row,
                                                         std::span<const ReceiveEvent> events) {
  if (row.start < cursor) return fail("plan delay order");
  append_delays(words, cursor, row.start - cursor);

  std::uint32_t payload = 0;
  std::uint32_t send = 0;
  bool found = false;
  // Only the total payload and the initial SEND are taken from the row; how it was divided into
  // words is discarded and worked out anew around the controls.
  for (std::uint32_t w : row.words) {
    const WordKind kind = classify(w);
    if (kind == WordKind::Send) {
      if (found) return fail("multiple initial sends");
      found = true;
      send = w;
      payload += short_send_words(w);
    } else if (kind == WordKind::SendOff) {
      payload += send_off_words(w);
    }
  }
  if (!found) return fail("sender payload");
  // The payload must end at the row's end; it cannot when it would run past the cycle range.
  if (static_cast<std::uint64_t>(row.start) + payload > UINT32_MAX) return fail("sender payload horizon");
  const std::uint32_t control = send_control(send);
  const std::uint32_t operand = source_operand(send);

  SenderProgress progress{payload, 0, false};
  for (std::size_t i = 0; i < events.size();) {
    const std::size_t j = group_end(events, i);
    const std::uint32_t at = events[i].cycle;
    const bool pair = j - i == 2;
    if (j - i > 2) return fail("incompatible simultaneous receive controls");
    ZUR_ASSERT(at >= 1 && at - 1 >= cursor, "embedded receive control before the sender message");
    const std::uint32_t lead = at - 1 - cursor;
    // The control word itself moves at least one payload word, so one must remain after the lead.
    // With the cursor at 100 and an event at 110, the lead is 9 and the control starts at 109.
    if (lead >= progress.remaining) return fail("send control beyond payload");
    if (auto ok = emit_sender_words(words, cursor, send, control, progress, lead, pair); !ok) return ok;

    // The control instruction starts at cycle at - 1 and runs until the next
    // control or the message's end.
    const bool has_next = j < events.size();
    const std::uint32_t window_end = has_next ? events[j].cycle - 1 : row.end;
    ZUR_ASSERT(window_end > cursor, "embedded receive control after the sender message");
    std::uint32_t window = window_end - cursor;
    // With 8 words written, a single control and a window of 10, the count would reach 9 and the
    // next pair would be misaligned. Shortening to 9 leaves one cycle for a SENDOFF, making 10
    // words.
    if (has_next && group_end(events, j) - j == 2 && window >= 2 && odd(words.size() + (j - i))) {
      // Leave room for a plain payload word so the next SENDPICP can be aligned.
      --window;
    }
    const std::uint32_t span = std::min({window, progress.remaining, kMaxSendWords});
    if (!pair) {
      const ReceiveEvent& e = events[i];
      const bool pic = is_pic_kind(e.kind);
      words.push(send_pic_word(span, pic, pic ? pic_value(e.word) : xpic_value(e.word)));
    } else {
      // A SENDPICP states its source anew, so the operand moves on by one unit per word already
      // sent: 0x100 after 10 words is 0x10A. Beyond 18 bits it would spill into the count field.
      const std::uint32_t source = operand + progress.sent;
      if (source > kMaxSourceOperand) return fail("SENDPICP operand");
      const ReceiveEvent& a = events[i];
      const ReceiveEvent& b = events[i + 1];
      const ReceiveEvent& pic = is_pic_kind(a.kind) ? a : b;
      const ReceiveEvent& xpic = is_pic_kind(a.kind) ? b : a;
      const auto words2 = send_pic_pair(span, source, control, pic_value(pic.word), xpic_value(xpic.word));
      words.extend({words2.first, words2.second});
    }
    cursor += span;
    progress.remaining -= span;
    progress.sent += span;
    i = j;
  }

  // Reached only when the message embeds no controls, since a first control with no lead has
  // already failed.
  if (!progress.initial_emitted) {
    const std::uint32_t w = std::min(progress.remaining, kMaxSendWords);
    words.push(send_with_words(send, w));
    progress.initial_emitted = true;
    cursor += w;
    progress.remaining -= w;
    progress.sent += w;
  }
  while (progress.remaining > 0) {
    const std::uint32_t w = std::min(progress.remaining, kMaxSendOffWords);
    words.push(send_off_word(control, w));
    cursor += w;
    progress.remaining -= w;
    progress.sent += w;
  }
  // Each payload word takes one cycle, so the cursor now stands at row.start plus the payload; a
  // mismatch means the row's end disagrees with its words.
  if (cursor != row.end) return fail("sender payload horizon");
  return {};
}

}  // namespace zur_exchange::encoding
