/*
 * Checks the sender and receiver rows built for point-to-point, multicast and paired multicast
 * exchanges, down to exact words where the layout matters. Each shape derives its delays from the
 * latency between physical tiles, so that the receiver switches its source when the first word
 * arrives. Rows are then read back into timings, directly or through the plan's prepare step, to
 * compare both sides in cycles. Refused inputs are matched to their errors, and a last test
 * captures the debug log of successful calls.
 */
#include "zur-exchange/transfer_shapes.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "zur-common/log.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/receive_window.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"

namespace transfer_shapes_test {

namespace {

using namespace zur_exchange;
using namespace zur_exchange::encoding;

// Rows here start with the sync word and close with the return word; the zeros behind it fill the
// fixed length.
constexpr std::uint32_t S = kPhaseEntrySync;
constexpr std::uint32_t R = kReturnWord;

// Dereferences the result unchecked, so the ids must be non-empty and distinct. Logical numbers
// are positions in this list.
Topology topology_of(std::vector<std::uint16_t> ids) { return *Topology::create(std::move(ids)); }

TEST(TransferShapes, PointToPointRows) {
  const Topology z600 = Topology::z600();  // logical 0 = 0x000, logical 1 = 0x002
  auto one = z600.point_to_point(0, 1, 1);
  ASSERT_TRUE(one);
  // The sender waits 112 minus the latency: 112 + 28 = 140 cycles for this pair.
  EXPECT_EQ(one->sender, (NineWordRow{S, delay_word(140), 0x78000001, R, 0, 0, 0, 0, 0}));
  EXPECT_EQ(one->receiver.patch_index, 1u);
  EXPECT_EQ(one->receiver.words,
            (std::array<std::uint32_t, 8>{S, 0x641C0000, 0x64000640, 0x61900000, delay_word(6), R, 0, 0}));

  auto most = z600.point_to_point(0, 1, 4148);
  ASSERT_TRUE(most);
  // The second send word takes 4084 of the 4148 words, which leaves 64 for the first.
  EXPECT_EQ(most->sender[3], send_off_word(1, 4084));
  EXPECT_EQ(most->receiver.words[3], 0x67FFC640u);
  // The values fit a teardown delay of n - 52 cycles with a floor of one: 52 and 53 items share a
  // word, while 4148 items reach 4096 cycles, the most one such control can wait.
  for (std::uint32_t n : {52u, 53u}) EXPECT_EQ(z600.point_to_point(0, 1, n)->receiver.words[3], 0x64000640u) << n;

  // Latency 112: no initial delay, and a trailing delay of 112 - 3 - 106 cycles.
  const Topology far = topology_of({0x5A0, 0x000});
  auto late = far.point_to_point(0, 1, 3);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->sender, (NineWordRow{S, 0x78400000u | direction(0x5A0, 0x000), delay_word(3), R, 0, 0, 0, 0, 0}));

  // For every pair the receiver's source control takes effect at cycle 113.
  for (std::uint16_t dest : {1, 2, 700, 1471}) {
    auto plan = z600.point_to_point(0, dest, 10);
    ASSERT_TRUE(plan);
    auto sender = sender_row_timing(plan->sender, 0);
    ASSERT_TRUE(sender);
    // For destination 1 this is 140 - 28 + 1 = 113. The wait cancels the latency, so the sum is
    // the same for near and far tiles.
    EXPECT_EQ(sender->send_start + time_to_mux(0x000, *z600.physical(dest)) + 1, 113) << dest;
    // The receiver row gets its address first, here 0, and its timing is read from the finished
    // row.
    auto receiver = receive_row_timing(*finalize_point_receiver(plan->receiver, 0), 0);
    ASSERT_TRUE(receiver) << receiver.error().message();
    EXPECT_EQ(receiver->source, 113u);
  }
}

// Where several arguments are bad, the error shows the order of the checks: equal tiles are
// refused before their range is looked at, and the sender is checked before the receiver.
TEST(TransferShapes, PointToPointFailures) {
  const Topology z600 = Topology::z600();
  EXPECT_EQ(z600.point_to_point(0, 1, 0).error(), ExchangeError::count(0));
  EXPECT_EQ(z600.point_to_point(0, 1, 4149).error(), ExchangeError::count(4149));
  EXPECT_EQ(z600.point_to_point(5000, 5000, 1).error(), ExchangeError::duplicate_tile());
  EXPECT_EQ(z600.point_to_point(5000, 6000, 1).error(), ExchangeError::tile(5000));
  EXPECT_EQ(z600.point_to_point(0, 6000, 1).error(), ExchangeError::tile(6000));
  // Row 31 lies beyond the Z600 rows; its latency to 0x000 is 130.
  EXPECT_TRUE(topology_of({0x7E0, 0x000}).point_to_point(0, 1, 1).error().is_schedule("sender delay"));
}

TEST(TransferShapes, MulticastRows) {
  const Topology z600 = Topology::z600();  // logical 0, 1, 2 = 0x000, 0x002, 0x040
  const std::vector<std::uint16_t> receivers = {1, 2};
  auto plan = z600.multicast(0, receivers, 10, 0);
  ASSERT_TRUE(plan);
  // The latencies are -28 and -31, so the send waits 31 cycles and the earlier arrival falls at
  // cycle 0. The sources then take effect one cycle after arrival, at 31 - 28 + 1 = 4 and 31 - 31
  // + 1 = 1.
  EXPECT_EQ(plan->sender, (NineWordRow{S, delay_word(31), 0x79200003, R, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 2u);
  EXPECT_EQ(plan->receivers[0], (NineWordRow{S, 0x6400C000, 0x64024640, 0x61494000, delay_word(15), R, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[1], (NineWordRow{S, 0x64000000, 0x64024640, 0x61594000, delay_word(15), R, 0, 0, 0}));

  auto prepared = plan->prepare();
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The prepared form points back to the plan, so the plan must outlive it and stay in place.
  EXPECT_EQ(prepared->plan, &*plan);
  // Ten words sent from cycle 31 end at 41, and the row ends there too.
  EXPECT_EQ(prepared->sender, (SenderRowTiming{31, 41, 41}));
  ASSERT_EQ(prepared->receivers.size(), 2u);
  EXPECT_EQ(prepared->receivers[0].source, 4u);
  EXPECT_EQ(prepared->receivers[1].source, 1u);
  EXPECT_EQ(prepared->receivers[0].pointer_address, 0x50000u);

  // A single receiver takes its direction; a short payload is padded to six cycles.
  const Topology ahead = topology_of({0x01C, 0x000});  // latency 46, direction 2
  auto single = ahead.multicast(0, std::vector<std::uint16_t>{1}, 2, 0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->sender, (NineWordRow{S, 0x78200002, delay_word(4), R, 0, 0, 0, 0, 0}));
  // The source may be among several receivers.
  EXPECT_TRUE(z600.multicast(0, std::vector<std::uint16_t>{0, 1}, 10, 0));
}

TEST(TransferShapes, MulticastFailures) {
  const Topology z600 = Topology::z600();
  const Topology far = topology_of({0x5A0, 0x000});
  using R16 = std::vector<std::uint16_t>;
  struct Case {
    const char* name;
    const Topology* topology;
    std::uint16_t source;
    R16 receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  // Logical 1 has latency -28, so its start is the offset plus 28: an offset of 4096 - 28 gives
  // 4096, one too many. For the far pair the start at 4000 fits, but arrival at 4000 + 112 does
  // not. A receiver out of range counts as a bad set, whereas a source out of range is reported as
  // a tile.
  const Case cases[] = {
      {"count", &z600, 0, {1}, 0, 0, ExchangeError::count(0)},
      {"source out of range", &z600, 1472, {1}, 1, 0, ExchangeError::tile(1472)},
      {"no receivers", &z600, 0, {}, 1, 0, ExchangeError::receiver_set()},
      {"only the source", &z600, 0, {0}, 1, 0, ExchangeError::receiver_set()},
      {"repeated receiver", &z600, 0, {1, 2, 1}, 1, 0, ExchangeError::receiver_set()},
      {"receiver out of range", &z600, 0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
      {"start beyond 4095", &z600, 0, {1}, 1, 4096 - 28, ExchangeError::schedule("multicast start cycle")},
      {"start overflows", &z600, 0, {1}, 1, 0xFFFFFFFF, ExchangeError::schedule("multicast start cycle")},
      {"arrival beyond 4095", &far, 0, {1}, 1, 4000, ExchangeError::schedule("multicast receive cycle")},
  };
  for (const Case& c : cases) {
    auto plan = c.topology->multicast(c.source, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name << " got " << plan.error().message();
  }
  // The largest offset that fits, with the start exactly at 4095.
  EXPECT_TRUE(z600.multicast(0, std::vector<std::uint16_t>{1}, 1, 4095 - 28));
}

TEST(TransferShapes, PairedMulticast) {
  const Topology z600 = Topology::z600();
  // Logical 2 and 3 are the physical pair 0x040 / 0x042.
  const std::vector<std::uint16_t> pair = {2, 3};
  // A count of 2 is left out because it is refused; see the end of this test.
  for (std::uint32_t n : {1u, 3u, 100u, 4148u}) {
    auto plan = z600.paired_multicast(0, pair, n);
    ASSERT_TRUE(plan) << n << ": " << plan.error().message();
    // Paired sends add bit 4 to the direction towards the pair.
    EXPECT_EQ(plan->sender[2] & 7, direction(0x000, 0x040) | 4u) << n;
    auto prepared = plan->prepare();
    ASSERT_TRUE(prepared) << n << ": " << prepared.error().message();
    for (const ReceiveRowTiming& t : prepared->receivers) {
      EXPECT_TRUE(t.paired) << n;
      ASSERT_TRUE(t.format_start && t.format_end) << n;
      // The format window must span exactly the item count, whatever delays the row needed around
      // it.
      EXPECT_EQ(*t.format_end - *t.format_start, n) << n;
      EXPECT_TRUE(scheduled_receive_window(t, 0, n, std::nullopt)) << n;
    }
    // Exactly one tile of the pair is reached first and carries the paired source.
    EXPECT_NE(prepared->receivers[0].source.has_value(), prepared->receivers[1].source.has_value()) << n;
  }
  // With the source among the receivers every send word carries control 7.
  auto inside = z600.paired_multicast(0, std::vector<std::uint16_t>{0, 1, 2, 3}, 10);
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(inside->sender[2] & 7, 7u);

  using R16 = std::vector<std::uint16_t>;
  // A set must consist of whole pairs of known tiles. 2 and 4 are both valid but not partners, and
  // 2, 3, 4 leaves one tile over; in the last set the good pair 1470 and 1471 does not make up for
  // the two numbers beyond the list.
  const std::pair<R16, std::uint32_t> refused[] = {
      {{}, 4}, {{2, 3, 4}, 4}, {{2, 4}, 4}, {{2, 2}, 4}, {{2, 1472}, 4}, {{1471, 1470, 1472, 1473}, 4}};
  for (const auto& [receivers, n] : refused) {
    EXPECT_EQ(z600.paired_multicast(0, receivers, n).error(), ExchangeError::receiver_set()) << receivers.size();
  }
  EXPECT_EQ(z600.paired_multicast(0, pair, 4149).error(), ExchangeError::count(4149));
  EXPECT_EQ(z600.paired_multicast(1472, pair, 4).error(), ExchangeError::tile(1472));
  // The pointer two cycles after the format start meets the end of a two-item format.
  EXPECT_TRUE(z600.paired_multicast(0, pair, 2).error().is_schedule("paired receive coincident controls"));
}

TEST(TransferShapes, PairedReceiverRowFailures) {
  const Topology z600 = Topology::z600();
  // The source comes first, then the receiver, and with both out of range the source is the one
  // reported.
  EXPECT_EQ(z600.paired_receiver_row(1472, 1473, 4, 0).error(), ExchangeError::tile(1472));
  EXPECT_EQ(z600.paired_receiver_row(0, 1473, 4, 0).error(), ExchangeError::tile(1473));
  // Both tiles of pair 0x000 / 0x002 are reached before the send starts.
  EXPECT_TRUE(z600.paired_receiver_row(2, 0, 4, 1).error().is_schedule("paired source timing"));
  // A teardown more than 4096 cycles after the pointer needs a delay the row has no room for.
  const bool early = *z600.paired_receiver_is_early(0, 2);
  EXPECT_TRUE(z600.paired_receiver_row(2, early ? 0 : 1, 10000, -5000).error().is_schedule("paired receive row capacity"));
}

TEST(TransferShapes, SuccessfulShapesLogDebugEvents) {
  std::ostringstream sink;
  zur_common::log::Filter filter;
  filter.default_level = zur_common::log::Level::Debug;
  // The sink has to be in place before the calls, and the level lowered to Debug, or their events
  // would not reach it.
  zur_common::log::install({filter, zur_common::log::Format::Text}, &sink);
  const Topology z600 = Topology::z600();
  ASSERT_TRUE(z600.point_to_point(0, 1, 7));
  ASSERT_TRUE(z600.multicast(0, std::vector<std::uint16_t>{1, 2}, 10, 5));
  ASSERT_FALSE(z600.multicast(0, std::vector<std::uint16_t>{0}, 10, 5));
  const std::string text = sink.str();
  // The capturing stream ends with this test; later events go to standard output at the default level.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text});

  EXPECT_NE(text.find("DEBUG zur_exchange: assembled point-to-point exchange sender_logical=0 receiver_logical=1 count=7"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("DEBUG zur_exchange: assembled multicast exchange sender_logical=0 receiver_logical=[1, 2] "
                      "count=10 schedule_offset=5"),
            std::string::npos)
      << text;
  // Two lines for two successful calls: the refused multicast in between must not log an event.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace

}  // namespace transfer_shapes_test
