/*
 * Builds the instruction rows for one sender and its receivers, timed from the latency between
 * their physical tiles. The point-to-point and multicast shapes write their rows word by word
 * through RowWriter and the two push helpers. The paired shape takes its sender row from
 * multicast, changes the control, and replaces each receiver row with one made from a sorted list
 * of timed controls. Invalid counts, tiles and timings come back as errors before a plan is
 * returned, and prepare() later derives the timing of the finished rows.
 */
#include <algorithm>
#include <limits>
#include <set>
#include <utility>  // zur-common/checked.hpp uses std::in_range without including it

#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/encoding/row_writers.hpp"
#include "zur-exchange/failures.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_exchange {

namespace {

using namespace encoding;

// Refusing zero matters beyond the range check, since the row helpers compute n - 1 in unsigned
// arithmetic.
bool valid_count(std::uint32_t n) { return n >= 1 && n <= kMaxTransferWords; }

// Appends words to a nine-word row.
struct RowWriter {
  // Starts as all zeros, so the slots after the return word stay zero.
  NineWordRow row{};
  std::size_t len = 0;
  void push(std::uint32_t w) {
    ZUR_ASSERT(len < row.size());
    row[len++] = w;
  }
};

// The SEND, and for more than 64 words the SENDOFF of the rest, with operand 0.
void push_send_words(RowWriter& out, std::uint32_t n, std::uint32_t control) {
  // The length field holds the word count minus one. For 100 words this is a send of 64 with field
  // value 63, followed by a SENDOFF of 36.
  out.push(kSendWord + ((std::min(n, kMaxSendWords) - 1) << 21) + control);
  if (n > kMaxSendWords) out.push(send_off_word(control, n - kMaxSendWords));
}

// Receiver words after the source control: the teardown, the receive pointer
// and a delay covering the payload. The row-dependent pointer advance lets
// the data travel to the receiver's row before the pointer takes effect.
void push_receive_tail(RowWriter& out, std::uint16_t receiver, std::uint32_t n, std::uint32_t pointer) {
  // In both branches the pointer is due r2 + 52 cycles after the source control. The row is at
  // most 31, so r2 + 51 is at most 113 and the seven-bit mask cuts nothing off.
  const std::uint32_t r2 = 2 * physical::row(receiver);
  constexpr std::uint32_t kTeardown = kXpicControl | kXpicTeardownValue;
  // Below 52 words the teardown is due before the pointer, so it comes first and its n cycles are
  // taken off the pointer's wait. For row 3 and 10 words the fields are 9 and 47, meaning 10 + 48
  // = 58 cycles, which is r2 + 52.
  if (n < 52) {
    out.push(kTeardown | ((n - 1) << 14));
    out.push(kPicControl | pointer | (((r2 - n + 51) & 0x7F) << 19));
    out.push(delay_word(n + 5));
  } else {
    out.push(kPicControl | pointer | (((r2 + 51) & 0x7F) << 19));
    // The pointer has already used up r2 + 52 cycles, so only the remainder is waited for. A count
    // of 52 is handled apart because n - 53 would wrap.
    out.push(kTeardown | ((n == 52 ? 0 : n - 53) << 14));
    out.push(delay_word(57));
  }
  out.push(kReturnWord);
}

}  // namespace

std::expected<PointToPointPlan, ExchangeError> Topology::point_to_point(std::uint16_t source,
                                                                        std::uint16_t destination,
                                                                        std::uint32_t n) const {
  if (!valid_count(n)) return std::unexpected(ExchangeError::count(n));
  if (source == destination) return std::unexpected(ExchangeError::duplicate_tile());
  const auto ps = physical(source);
  if (!ps) return std::unexpected(ExchangeError::tile(source));
  const auto pr = physical(destination);
  if (!pr) return std::unexpected(ExchangeError::tile(destination));

  const std::int32_t t = time_to_mux(*ps, *pr);
  // From 113 on, the start cycle 112 - t would be negative. At exactly 112 the send starts at once
  // and the delay word is left out.
  if (t >= 113) return fail("sender delay");
  // The send starts at 112 - t so that the receiver's source control, word 1
  // below, takes effect at cycle 113 for every pair.
  RowWriter sender;
  sender.push(kPhaseEntrySync);
  if (t != 112) sender.push(delay_word(static_cast<std::uint32_t>(112 - t)));
  push_send_words(sender, n, direction(*ps, *pr));
  // Pads a short sender row to 6 cycles after phase entry. With t = 110 and one word the send
  // covers cycle 2, ending at 3, and the tail is 3. The value is usually negative, hence the
  // signed type.
  const std::int64_t tail = static_cast<std::int64_t>(t) - n - 106;
  if (tail > 0) sender.push(delay_word(static_cast<std::uint32_t>(tail)));
  sender.push(kReturnWord);

  RowWriter receiver;
  receiver.push(kPhaseEntrySync);
  // The field holds cycles minus one, so 112 means cycle 113. The source value is left at 0, and
  // patch_index below names this word.
  receiver.push(kXpicControl | (112u << 14));
  push_receive_tail(receiver, *pr, n, 0);

  PointToPointPlan plan;
  plan.sender = sender.row;
  std::copy_n(receiver.row.begin(), plan.receiver.words.size(), plan.receiver.words.begin());
  plan.receiver.patch_index = 1;
  ZUR_LOG(Debug, "zur_exchange", "assembled point-to-point exchange", zur_common::log::field("sender_logical", source),
          zur_common::log::field("receiver_logical", destination), zur_common::log::field("count", n));
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t source,
                                                                std::span<const std::uint16_t> receivers,
                                                                std::uint32_t n,
                                                                std::uint32_t schedule_offset) const {
  if (!valid_count(n)) return std::unexpected(ExchangeError::count(n));
  const auto ps = physical(source);
  if (!ps) return std::unexpected(ExchangeError::tile(source));
  // The source may be one of several receivers, but it cannot be the only one.
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == source)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  std::vector<std::uint16_t> ids;
  ids.reserve(receivers.size());
  std::set<std::uint16_t> seen;
  for (std::uint16_t r : receivers) {
    const auto pr = physical(r);
    // Catches both an unknown tile and a repeated one; duplicates are detected on logical numbers.
    if (!pr || !seen.insert(r).second) return std::unexpected(ExchangeError::receiver_set());
    ids.push_back(*pr);
  }

  std::vector<std::int32_t> latency;
  latency.reserve(ids.size());
  for (std::uint16_t pr : ids) latency.push_back(time_to_mux(*ps, pr));
  const std::int32_t lowest = *std::min_element(latency.begin(), latency.end());
  // The earliest receiver must not need its source control before the phase entry.
  const std::uint32_t lead = lowest < 0 ? static_cast<std::uint32_t>(-lowest) : 0;
  // With a lowest latency of -29 and no offset, the send starts at cycle 29 and reaches the
  // earliest receiver at 0. The checked addition keeps a huge offset from wrapping round to a
  // small start.
  const auto start = zur_common::checked_add(schedule_offset, lead);
  if (!start || *start >= 4096) return fail("multicast start cycle");

  RowWriter sender;
  sender.push(kPhaseEntrySync);
  if (*start > 0) sender.push(delay_word(*start));
  // A single receiver gets its own direction code, 1 or 2. Several receivers get 3, which has both
  // bits set.
  push_send_words(sender, n, ids.size() == 1 ? direction(*ps, ids[0]) : 3);
  // The same minimum of 6 cycles as in point_to_point: a start at 2 with one word needs a delay of
  // 3.
  if (*start + n < 6) sender.push(delay_word(6 - *start - n));
  sender.push(kReturnWord);

  MulticastPlan plan;
  plan.sender = sender.row;
  plan.receivers.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Cannot be negative, because the start is at least the lead that cancels the lowest latency.
    // The control built from it takes effect one cycle after arrival.
    const std::int64_t arrival = static_cast<std::int64_t>(latency[i]) + *start;
    if (arrival > 4095) return fail("multicast receive cycle");
    RowWriter receiver;
    receiver.push(kPhaseEntrySync);
    receiver.push(kXpicControl | (static_cast<std::uint32_t>(arrival) << 14) | (*ps & 0x1FFFu));
    // 0x14000 points at receive byte address 0x50000 until the caller patches it.
    push_receive_tail(receiver, ids[i], n, 0x14000);
    plan.receivers.push_back(receiver.row);
  }
  ZUR_LOG(Debug, "zur_exchange", "assembled multicast exchange", zur_common::log::field("sender_logical", source),
          zur_common::log::field("receiver_logical", receivers), zur_common::log::field("count", n),
          zur_common::log::field("schedule_offset", schedule_offset));
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::paired_multicast(std::uint16_t source,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       std::uint32_t n) const {
  if (!valid_count(n)) return std::unexpected(ExchangeError::count(n));
  // Receivers must form complete pairs. An odd count is refused at once, and the loop below then
  // looks for each tile's partner in the set.
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(ExchangeError::receiver_set());
  const std::set<std::uint16_t> members(receivers.begin(), receivers.end());
  if (members.size() != receivers.size()) return std::unexpected(ExchangeError::receiver_set());
  for (std::uint16_t r : receivers) {
    const auto partner = paired_logical(r);
    if (!partner || !members.contains(*partner)) return std::unexpected(ExchangeError::receiver_set());
  }

  // Supplies the sender row and checks the source, which is why physical(source) can be
  // dereferenced afterwards. The receiver rows it builds are overwritten at the end.
  auto plan = multicast(source, receivers, n, 0);
  if (!plan) return plan;
  const std::uint16_t ps = *physical(source);
  const bool two_outside = receivers.size() == 2 && !members.contains(source);
  // Bit 4 is set in either case, with 7 being both directions plus that bit. Asking about the
  // first receiver is enough, since both tiles of a pair lie in the same direction from the
  // source.
  const std::uint8_t control =
      two_outside ? static_cast<std::uint8_t>(direction(ps, *physical(receivers[0])) | 4) : std::uint8_t{7};
  if (auto ok = set_sender_control(plan->sender, control); !ok) return std::unexpected(ok.error());

  std::int32_t floor = std::numeric_limits<std::int32_t>::max();
  for (std::uint16_t r : receivers) {
    const std::uint16_t pr = *physical(r);
    // Each pair counts with the later of its two latencies, and the floor is the smallest of
    // these. Every row must be given the same floor, so that all pairs are shifted by an equal
    // amount.
    floor = std::min(floor, std::max(time_to_mux(ps, pr), time_to_mux(ps, physical::partner(pr))));
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    auto row = paired_receiver_row(source, receivers[i], n, floor);
    if (!row) return std::unexpected(row.error());
    plan->receivers[i] = *row;
  }
  return plan;
}

std::expected<NineWordRow, ExchangeError> Topology::paired_receiver_row(std::uint16_t source,
                                                                        std::uint16_t receiver, std::uint32_t n,
                                                                        std::int32_t floor) const {
  const auto ps = physical(source);
  if (!ps) return std::unexpected(ExchangeError::tile(source));
  const auto pr = physical(receiver);
  if (!pr) return std::unexpected(ExchangeError::tile(receiver));

  const std::int32_t own = time_to_mux(*ps, *pr);
  const std::int32_t partner = time_to_mux(*ps, physical::partner(*pr));
  // Both tiles of the pair receive together, at the later of their latencies,
  // shifted so that the earliest pair of the transfer starts after cycle 0.
  const std::int64_t p = std::int64_t{std::max(own, partner)} + std::max<std::int64_t>(0, 1 - std::int64_t{floor});
  // Reached only when the caller passes a floor above this pair's own later latency. With a floor
  // of -20, a pair at -20 is shifted by 21 and gets cycle 1.
  if (p < 0) return fail("paired source timing");
  const std::uint64_t at = static_cast<std::uint64_t>(p);
  // Allows for the receiver's row in the same way as push_receive_tail, at two cycles per row.
  const std::uint64_t format_at = at + 2 * physical::row(*pr) + 51;

  struct Timed {
    std::uint64_t cycle;
    std::uint32_t word;
    ReceiveEventKind kind;
  };
  std::vector<Timed> timed;
  // Only the tile reached first carries the source control and its teardown. Partner latencies
  // never tie, so exactly one row of a pair has them.
  if (own < partner) {
    // The exclusive or flips the pair-side bit of the source id when the receiver is on side 1:
    // source 5 becomes 7.
    timed.push_back({at, kXpicControl | 0x2000u | ((*ps & 0x1FFFu) ^ (*pr & 2u)), ReceiveEventKind::PairedSource});
    timed.push_back({at + n, kXpicControl | 0x2000u | kXpicTeardownValue, ReceiveEventKind::PairedTeardown});
  }
  timed.push_back({format_at, kPicControl | kPicFormatBit | direction(*ps, *pr), ReceiveEventKind::PairedFormat});
  timed.push_back({format_at + 2, kPicControl, ReceiveEventKind::PairedPointer});
  timed.push_back({format_at + n, kPicControl | kPicFormatBit, ReceiveEventKind::PairedFormat});
  // The pushes are not in cycle order for every count. With one word the closing format falls
  // before the pointer, and with a long payload the teardown falls after the first format.
  std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.cycle < b.cycle; });
  for (std::size_t i = 1; i < timed.size(); ++i) {
    // Two controls cannot share a cycle. A count of 2 puts the closing format on the pointer's
    // cycle, and on the early tile a count of 51 in row 0 puts the teardown on the first format.
    if (timed[i].cycle == timed[i - 1].cycle) return fail("paired receive coincident controls");
  }
  // The largest cycle let through plus 7 is exactly the 32-bit maximum, so neither the narrowing
  // nor the addition below loses anything.
  if (timed.back().cycle > 0xFFFFFFF8) return fail("paired receive horizon overflow");
  const std::uint32_t horizon = static_cast<std::uint32_t>(timed.back().cycle) + 7;

  std::vector<ReceiveEvent> events;
  events.reserve(timed.size());
  for (const Timed& t : timed) events.push_back({static_cast<std::uint32_t>(t.cycle), t.word, t.kind});
  PlanWords words;
  words.push(kPhaseEntrySync);
  std::uint32_t cursor = 0;
  if (auto ok = append_receive_events_record(words, cursor, events, horizon, CheckpointSink{}); !ok) {
    return std::unexpected(ok.error());
  }
  words.push(kReturnWord);
  NineWordRow row{};
  // The words are gathered in a separate buffer first, so their number has to be checked before
  // copying into the nine-word row.
  if (words.size() > row.size()) return fail("paired receive row capacity");
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare() const& {
  auto sender_timing = sender_row_timing(sender, 0);
  if (!sender_timing) return std::unexpected(sender_timing.error());
  PreparedTransfer prepared;
  // Keeps the address of this plan, not a copy, so the plan must stay alive and in place while the
  // prepared transfer is used.
  prepared.plan = this;
  prepared.sender = *sender_timing;
  prepared.receivers.reserve(receivers.size());
  // Timings are stored in receiver order, each counted from cycle 0. The first row whose timing
  // cannot be derived ends the call with its error.
  for (const NineWordRow& row : receivers) {
    auto timing = receive_row_timing(row, 0);
    if (!timing) return std::unexpected(timing.error());
    prepared.receivers.push_back(std::move(*timing));
  }
  return prepared;
}

}  // namespace zur_exchange
