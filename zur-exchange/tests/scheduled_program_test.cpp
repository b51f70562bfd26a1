/*
 * Pins the encoder that turns message rows, receive events and a horizon into plan words: exact
 * words for small schedules, the label of every refusal, the even placement of two-word controls,
 * and re-encoding from an earlier result. All tests but one go through a local wrapper around the
 * encoder; the receive alignment test drives the record writer directly, with a word count and
 * cursor of its own choosing. Words are compared with literals or a fresh encoding, or read back
 * against the schedule they came from. Rows and events are given in ascending cycle order.
 */
#include "zur-exchange/encoding/scheduled_program.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"
#include "zur-exchange/encoding/row_writers.hpp"

namespace scheduled_program_test {

namespace {

using namespace plan_test;
using zur_exchange::ExchangeError;

// Passes plain vectors on as the chunked sequences the encoder takes. Without a base the schedule
// is encoded from scratch; with one, its two counts tell how many leading rows and events are
// unchanged since the base was encoded.
std::expected<EncodedSchedule, ExchangeError> encode(const std::vector<ScheduledSenderRow>& rows,
                                                     const std::vector<ReceiveEvent>& events, std::uint32_t horizon,
                                                     const std::optional<EncodingBase>& base = std::nullopt) {
  return build_scheduled_program(chunked_of(rows), chunked_of(events), horizon, base);
}

// The literals fix the choice of words, so a different split of a gap or message fails here even
// if it would issue the same controls. A delay word holds its cycles less one: 10 cycles end in 9.
// One word covers at most 524288 cycles, so a horizon of 524289 takes a full delay and then a
// delay of one cycle.
TEST(ScheduledProgram, GoldenWords) {
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> rows;
    std::vector<ReceiveEvent> events;
    // Cycle the words must run to; time left after the last event or message is filled with
    // delays.
    std::uint32_t horizon;
    std::vector<std::uint32_t> words;
  };
  // In the last case the pair takes two words, and the second packs the source above the 18-bit
  // pointer: 7 << 18 | 0x100 is 0x001C0100. Two words come before it, so it already starts at an
  // even index.
  const Case cases[] = {
      {"empty row", {}, {}, 0, {0x43A00000}},
      {"delays up to the horizon", {}, {}, 10, {0x40A00009, 0x43A00000}},
      {"gap just above one delay", {}, {}, 524289, {0x40A7FFFF, 0x40A00000, 0x43A00000}},
      {"gap of two full delays", {}, {}, 1048576, {0x40A7FFFF, 0x40A7FFFF, 0x43A00000}},
      {"pic event 200 cycles ahead",
       {},
       {pointer_event(200, 0x14000)},
       200,
       {0x40A00047, 0x63F94000, 0x43A00000}},
      {"xpic event within its reach", {}, {source_event(4096, 5)}, 4100, {0x67FFC005, 0x40A00003, 0x43A00000}},
      {"5000 words without events", {sender(0, 5000)}, {}, 5000, {0x7FE00001, 0x77EFC001, 0x70E34001, 0x43A00000}},
      // The payload of 100 words from operand 0x100 carries one Xpic control as a SENDPIC.
      {"sendpic inside a message",
       {sender(10, 100, 1, 0x100)},
       {source_event(20, 5)},
       110,
       {0x40A00009, 0x79000801, 0x77F00005, 0x73400001, 0x43A00000}},
      // A pointer and a source at one cycle re-address the source with a SENDPICP.
      {"sendpicp inside a message",
       {sender(10, 100, 1, 0x100)},
       {pointer_event(30, 0x100), source_event(30, 7)},
       110,
       {0x40A00009, 0x7A400801, 0xF7E00899, 0x001C0100, 0x72000001, 0x43A00000}},
  };
  for (const Case& c : cases) {
    auto encoded = encode(c.rows, c.events, c.horizon);
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().message();
    EXPECT_EQ(words_of(encoded->words), c.words) << c.name;
    // Reading the words back guards against a literal that was itself written down wrongly.
    EXPECT_TRUE(encodes_schedule(c.rows, c.events, c.horizon, words_of(encoded->words))) << c.name;
  }
}

// The label shows which check refused the schedule, so the order of the checks counts too. The row
// that ends at 40 with a payload of 20 words from cycle 10 gives one label on its own and another
// once a control at 35 falls behind the payload.
TEST(ScheduledProgram, Failures) {
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> rows;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    const char* label;
  };
  // A pair starts one cycle before its controls. At cycle 21 it would start at 20, on the horizon,
  // which leaves it no interval. In the operand case 0x3FFFF is the largest 18-bit value, so the
  // words sent before the pair at cycle 10 push the resumed operand out of range.
  const Case cases[] = {
      {"two sources at one cycle",
       {},
       {source_event(10, 1), source_event(10, 2)},
       20,
       "incompatible simultaneous receive controls"},
      {"three events at one cycle",
       {},
       {pointer_event(10, 1), source_event(10, 2), teardown_event(10)},
       20,
       "incompatible simultaneous receive controls"},
      {"event one cycle into a message", {sender(10, 20)}, {source_event(11, 1)}, 40, "unencodable initial send control"},
      {"event at the cursor", {}, {source_event(0, 1)}, 10, "receive control issue interval"},
      {"event after the horizon", {}, {source_event(30, 1)}, 20, "plan delay order"},
      {"pair after the horizon", {}, {pointer_event(30, 1), source_event(30, 2)}, 20, "receive control order"},
      {"pair ending at the horizon", {}, {pointer_event(21, 1), source_event(21, 2)}, 20, "empty SENDPICP interval"},
      {"pair at phase entry", {}, {pointer_event(0, 1), source_event(0, 2)}, 20, "receive control at phase entry"},
      {"word of no incoming stream", {}, {{10, 0x12345678, ReceiveEventKind::Source}}, 20, "receive timed event"},
      {"message past the horizon", {sender(10, 20)}, {}, 25, "plan delay order"},
      {"row end beyond its payload",
       {ScheduledSenderRow{send_template(20), 10, 40}},
       {},
       40,
       "sender payload horizon"},
      {"control beyond the payload",
       {ScheduledSenderRow{send_template(20), 10, 40}},
       {source_event(35, 1)},
       40,
       "send control beyond payload"},
      {"template without a send", {ScheduledSenderRow{NineWordRow{kPhaseEntrySync, kReturnWord}, 0, 5}}, {}, 5,
       "sender payload"},
      {"template with two sends",
       {ScheduledSenderRow{NineWordRow{kPhaseEntrySync, kSendWord | 1, kSendWord | 1, kReturnWord}, 0, 2}},
       {},
       2,
       "multiple initial sends"},
      {"overlapping messages", {sender(0, 20), sender(10, 20)}, {}, 40, "plan delay order"},
      {"sendpicp operand past 18 bits",
       {sender(0, 100, 1, 0x3FFFF)},
       {pointer_event(10, 1), source_event(10, 2)},
       100,
       "SENDPICP operand"},
  };
  for (const Case& c : cases) {
    auto encoded = encode(c.rows, c.events, c.horizon);
    ASSERT_FALSE(encoded) << c.name;
    EXPECT_TRUE(encoded.error().is_schedule(c.label)) << c.name << ": " << encoded.error().message();
  }
}

// A receive-side SENDPICP must start at an even word index one cycle before
// its controls; the delays before it are split to get there.
TEST(ScheduledProgram, ReceivePairAlignment) {
  // Controls at cycle 10 put the start of the SENDPICP at 9, so the gap to fill is 9 minus the
  // cursor.
  const std::vector<ReceiveEvent> pair = {pointer_event(10, 0x40), source_event(10, 3)};
  struct Case {
    const char* name;
    std::size_t words_before;
    std::uint32_t cursor;
    std::optional<std::vector<std::uint32_t>> appended;  // none: fails with the alignment label
  };
  // A gap of three at even length would take one delay and leave the pair at index 1, so it is
  // split into two cycles and one, which moves the pair to index 2. A gap of one cannot be split,
  // and no gap offers nothing to split, so there the parity of the length decides.
  const Case cases[] = {
      {"no gap, odd length", 1, 9, std::nullopt},
      {"no gap, even length", 2, 9, std::vector<std::uint32_t>{0xF1000000, 0x000C0040}},
      {"gap of one, even length", 0, 8, std::nullopt},
      {"gap of one, odd length", 1, 8, std::vector<std::uint32_t>{0x40A00000, 0xF1000000, 0x000C0040}},
      {"gap of three, even length", 0, 6, std::vector<std::uint32_t>{0x40A00001, 0x40A00000, 0xF1000000, 0x000C0040}},
  };
  for (const Case& c : cases) {
    PlanWords words;
    // The filler is there for its count alone; the cursor is set separately and does not follow
    // from these words.
    for (std::size_t i = 0; i < c.words_before; ++i) words.push(0x40A00000);
    std::uint32_t cursor = c.cursor;
    auto ok = append_receive_events_record(words, cursor, pair, 18, CheckpointSink{});
    if (!c.appended) {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_TRUE(ok.error().is_schedule("SENDPICP instruction alignment")) << c.name;
      continue;
    }
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().message();
    auto all = words_of(words);
    EXPECT_EQ(std::vector<std::uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(c.words_before), all.end()),
              *c.appended)
        << c.name;
    // No delay follows the pair, so the pair itself has to last from cycle 9 to the end of the
    // record at 18.
    EXPECT_EQ(cursor, 18u) << c.name;
  }
}

// Paired controls inside a message: the plain words before each SENDPICP are
// split so that it lands on an even index.
TEST(ScheduledProgram, SenderPairsAreAligned) {
  // The first two pairs are three cycles apart, which leaves little room to fix the parity between
  // them; the third comes after a long plain stretch.
  const std::vector<ScheduledSenderRow> rows = {sender(0, 300, 5, 0x40)};
  const std::vector<ReceiveEvent> events = {pointer_event(40, 0x10), source_event(40, 1),
                                            pointer_event(43, 0x20), teardown_event(43),
                                            pointer_event(200, 0x30), source_event(200, 2)};
  auto encoded = encode(rows, events, 300);
  ASSERT_TRUE(encoded) << encoded.error().message();
  const auto words = words_of(encoded->words);
  // Among others: the outgoing sends tile the message exactly.
  EXPECT_TRUE(encodes_schedule(rows, events, 300, words));
}

// The limit of a checkpoint only matters after a pair; elsewhere it records
// whichever interval end the writer saw.
Checkpoint meaningful(Checkpoint cp) {
  if (cp.paired == 0) cp.limit = 0;
  return cp;
}

TEST(ScheduledProgram, ReencodingAgainstItsOwnBaseReusesThePrefix) {
  std::vector<ReceiveEvent> events;
  for (std::uint32_t i = 1; i <= 200; ++i) events.push_back(source_event(10 * i, i));
  // The last event is at cycle 2000, before the message starts, so no control has to be merged
  // into the sends.
  const std::vector<ScheduledSenderRow> rows = {sender(2500, 100)};
  auto first = encode(rows, events, 2100 + 2500);
  ASSERT_TRUE(first) << first.error().message();
  auto base = std::make_shared<const EncodedSchedule>(*first);

  // Full counts claim that nothing changed, so the result has to match the base in words and
  // checkpoints.
  auto again = encode(rows, events, 2100 + 2500, EncodingBase{base, rows.size(), events.size()});
  ASSERT_TRUE(again);
  EXPECT_EQ(words_of(again->words), words_of(first->words));
  // Equal words could also come from encoding everything again; the same chunk data shows that the
  // start was taken over from the base.
  EXPECT_EQ(again->words.chunk_data(0), base->words.chunk_data(0));
  EXPECT_EQ(again->checkpoints.size(), base->checkpoints.size());

  // A later horizon only appends delays after the last checkpoint.
  auto longer = encode(rows, events, 5000, EncodingBase{base, rows.size(), events.size()});
  ASSERT_TRUE(longer);
  auto fresh = encode(rows, events, 5000);
  EXPECT_EQ(words_of(longer->words), words_of(fresh->words));
  EXPECT_EQ(longer->words.chunk_data(0), base->words.chunk_data(0));

  // An event inserted in the middle re-encodes from the checkpoint before it.
  auto changed = events;
  // Index 149 holds cycle 1500 and index 150 holds 1510, so 1505 goes in at 150 and keeps the
  // order. The base count passed below is therefore 150, the events before the insertion.
  changed.insert(changed.begin() + 150, pointer_event(1505, 0x99));
  auto resumed = encode(rows, changed, 4600, EncodingBase{base, rows.size(), 150});
  ASSERT_TRUE(resumed);
  auto scratch = encode(rows, changed, 4600);
  ASSERT_TRUE(scratch);
  EXPECT_EQ(words_of(resumed->words), words_of(scratch->words));
  // Checkpoints must match as well as words, since a later encoding may resume from this one.
  ASSERT_EQ(resumed->checkpoints.size(), scratch->checkpoints.size());
  for (std::uint64_t i = 0; i < scratch->checkpoints.size(); ++i) {
    EXPECT_EQ(meaningful(resumed->checkpoints[i]), meaningful(scratch->checkpoints[i])) << i;
  }
  EXPECT_EQ(resumed->words.chunk_data(0), base->words.chunk_data(0));
}

}  // namespace

}  // namespace scheduled_program_test
