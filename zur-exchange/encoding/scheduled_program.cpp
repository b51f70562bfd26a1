#include "zur-exchange/encoding/scheduled_program.hpp"

#include "zur-common/checked.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/encoding/row_writers.hpp"

namespace zur_exchange::encoding {

namespace {

using Events = chunked::Chunked<ReceiveEvent>;
using Rows = chunked::Chunked<ScheduledSenderRow>;

// Room left after the resume point for what an encoding usually adds there
// (one message or control with its delays, and the return), so that its
// shared tail chunks are copied once rather than again on growth.
constexpr std::uint32_t kResumeSpareWords = 8;
constexpr std::uint32_t kResumeSpareCheckpoints = 4;

// The number of events with cycle <= c.
std::uint64_t events_through(const Events& events, std::uint32_t c) {
  std::uint64_t lo = 0;
  std::uint64_t hi = events.size();
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (events[mid].cycle <= c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool compatible_pair(ReceiveEventKind a, ReceiveEventKind b) {
  const auto mux = [](ReceiveEventKind k) { return k == ReceiveEventKind::Source || k == ReceiveEventKind::Teardown; };
  return (a == ReceiveEventKind::Pointer && mux(b)) || (b == ReceiveEventKind::Pointer && mux(a));
}

// Checks the groups of equal cycle from index `from` on; works on a chunked
// vector and on a plain run of events alike.
template <class Seq>
std::expected<void, ExchangeError> check_groups(const Seq& events, std::uint64_t from) {
  const std::uint64_t n = events.size();
  for (std::uint64_t i = from; i < n;) {
    std::uint64_t j = i + 1;
    while (j < n && events[j].cycle == events[i].cycle) ++j;
    if (j - i > 2 || (j - i == 2 && !compatible_pair(events[i].kind, events[i + 1].kind))) {
      return std::unexpected(ExchangeError::schedule("incompatible simultaneous receive controls"));
    }
    i = j;
  }
  return {};
}

// Where a fresh or resumed encoding continues.
struct ResumePoint {
  std::uint32_t cursor = 0;
  std::uint64_t event_index = 0;
  std::uint64_t sender_index = 0;
};

// Whether the encoding up to checkpoint `cp` is exactly what the current
// schedule would produce: its rows and events are in the unchanged prefix, no
// later event or row reaches back before its cycle, and a SENDPICP pair was
// sized by the interval it would get now.
bool resumable(const Checkpoint& cp, const Rows& rows, const Events& events, std::uint32_t horizon,
               const EncodingBase& base) {
  if (cp.sender_index > base.sender_rows || cp.event_index > base.receive_events) return false;
  if (cp.sender_index > rows.size() || cp.event_index > events.size()) return false;
  const std::uint32_t next_start = cp.sender_index < rows.size() ? rows[cp.sender_index].start : horizon;
  if (cp.cycle > next_start) return false;
  if (cp.event_index < events.size() && events[cp.event_index].cycle <= cp.cycle) return false;
  if (cp.event_index >= 1 && events[cp.event_index - 1].cycle >= next_start) return false;
  if (cp.paired == 1) {
    std::uint32_t interval_end = next_start;
    if (cp.event_index < events.size() && events[cp.event_index].cycle < next_start) {
      interval_end = zur_common::saturating_sub(events[cp.event_index].cycle, 1u);
    }
    if (cp.limit != interval_end) return false;
  }
  return true;
}

}  // namespace

std::expected<void, ExchangeError> check_simultaneous_events(std::span<const ReceiveEvent> events) {
  return check_groups(events, 0);
}

std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(const Rows& rows, const Events& events,
                                                                      std::uint32_t horizon,
                                                                      const std::optional<EncodingBase>& base) {
  // Groups wholly inside the unchanged prefix were checked when the base was encoded.
  std::uint64_t checked = 0;
  if (base && base->schedule) {
    checked = std::min<std::uint64_t>(events.size(), base->receive_events);
    while (checked > 0 && checked < events.size() && events[checked - 1].cycle == events[checked].cycle) --checked;
  }
  if (auto ok = check_groups(events, checked); !ok) return std::unexpected(ok.error());

  EncodedSchedule out;
  ResumePoint at;
  if (base && base->schedule) {
    const auto& checkpoints = base->schedule->checkpoints;
    for (std::uint64_t k = checkpoints.size(); k-- > 0;) {
      const Checkpoint& cp = checkpoints[k];
      if (!resumable(cp, rows, events, horizon, *base)) continue;
      out.words.assign_prefix(base->schedule->words, cp.word_count, kResumeSpareWords);
      out.checkpoints.assign_prefix(checkpoints, k + 1, kResumeSpareCheckpoints);
      at = ResumePoint{cp.cycle, cp.event_index, cp.sender_index};
      break;
    }
  }

  if (out.words.empty()) {
    // A fresh encoding: every row and event group leaves a checkpoint, and
    // rows and events take a word or more each.
    out.checkpoints.reserve(rows.size() + events.size());
    out.words.reserve(2 * rows.size() + events.size() + 1);
  }

  std::uint32_t cursor = at.cursor;
  std::uint64_t next_event = at.event_index;
  for (std::uint64_t r = at.sender_index; r < rows.size(); ++r) {
    const ScheduledSenderRow& row = rows[r];
    const std::uint64_t before = std::max(next_event, events_through(events, row.start));
    const std::uint64_t within = std::max(before, events_through(events, row.end));
    const auto leading = events.slice(next_event, before);
    const CheckpointSink sink{&out.checkpoints, r, next_event};
    if (auto ok = append_receive_events_record(out.words, cursor, leading.span(), row.start, sink); !ok) {
      return std::unexpected(ok.error());
    }
    const auto embedded = events.slice(before, within);
    if (auto ok = append_sender_message(out.words, cursor, row, embedded.span()); !ok) {
      return std::unexpected(ok.error());
    }
    out.checkpoints.push(Checkpoint{0, 0, r + 1, within, out.words.size(), cursor});
    next_event = within;
  }
  const auto trailing = events.slice(next_event, events.size());
  const CheckpointSink sink{&out.checkpoints, rows.size(), next_event};
  if (auto ok = append_receive_events_record(out.words, cursor, trailing.span(), horizon, sink); !ok) {
    return std::unexpected(ok.error());
  }
  out.words.push(kReturnWord);
  return out;
}

}  // namespace zur_exchange::encoding
