/*
 * Tests how the timing of a receive row becomes a receiver window, moved by an offset and fitted
 * to a payload length. Rows are built from control words, timed from cycle 0 by timing_of and
 * passed to scheduled_receive_window with an offset, a word count and, optionally, the stream left
 * by the previous payload. That stream decides whether the window may leave out its pointer or its
 * opening format. The last test covers scheduled_receiver_timing, which reads the row directly and
 * takes no payload length.
 */
#include "zur-exchange/receive_window.hpp"

#include <gtest/gtest.h>

#include "zur-exchange/encoding/plan_word.hpp"

namespace receive_window_test {

namespace {

using namespace zur_exchange;
using namespace zur_exchange::encoding;

constexpr std::uint32_t S = kPhaseEntrySync;
constexpr std::uint32_t R = kReturnWord;

// The count covers the wait as well, and the control is issued at the end of it: the first control
// of kOrdinary takes 10 cycles and is issued at cycle 10.
constexpr std::uint32_t xpic(std::uint32_t value, std::uint32_t cycles) {
  return xpic_with_cycles(kXpicControl | value, cycles);
}
// A plain value is a word address, so 0x100 is byte 0x400. With bit 18 set, as in 0x40002, it is a
// paired-format value instead.
constexpr std::uint32_t pic(std::uint32_t value, std::uint32_t cycles) {
  return pic_with_cycles(kPicControl | value, cycles);
}

// Source at 10, teardown at 20, pointer (byte address 0x400) at 30, return at 35.
const NineWordRow kOrdinary = {S, xpic(5, 10), xpic(0x640, 10), pic(0x100, 10), delay_word(5), R};
// Format start at 60, paired pointer at 62, format end at 70, return at 77.
const NineWordRow kPaired = {S, pic(0x40002, 60), pic(0x100, 2), pic(0x40000, 8), delay_word(7), R};

ReceiveRowTiming timing_of(const NineWordRow& row) {
  auto t = receive_row_timing(row, 0);
  EXPECT_TRUE(t) << t.error().message();
  return *t;
}

// Leaves format and format_end unset, so there is no paired format to carry on from.
ReceiveStream ordinary_stream(std::uint32_t next_address, bool paired) {
  ReceiveStream s;
  s.next_address = next_address;
  s.paired = paired;
  return s;
}

// The format is given without bit 18: 0x40002 in a row corresponds to 2 here. next_address stays
// unset.
ReceiveStream paired_stream(std::uint32_t format, std::uint32_t format_end) {
  ReceiveStream s;
  s.format = format;
  s.format_end = format_end;
  s.paired = true;
  return s;
}

std::vector<ReceiveEventKind> kinds(const ScheduledReceiverWindow& w) {
  std::vector<ReceiveEventKind> out;
  for (const ReceiveEvent& e : w.events) out.push_back(e.kind);
  return out;
}

TEST(ReceiveWindow, TeardownFollowsThePayload) {
  // The offset moves the source to 10 + 490 = 500 and the pointer to 520. The teardown does not
  // keep the row's distance but goes 100 words after the source, to 600. The payload counted from
  // the pointer ends at 620, later than the moved row end of 525, and so sets the end of the
  // window.
  auto w = scheduled_receive_window(timing_of(kOrdinary), 490, 100, std::nullopt);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->source, 500u);
  EXPECT_EQ(w->teardown, 600u);
  EXPECT_EQ(w->pointer, 520u);
  EXPECT_EQ(w->pointer_end, 620u);
  EXPECT_EQ(w->end, 620u);
  EXPECT_EQ(w->pointer_address, 0x400u);
  EXPECT_FALSE(w->continues_format);
  // Events are ordered by cycle, so the teardown, which stands before the pointer in the row, now
  // comes last. The words are those of the row, with their old cycle counts.
  EXPECT_EQ(std::vector<ReceiveEvent>(w->events.begin(), w->events.end()),
            (std::vector<ReceiveEvent>{{500, xpic(5, 10), ReceiveEventKind::Source},
                                       {520, pic(0x100, 10), ReceiveEventKind::Pointer},
                                       {600, xpic(0x640, 10), ReceiveEventKind::Teardown}}));
  // A short payload: the row's own end is the window's end.
  auto short_payload = scheduled_receive_window(timing_of(kOrdinary), 0, 2, std::nullopt);
  ASSERT_TRUE(short_payload);
  // The payload ends at 30 + 2 = 32, before the return at 35.
  EXPECT_EQ(short_payload->end, 35u);
}

// Unless a paired format may continue the stream, a later offset moves every
// cycle of the window alike, which lets the timing search move a refused
// window on by a cycle instead of computing it again.
TEST(ReceiveWindow, ALaterOffsetMovesEveryCycleAlike) {
  // None of these streams has a format. Carrying on a format depends on an exact cycle, so it
  // could hold at y and not at y + 1, and the two windows would differ by more than a shift.
  const std::optional<ReceiveStream> streams[] = {std::nullopt, ordinary_stream(0x400, false),
                                                  ordinary_stream(0x800, false), ordinary_stream(0x400, true)};
  for (const NineWordRow& row : {kOrdinary, kPaired}) {
    const ReceiveRowTiming t = timing_of(row);
    for (const std::optional<ReceiveStream>& stream : streams) {
      for (const std::uint32_t y : {0u, 7u, 1000u}) {
        const auto at = scheduled_receive_window(t, y, 40, stream);
        const auto next = scheduled_receive_window(t, y + 1, 40, stream);
        ASSERT_TRUE(at && next);
        // All members that hold a cycle are moved by one. What is left alone, such as the pointer
        // address and the event words, has to be equal in both windows.
        ScheduledReceiverWindow moved = *at;
        for (ReceiveEvent& e : moved.events) ++e.cycle;
        ++moved.source;
        ++moved.teardown;
        ++moved.pointer;
        ++moved.pointer_end;
        ++moved.end;
        EXPECT_EQ(*next, moved) << y;
      }
    }
  }
}

TEST(ReceiveWindow, APointerContinuingThePreviousPayloadIsDropped) {
  const ReceiveRowTiming t = timing_of(kOrdinary);
  struct Case {
    const char* name;
    std::optional<ReceiveStream> stream;
    bool has_pointer;
  };
  // The pointer is dropped when the stream is not paired and its next address equals the row's
  // 0x400. An address one word further on, 0x404, is enough to keep it.
  const Case cases[] = {
      {"no stream", std::nullopt, true},
      {"continuing address", ordinary_stream(0x400, false), false},
      {"other address", ordinary_stream(0x404, false), true},
      {"paired stream", ordinary_stream(0x400, true), true},
      {"no next address", ReceiveStream{}, true},
  };
  for (const Case& c : cases) {
    auto w = scheduled_receive_window(t, 100, 50, c.stream);
    ASSERT_TRUE(w) << c.name;
    const auto k = kinds(*w);
    EXPECT_EQ(std::count(k.begin(), k.end(), ReceiveEventKind::Pointer), c.has_pointer ? 1 : 0) << c.name;
    // The pointer's cycle, 100 + 30, is reported even when its event has been dropped.
    EXPECT_EQ(w->pointer, 130u) << c.name;
  }
}

TEST(ReceiveWindow, APairedFormatCarriesOnFromTheSameFormat) {
  const ReceiveRowTiming t = timing_of(kPaired);
  ASSERT_TRUE(t.paired);
  struct Case {
    const char* name;
    std::optional<ReceiveStream> stream;
    bool continues;
  };
  // The row opens format 2 at cycle 60, which the offset moves to 1060. Carrying on needs the same
  // format value and a previous format that ends exactly there; an end at 1059 already leaves a
  // gap.
  const Case cases[] = {
      {"no stream", std::nullopt, false},
      {"same format ended at the start", paired_stream(2, 1060), true},
      {"other format value", paired_stream(1, 1060), false},
      {"format ended earlier", paired_stream(2, 1059), false},
  };
  for (const Case& c : cases) {
    auto w = scheduled_receive_window(t, 1000, 8, c.stream);
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    EXPECT_EQ(w->continues_format, c.continues) << c.name;
    EXPECT_EQ(w->source, 1060u) << c.name;  // the format start stands in for the source
    const std::vector<ReceiveEventKind> full = {ReceiveEventKind::PairedFormat, ReceiveEventKind::PairedPointer,
                                                ReceiveEventKind::PairedFormat};
    // Carrying on leaves out just the opening format; the pointer and the closing format are still
    // issued.
    const std::vector<ReceiveEventKind> continued = {ReceiveEventKind::PairedPointer, ReceiveEventKind::PairedFormat};
    EXPECT_EQ(kinds(*w), c.continues ? continued : full) << c.name;
  }
}

TEST(ReceiveWindow, Failures) {
  const ReceiveRowTiming ordinary = timing_of(kOrdinary);
  // The ordinary row has no format start either, so without the source there is nothing to count
  // the payload from.
  ReceiveRowTiming no_source = ordinary;
  no_source.source.reset();
  // A row without a pointer has a timing, but no window.
  const ReceiveRowTiming pointerless = timing_of({S, xpic(5, 10), xpic(0x640, 10), delay_word(5), R});
  struct Case {
    const char* name;
    const ReceiveRowTiming* timing;
    std::uint32_t offset;
    std::uint32_t words;
    const char* label;
  };
  // At 0xFFFFFFE0 the pointer still fits, at 0xFFFFFFFE, but the row's end 35 cycles in does not.
  // At 0xFFFFFF00 the whole row fits: 0x200 words carry the teardown past 2^32, while 0xF0 words
  // leave the teardown at 0xFFFFFFFA and overflow at the payload's end, counted from the later
  // pointer. Zero words put the teardown on the source's own cycle.
  const Case cases[] = {
      {"shift past the cycle range", &ordinary, 0xFFFFFFE0, 1, "receive offset overflow"},
      {"neither source nor format", &no_source, 0, 1, "receive source timing"},
      {"teardown past the range", &ordinary, 0xFFFFFF00, 0x200, "receive source timing overflow"},
      {"no pointer", &pointerless, 0, 1, "receive pointer event"},
      {"payload past the range", &ordinary, 0xFFFFFF00, 0xF0, "receive payload timing overflow"},
      {"teardown onto the source", &ordinary, 0, 0, "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    auto w = scheduled_receive_window(*c.timing, c.offset, c.words, std::nullopt);
    ASSERT_FALSE(w) << c.name;
    EXPECT_TRUE(w.error().is_schedule(c.label)) << c.name << " got " << w.error().message();
  }
  // A teardown landing on the pointer is one compatible pair.
  auto on_pointer = scheduled_receive_window(ordinary, 0, 20, std::nullopt);
  ASSERT_TRUE(on_pointer) << on_pointer.error().message();
  // The source is at 10, so 20 words put the teardown at 30, where the pointer is. events[0] is
  // the source.
  EXPECT_EQ(on_pointer->events[1].cycle, on_pointer->events[2].cycle);
}

TEST(ReceiveWindow, ScheduledReceiverTiming) {
  auto ordinary = scheduled_receiver_timing(kOrdinary, 100);
  ASSERT_TRUE(ordinary);
  // The fields are pointer, source, teardown and end. The teardown is the row's own, 20 + 100,
  // since no payload length is given to move it.
  EXPECT_EQ(*ordinary, (ScheduledReceiverTiming{130, 110, 120, 135}));
  auto paired = scheduled_receiver_timing(kPaired, 0);
  ASSERT_TRUE(paired);
  // In a paired row the format start at 60 takes the place of the source and the format end at 70
  // that of the teardown.
  EXPECT_EQ(*paired, (ScheduledReceiverTiming{62, 60, 70, 77}));
  auto broken = scheduled_receiver_timing({S, R}, 0);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_schedule("incomplete ordinary receive mux"));
}

}  // namespace

}  // namespace receive_window_test
