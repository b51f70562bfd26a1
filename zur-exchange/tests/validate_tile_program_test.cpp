/*
 * Runs validate_tile_program on hand-built instruction words next to a hand-built schedule and
 * checks the exact label of the mismatch it reports. The schedule is the expectation, and the
 * words are what gets decoded and compared with it. A table covers accepted and rejected programs,
 * while a second test captures the debug log text that goes with a control mismatch.
 */
#include "zur-exchange/diagnostic/validate_tile_program.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "plan_test_support.hpp"
#include "zur-common/log.hpp"

namespace validate_tile_program_test {

namespace {

using namespace plan_test;
using zur_exchange::diagnostic::validate_tile_program;

struct Case {
  const char* name;
  std::vector<ScheduledSenderRow> rows;
  std::vector<ReceiveEvent> events;
  // Cycles up to the return word, which adds none itself: in the first case a delay of 5, a send
  // of 10 and a control of 5 make 20.
  std::uint32_t horizon;
  std::vector<std::uint32_t> words;
  const char* label;  // null: valid
};

TEST(ValidateTileProgram, Cases) {
  const std::uint32_t send10 = send_with_words(kSendWord | 1, 10);
  // One cycle shorter than send10. A delay of 1 after it brings the row back to 10 cycles, so the
  // message comparison is reached instead of failing on the horizon.
  const std::uint32_t send9 = send_with_words(kSendWord | 1, 9);
  // The two words form one instruction and must stay adjacent. Between delays of 4 and 1 it fills
  // 3 cycles, which gives that case its horizon of 8.
  const auto pair = send_pic_pair(3, 0, 0, 0x100, 7);
  // A control takes effect once its own cycles have run, so a 5-cycle control that begins at cycle
  // 15 is expected at 20.
  const Case cases[] = {
      {"a message and a control", {sender(5, 10)}, {pointer_event(20, 0x10)}, 20,
       {delay_word(5), send10, pic_with_cycles(kPicControl | 0x10, 5), 0x43A00000}, nullptr},
      // Both controls of a receive-side SENDPICP take effect one cycle after
      // it starts; it sends nothing.
      {"receive-side SENDPICP", {}, {pointer_event(5, 0x100), source_event(5, 7)}, 8,
       {delay_word(4), pair.first, pair.second, delay_word(1), 0x43A00000}, nullptr},
      // The horizon is compared before anything else.
      {"horizon one cycle short", {}, {pointer_event(20, 1)}, 11, {delay_word(10), 1, 0x43A00000},
       "encoded tile horizon mismatch"},
      {"unknown word", {}, {}, 10, {delay_word(10), 1, 0x43A00000}, "unknown encoded exchange instruction"},
      {"control one cycle late", {}, {pointer_event(5, 0x10)}, 6,
       {pic_with_cycles(kPicControl | 0x10, 6), 0x43A00000}, "encoded incoming-control mismatch"},
      {"control missing", {}, {source_event(5, 3)}, 6, {delay_word(6), 0x43A00000},
       "encoded incoming-control mismatch"},
      {"message one word short", {sender(0, 10)}, {}, 10, {send9, delay_word(1), 0x43A00000},
       "encoded sender interval mismatch"},
      {"message late", {sender(0, 10)}, {}, 11, {delay_word(1), send10, 0x43A00000},
       "encoded sender interval mismatch"},
      {"send outside every message", {}, {}, 10, {send10, 0x43A00000}, "unexpected encoded outgoing interval"},
      {"send running past its message", {sender(0, 9)}, {}, 19, {send9, delay_word(1), send9, 0x43A00000},
       "unexpected encoded outgoing interval"},
  };
  for (const Case& c : cases) {
    auto result = validate_tile_program(3, schedule_of(c.rows, c.events, c.horizon), c.words);
    if (c.label == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      // Has to be an ASSERT, because reading error() from a result that holds a value is
      // undefined. A failure here ends the test, so the later rows are not run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().is_schedule(c.label)) << c.name << ": " << result.error().message();
    }
  }
}

TEST(ValidateTileProgram, ControlMismatchIsLoggedWithItsWindows) {
  // Static because the logger is still pointed at this stream when the test returns.
  static std::ostringstream sink;
  zur_common::log::install({*zur_common::log::Filter::parse("zur_exchange::diagnostic=debug"),
                            zur_common::log::Format::Text},
                           &sink);
  // Five matching controls, then Xpic 9 where the schedule wants Xpic 8.
  std::vector<ReceiveEvent> events;
  std::vector<std::uint32_t> words;
  // Each control lasts 10 cycles, so value k takes effect at cycle 10 * k, matching its event.
  for (std::uint32_t k = 1; k <= 5; ++k) {
    events.push_back(source_event(10 * k, k));
    words.push_back(xpic_with_cycles(kXpicControl | k, 10));
  }
  events.push_back(source_event(60, 8));
  words.push_back(xpic_with_cycles(kXpicControl | 9, 10));
  words.push_back(0x43A00000);
  auto result = validate_tile_program(42, schedule_of({}, events, 60), words);
  // Replaces the debug filter before the ASSERT below, which may leave the function early.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, &sink);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_schedule("encoded incoming-control mismatch"));
  const std::string line = sink.str();
  // Index 5 is the zero-based position of the first difference. Both windows start three entries
  // before it, at cycle 30, and the actual and expected lists differ only in their last value.
  EXPECT_NE(line.find("DEBUG zur_exchange::diagnostic: encoded incoming controls differ from the phase schedule "
                      "tile=42 first_mismatch=5 actual_len=6 expected_len=6 "
                      "actual=Some((60, IncomingControl { stream: Xpic, value: 9 })) "
                      "expected=Some((60, IncomingControl { stream: Xpic, value: 8 })) "
                      "actual_window=[(30, IncomingControl { stream: Xpic, value: 3 }), "
                      "(40, IncomingControl { stream: Xpic, value: 4 }), (50, IncomingControl { stream: Xpic, value: 5 }), "
                      "(60, IncomingControl { stream: Xpic, value: 9 })] "
                      "expected_window=[(30, IncomingControl { stream: Xpic, value: 3 }), "
                      "(40, IncomingControl { stream: Xpic, value: 4 }), (50, IncomingControl { stream: Xpic, value: 5 }), "
                      "(60, IncomingControl { stream: Xpic, value: 8 })]"),
            std::string::npos)
      << line;
}

}  // namespace

}  // namespace validate_tile_program_test
