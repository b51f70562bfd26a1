/*
 * Tests how cycle times are read back from encoded sender and receive rows. A row is followed from
 * its entry sync to its return while the cycles of its words are added to a given start.
 * sender_row_timing reports where the payload starts and ends and where the row ends;
 * receive_row_timing reports the control events in order, with the cycles of source, teardown,
 * pointer and format. Both refuse a row without its entry sync or return, and one whose cycles go
 * past 32 bits.
 */
#include "zur-exchange/row_timing.hpp"

#include <gtest/gtest.h>

#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/receive_window.hpp"

namespace row_timing_test {

namespace {

using namespace zur_exchange;
using namespace zur_exchange::encoding;

constexpr std::uint32_t S = kPhaseEntrySync;
constexpr std::uint32_t R = kReturnWord;

// Incoming controls taking `cycles` from their start.
constexpr std::uint32_t xpic(std::uint32_t value, std::uint32_t cycles) {
  // The control is issued at the end of its cycles, so src, down and ptr of 10 cycles each, as
  // used further down, are issued at 10, 20 and 30.
  return xpic_with_cycles(kXpicControl | value, cycles);
}
constexpr std::uint32_t pic(std::uint32_t value, std::uint32_t cycles) {
  return pic_with_cycles(kPicControl | value, cycles);
}

TEST(RowTiming, SenderRowTiming) {
  // Delay 140, one-word SEND, then a SENDOFF of 100 words after a SENDPIC of 3.
  const NineWordRow row = {S, delay_word(140), kSendWord | 1, send_pic_word(3, true, 5), send_off_word(1, 100), R};
  // The fields are payload start, payload end and row end. The payload ends at 140 + 1 + 3 + 100 =
  // 244, so the SENDPIC between the two sends delays the second one.
  EXPECT_EQ(sender_row_timing(row, 0), (SenderRowTiming{140, 244, 244}));
  EXPECT_EQ(sender_row_timing(row, 10), (SenderRowTiming{150, 254, 254}));
  const NineWordRow trailing = {S, kSendWord | 1, delay_word(3), R};
  // The delay behind the SEND moves the end of the row to 4 but not the end of the payload.
  EXPECT_EQ(sender_row_timing(trailing, 0), (SenderRowTiming{0, 1, 4}));
  // A SENDPICP's second word is not read as an instruction, even when it looks like a delay.
  const auto pair = send_pic_pair(4, 0x10, 1, 0, 0x1028);
  ASSERT_EQ(classify(pair.second), WordKind::Delay);
  // The second word is 0x1028 << 18 = 0x40A00000, which as a delay would add a cycle and end the
  // row at 6. Skipped, it leaves 1 + 4 = 5. The zero word takes no time, and the SENDPICP does not
  // move the payload end, which stays at 1.
  const NineWordRow readdressed = {S, kSendWord | 1, 0, pair.first, pair.second, R};
  EXPECT_EQ(sender_row_timing(readdressed, 0), (SenderRowTiming{0, 1, 5}));

  struct Case {
    NineWordRow row;
    std::uint32_t start;
    const char* label;
  };
  // The first row starts with a sync other than the entry one, the second fills all nine words
  // without a return, and the third has nothing to send. In the last, the start leaves 256 cycles
  // before 2^32, fewer than the longest delay takes.
  const Case cases[] = {
      {{0x41800007, kSendWord, R}, 0, "sender row entry"},
      {{S, kSendWord, 0, 0, 0, 0, 0, 0, 0}, 0, "sender row return"},
      {{S, R}, 0, "sender payload"},
      {{S, delay_word(kMaxDelayCycles), kSendWord | 1, R}, 0xFFFFFF00, "sender event horizon overflow"},
  };
  for (const Case& c : cases) {
    auto t = sender_row_timing(c.row, c.start);
    ASSERT_FALSE(t) << c.label;
    EXPECT_TRUE(t.error().is_schedule(c.label)) << c.label << " got " << t.error().message();
  }
}

TEST(RowTiming, ReceiveRowTimingOfAnOrdinaryRow) {
  // The point-to-point receiver row of one word: source at 113, teardown at 114, pointer at 165.
  const NineWordRow row = {S, 0x641C0005, 0x64000640, 0x61900010, delay_word(6), R, 0, 0, 0};
  auto t = receive_row_timing(row, 0);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(std::vector<ReceiveEvent>(t->events.begin(), t->events.end()),
            (std::vector<ReceiveEvent>{{113, 0x641C0005, ReceiveEventKind::Source},
                                       {114, 0x64000640, ReceiveEventKind::Teardown},
                                       {165, 0x61900010, ReceiveEventKind::Pointer}}));
  // The cycle count sits above the value and is stored less one. 0x1C0000 >> 14 = 112 puts the
  // source at 113, a count of 0 puts the teardown one cycle later, and 0x1900000 >> 19 = 50 adds
  // 51 cycles up to the pointer at 165.
  EXPECT_EQ(t->source, 113u);
  EXPECT_EQ(t->teardown, 114u);
  EXPECT_EQ(t->pointer_cycle, 165u);
  // The pointer value counts four-byte words: 0x10 * 4 = 0x40.
  EXPECT_EQ(t->pointer_address, 0x40u);
  EXPECT_EQ(t->format_start, std::nullopt);
  EXPECT_EQ(t->end, 171u);
  EXPECT_FALSE(t->paired);
}

TEST(RowTiming, ReceiveRowTimingOfPairedAndSendpicpRows) {
  // A receive-side SENDPICP issues a source and a pointer one cycle after it starts.
  const auto pair = send_pic_pair(4, 0, 0, 0x123, 0x7);
  // From the start at 100 the delay runs to 109, and both controls are issued at 110. The SENDPICP
  // still takes all four of its cycles, to 113, so the teardown comes at 113 + 20 = 133. The
  // return takes no time, which makes 133 the row's end too.
  const NineWordRow sendpicp = {S, delay_word(9), pair.first, pair.second, xpic(0x640, 20), R};
  auto t = receive_row_timing(sendpicp, 100);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(std::vector<ReceiveEvent>(t->events.begin(), t->events.end()),
            (std::vector<ReceiveEvent>{{110, kXpicControl | 7, ReceiveEventKind::Source},
                                       {110, kPicControl | 0x123, ReceiveEventKind::Pointer},
                                       {133, xpic(0x640, 20), ReceiveEventKind::Teardown}}));
  EXPECT_EQ(t->pointer_address, 0x48Cu);
  EXPECT_EQ(t->end, 133u);

  // A complete paired format: its pointer becomes a paired pointer; source and teardown may be absent.
  const NineWordRow paired = {S, pic(0x40002, 60), pic(0, 2), pic(0x40000, 8), delay_word(7), R};
  auto p = receive_row_timing(paired, 0);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->paired);
  EXPECT_EQ(p->format_start, 60u);
  EXPECT_EQ(p->format_end, 70u);
  // 0x40002 opens the format at 60 and 0x40000 closes it at 70, and the pointer between them is at
  // 62.
  EXPECT_EQ(p->events[1].kind, ReceiveEventKind::PairedPointer);
  EXPECT_EQ(p->source, std::nullopt);
  EXPECT_EQ(p->end, 77u);
}

TEST(RowTiming, ReceiveRowFailures) {
  // These three words make a complete ordinary row, so a case can break a single rule by leaving
  // out, doubling or changing one word.
  const std::uint32_t src = xpic(5, 10);
  const std::uint32_t down = xpic(0x640, 10);
  const std::uint32_t ptr = pic(0x10, 10);
  struct Case {
    NineWordRow row;
    std::uint32_t start;
    const char* label;
  };
  // Bit 13 of an Xpic value ties a source to a paired format, so 0x2005 without a format is
  // incomplete, while 0x2640 is still a teardown and clashes with 0x640. The format values
  // accepted in these rows are 0x40000 to 0x40002, and 0x40003 is refused. In the last case the
  // start leaves 96 cycles and the delay alone takes 100.
  const Case cases[] = {
      {{S, R}, 0, "incomplete ordinary receive mux"},
      {{S, src, ptr, R}, 0, "incomplete ordinary receive mux"},
      {{0x41800000, src, down, ptr, R}, 0, "receive row entry"},
      {{S, src, down, ptr, 0, 0, 0, 0, 0}, 0, "receive row return"},
      {{S, xpic(0x2005, 10), down, ptr, R}, 0, "incomplete paired receive format"},
      {{S, src, down, ptr, pic(0x40003, 5), R}, 0, "paired receive format value"},
      {{S, src, src, down, ptr, R}, 0, "multiple receive sources"},
      {{S, src, down, xpic(0x2640, 3), ptr, R}, 0, "multiple receive teardowns"},
      {{S, src, down, ptr, ptr, R}, 0, "multiple receive pointers"},
      {{S, pic(0x40001, 5), pic(0x40002, 5), pic(0x40000, 5), R}, 0, "multiple paired format starts"},
      {{S, pic(0x40001, 5), pic(0x40000, 5), pic(0x40000, 5), R}, 0, "multiple paired format ends"},
      {{S, pic(0x40001, 5), ptr, R}, 0, "incomplete paired receive format"},
      {{S, delay_word(100), src, down, ptr, R}, 0xFFFFFFA0, "receive event horizon overflow"},
  };
  for (const Case& c : cases) {
    auto t = receive_row_timing(c.row, c.start);
    ASSERT_FALSE(t) << c.label;
    EXPECT_TRUE(t.error().is_schedule(c.label)) << c.label << " got " << t.error().message();
  }
  // A lone format end is recorded and allowed.
  auto lone = receive_row_timing({S, src, down, ptr, pic(0x40000, 5), R}, 0);
  ASSERT_TRUE(lone);
  // Three controls of 10 cycles and one of 5 put it at 35. Without a format start the row still
  // counts as ordinary.
  EXPECT_EQ(lone->format_end, 35u);
  EXPECT_FALSE(lone->paired);
}

}  // namespace

}  // namespace row_timing_test
