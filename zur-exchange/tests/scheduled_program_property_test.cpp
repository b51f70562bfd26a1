// Random schedules against two oracles: the words read back must issue
// exactly the scheduled controls and sends, and an encoding resumed from an
// earlier one must equal a fresh encoding of the same schedule.
#include <gtest/gtest.h>

#include <random>

#include "plan_test_support.hpp"
#include "zur-exchange/encoding/scheduled_program.hpp"

namespace scheduled_program_property_test {

namespace {

using namespace plan_test;

struct Schedule {
  std::vector<ScheduledSenderRow> rows;
  std::vector<ReceiveEvent> events;
  std::uint32_t horizon = 0;
};

std::uint32_t pick(std::mt19937& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

ReceiveEvent random_single(std::mt19937& rng, std::uint32_t cycle) {
  switch (pick(rng, 7)) {
    case 0:
      return {cycle, kXpicControl | (1 + pick(rng, 0x63F)), ReceiveEventKind::Source};
    case 1:
      return {cycle, kXpicControl | 0x2000 | pick(rng, 0x640), ReceiveEventKind::PairedSource};
    case 2:
      return {cycle, kXpicControl | 0x640, ReceiveEventKind::Teardown};
    case 3:
      return {cycle, kXpicControl | 0x2640, ReceiveEventKind::PairedTeardown};
    case 4:
      return {cycle, kPicControl | pick(rng, 0x40000), ReceiveEventKind::PairedPointer};
    case 5:
      return {cycle, kPicControl | 0x40000 | pick(rng, 3), ReceiveEventKind::PairedFormat};
    default:
      return {cycle, kPicControl | pick(rng, 0x40000), ReceiveEventKind::Pointer};
  }
}

// Inserts after the events already at that cycle; returns the position.
std::size_t insert_event(std::vector<ReceiveEvent>& events, const ReceiveEvent& e) {
  auto at = std::upper_bound(events.begin(), events.end(), e.cycle,
                             [](std::uint32_t c, const ReceiveEvent& x) { return c < x.cycle; });
  const auto p = static_cast<std::size_t>(at - events.begin());
  events.insert(at, e);
  return p;
}

// Adds one event, or a pointer with a source or teardown at the same cycle;
// returns the first position written.
std::size_t add_events(std::mt19937& rng, std::vector<ReceiveEvent>& events, std::uint32_t horizon) {
  const std::uint32_t cycle = 1 + pick(rng, horizon);
  if (pick(rng, 3) != 0) return insert_event(events, random_single(rng, cycle));
  const ReceiveEvent ptr = pointer_event(cycle, pick(rng, 0x40000));
  const ReceiveEvent mux = pick(rng, 2) == 0 ? source_event(cycle, 1 + pick(rng, 0x63F)) : teardown_event(cycle);
  const bool pointer_first = pick(rng, 2) == 0;
  const std::size_t p = insert_event(events, pointer_first ? ptr : mux);
  insert_event(events, pointer_first ? mux : ptr);
  return p;
}

ScheduledSenderRow random_row(std::mt19937& rng, std::uint32_t start) {
  const std::uint32_t n = pick(rng, 6) == 0 ? 1 + pick(rng, 6000) : 1 + pick(rng, 200);
  return sender(start, n, 1 + pick(rng, 7), pick(rng, 0x20000));
}

Schedule random_schedule(std::mt19937& rng) {
  Schedule s;
  std::uint32_t t = 0;
  for (std::uint32_t k = pick(rng, 4); k > 0; --k) {
    s.rows.push_back(random_row(rng, t + pick(rng, 300)));
    t = s.rows.back().end;
  }
  s.horizon = t + pick(rng, 400) + (pick(rng, 12) == 0 ? 600000 : 0);
  for (std::uint32_t k = pick(rng, 40); k > 0; --k) add_events(rng, s.events, std::max<std::uint32_t>(s.horizon, 1));
  return s;
}

std::expected<EncodedSchedule, ExchangeError> encode(const Schedule& s, const std::optional<EncodingBase>& base) {
  return build_scheduled_program(chunked_of(s.rows), chunked_of(s.events), s.horizon, base);
}

// Reads the words back with the decoder and checks them against the schedule they encode.
void expect_encodes(const Schedule& s, const std::vector<std::uint32_t>& words) {
  ASSERT_TRUE(encodes_schedule(s.rows, s.events, s.horizon, words));
  // Every re-addressing SENDPICP resumes the source where the plain sends left it.
  auto decoded = diagnostic::diagnose_plan_program(words, std::nullopt);
  ASSERT_TRUE(decoded);
  for (const diagnostic::DecodedPlanInstruction& instruction : decoded->instructions) {
    const auto* send = std::get_if<diagnostic::SendOperation>(&instruction.operation);
    if (send == nullptr || send->encoding != diagnostic::SendEncoding::PicPair || send->send_control == 0) continue;
    const std::uint32_t cycle = instruction.start_cycle;
    const auto row = std::find_if(s.rows.begin(), s.rows.end(),
                                  [&](const ScheduledSenderRow& r) { return r.start <= cycle && cycle < r.end; });
    ASSERT_NE(row, s.rows.end());
    EXPECT_EQ(send->raw_operand, source_operand(row->words[1]) + (cycle - row->start));
    EXPECT_EQ(send->send_control, send_control(row->words[1]));
  }
}

TEST(ScheduledProgramProperty, EncodedWordsIssueTheScheduledControlsAndSends) {
  std::mt19937 rng(11);
  int encoded = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const Schedule s = random_schedule(rng);
    auto result = encode(s, std::nullopt);
    if (!result) continue;
    ++encoded;
    SCOPED_TRACE(trial);
    expect_encodes(s, words_of(result->words));
    if (HasFatalFailure()) return;
  }
  // Enough of the random schedules must encode for the check to mean anything.
  EXPECT_GT(encoded, 300);
}

// A schedule grows the way the phase builder grows it (events inserted and
// removed, messages added, the horizon raised), each step encoded against the
// previous encoding with the unchanged prefix counts.
TEST(ScheduledProgramProperty, ResumedEncodingEqualsAFreshOne) {
  std::mt19937 rng(23);
  int resumed = 0;
  for (int trial = 0; trial < 400; ++trial) {
    Schedule s = random_schedule(rng);
    auto previous = encode(s, std::nullopt);
    if (!previous) continue;
    auto base = std::make_shared<const EncodedSchedule>(std::move(*previous));
    Schedule encoded_schedule = s;
    for (int step = 0; step < 8; ++step) {
      std::uint64_t base_rows = s.rows.size();
      std::uint64_t base_events = s.events.size();
      switch (pick(rng, 4)) {
        case 0:
          base_events = std::min<std::uint64_t>(base_events, add_events(rng, s.events, s.horizon + 50));
          break;
        case 1:
          if (!s.events.empty()) {
            const std::size_t q = pick(rng, static_cast<std::uint32_t>(s.events.size()));
            s.events.erase(s.events.begin() + static_cast<std::ptrdiff_t>(q));
            base_events = std::min<std::uint64_t>(base_events, q);
          }
          break;
        case 2: {
          const std::uint32_t start = (s.rows.empty() ? 0 : s.rows.back().end) + pick(rng, 300);
          s.rows.push_back(random_row(rng, start));
          s.horizon = std::max(s.horizon, s.rows.back().end);
          base_rows = std::min<std::uint64_t>(base_rows, s.rows.size() - 1);
          break;
        }
        default:
          s.horizon += pick(rng, 200);
          break;
      }
      auto fresh = encode(s, std::nullopt);
      auto again = encode(s, EncodingBase{base, base_rows, base_events});
      SCOPED_TRACE(testing::Message() << "trial " << trial << " step " << step);
      ASSERT_EQ(fresh.has_value(), again.has_value());
      if (!fresh) {
        ASSERT_EQ(fresh.error(), again.error());
        // Like the builder, a change that does not encode is dropped.
        s = encoded_schedule;
        continue;
      }
      ++resumed;
      ASSERT_EQ(words_of(again->words), words_of(fresh->words));
      ASSERT_EQ(again->checkpoints.size(), fresh->checkpoints.size());
      for (std::uint64_t i = 0; i < fresh->checkpoints.size(); ++i) {
        Checkpoint a = again->checkpoints[i];
        Checkpoint b = fresh->checkpoints[i];
        if (a.paired == 0) a.limit = b.limit = 0;
        ASSERT_EQ(a, b) << "checkpoint " << i;
      }
      expect_encodes(s, words_of(again->words));
      if (HasFatalFailure()) return;
      base = std::make_shared<const EncodedSchedule>(std::move(*again));
      encoded_schedule = s;
    }
  }
  EXPECT_GT(resumed, 300);
}

}  // namespace

}  // namespace scheduled_program_property_test
