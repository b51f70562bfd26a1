/*
 * Decodes an encoded row and compares it with the schedule it was built from, stopping at the
 * first difference. The decoded instructions are split into two lists: controls with the cycle
 * they take effect, and the intervals of sends that move data. The controls are sorted and
 * compared with the receive events as a whole, while the intervals are checked against the sender
 * rows in both directions. On success the caller gets the decoded row back.
 */
#include "zur-exchange/diagnostic/validate_tile_program.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "zur-common/log.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/failures.hpp"

namespace zur_exchange::diagnostic {

namespace {

// (cycle at which the control takes effect, control); sorting the pairs
// orders by cycle, then Pic before Xpic, then value.
using TimedControl = std::pair<std::uint32_t, IncomingControl>;

// Half open: end is the first cycle after the send, so back-to-back sends share a number.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Up to three entries either side of k, clipped to the list: k = 1 in a list of ten gives entries
// 0 to 4. An empty list gives an empty window.
std::vector<TimedControl> window(const std::vector<TimedControl>& list, std::size_t k) {
  const std::size_t from = k > 3 ? k - 3 : 0;
  const std::size_t to = std::min(list.size(), k + 4);
  if (from >= to) return {};
  return std::vector<TimedControl>(list.begin() + static_cast<std::ptrdiff_t>(from),
                                   list.begin() + static_cast<std::ptrdiff_t>(to));
}

// Empty when the list ends before k, as happens when one list is a prefix of the other.
std::optional<TimedControl> element(const std::vector<TimedControl>& list, std::size_t k) {
  if (k < list.size()) return list[k];
  return std::nullopt;
}

}  // namespace

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::uint16_t tile,
                                                                         const TileProgramSchedule& schedule,
                                                                         std::span<const std::uint32_t> words) {
  // Decoded without a base, so the returned instructions carry no addresses.
  auto decoded = diagnose_plan_program(words, std::nullopt);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->horizon != schedule.horizon) return fail("encoded tile horizon mismatch");

  std::vector<TimedControl> actual;
  std::vector<Interval> outgoing;
  for (const DecodedPlanInstruction& instruction : decoded->instructions) {
    // An unknown word decodes to zero cycles, so the horizon check alone would not notice it.
    if (std::holds_alternative<UnknownOperation>(instruction.operation)) {
      return fail("unknown encoded exchange instruction");
    }
    if (const auto* control = std::get_if<IncomingControlOperation>(&instruction.operation)) {
      // A standalone control counts from the end of its instruction: one running over cycles
      // 10..12 is recorded at 12.
      actual.emplace_back(instruction.end_cycle, control->control);
    } else if (const auto* send = std::get_if<SendOperation>(&instruction.operation)) {
      // Controls carried by a send take effect one cycle after it starts.
      for (const IncomingControl& c : send->controls) actual.emplace_back(instruction.start_cycle + 1, c);
      // A receive-side SENDPICP (control 0) moves no data.
      if (!(send->send_control && *send->send_control == 0)) {
        outgoing.push_back({instruction.start_cycle, instruction.end_cycle});
      }
    }
  }

  std::vector<TimedControl> expected;
  expected.reserve(schedule.receive_events.size());
  for (const ReceiveEvent& e : schedule.receive_events) {
    if (is_pic_kind(e.kind)) {
      // The same extraction helpers as in decode_word, so both lists hold comparable values rather
      // than raw words.
      expected.emplace_back(e.cycle, IncomingControl{IncomingControlStream::Pic, encoding::pic_value(e.word)});
    } else {
      expected.emplace_back(e.cycle, IncomingControl{IncomingControlStream::Xpic, encoding::xpic_value(e.word)});
    }
  }
  // A SENDPICP lists its Xpic control before its Pic one at the same cycle; sorting both lists
  // makes such order irrelevant, while duplicates still count.
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  if (actual != expected) {
    const auto [a, b] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto k = static_cast<std::size_t>(a - actual.begin());
    ZUR_LOG(Debug, "zur_exchange::diagnostic", "encoded incoming controls differ from the phase schedule",
            zur_common::log::field("tile", tile), zur_common::log::field("first_mismatch", k),
            zur_common::log::field("actual_len", actual.size()),
            zur_common::log::field("expected_len", expected.size()),
            zur_common::log::field("actual", element(actual, k)),
            zur_common::log::field("expected", element(expected, k)),
            zur_common::log::field("actual_window", window(actual, k)),
            zur_common::log::field("expected_window", window(expected, k)));
    return fail("encoded incoming-control mismatch");
  }

  // Instructions run one after another, so the intervals ascend and never overlap.
  for (const ScheduledSenderRow& row : schedule.sender_rows) {
    // Finds the first send that ends after the row starts; it must start exactly with the row.
    auto it = std::partition_point(outgoing.begin(), outgoing.end(),
                                   [&](const Interval& i) { return i.end <= row.start; });
    if (it == outgoing.end() || it->start >= row.end || it->start != row.start) {
      return fail("encoded sender interval mismatch");
    }
    std::uint32_t at = row.start;
    // The sends must join without gaps: 10..14 and 14..20 fill a row 10..20, but 15..20 as the
    // second fails here. One that runs on to 22 fails at the end check below.
    for (; it != outgoing.end() && it->start < row.end; ++it) {
      if (it->start != at) return fail("encoded sender interval mismatch");
      at = it->end;
    }
    if (at != row.end) return fail("encoded sender interval mismatch");
  }
  for (const Interval& i : outgoing) {
    // The last row starting at or before the interval is the only one that can hold it.
    std::uint64_t lo = 0;
    std::uint64_t hi = schedule.sender_rows.size();
    // Counts the rows starting at or before the interval, which needs sender_rows sorted by start.
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (schedule.sender_rows[mid].start <= i.start) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // With rows 10..20 and 30..40, a send at 22..25 finds row 10..20, which ends too early, so it
    // is refused. A count of 0 means every row starts later.
    if (lo == 0 || schedule.sender_rows[lo - 1].end < i.end) return fail("unexpected encoded outgoing interval");
  }
  return std::move(*decoded);
}

}  // namespace zur_exchange::diagnostic
