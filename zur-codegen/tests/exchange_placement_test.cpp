/*
 * Places small hand-written transfers one at a time and compares the resulting times, rows, errors
 * and bookkeeping with values worked out by hand or asked of a separate builder. A ManualSchedule
 * carries the state between placements: each place call reads what earlier calls left about busy
 * tiles and memory, so the order of calls is part of each scenario. Other tests call the encoding,
 * address patching, memory history and validation budget directly. The last test edits a tile's
 * activity list after placing and before finish_horizon, which puts the lists in their final
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/hazards/memory_history.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/memory_safe_transfer_offset.hpp"
#include "zur-codegen/exchange/transfer_encoding.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-exchange/row_patching.hpp"

namespace exchange_placement_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::encode_transfer;
using zur_codegen::exchange::ExchangeActivity;
using zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::ExchangeMemoryElement;
using zur_codegen::exchange::patch_receive_address;
using zur_codegen::exchange::schedule_validation_budget;
using zur_codegen::exchange::hazards::MemoryHistory;
using zur_exchange::ExchangeError;
using zur_exchange::NineWordRow;

// Takes the first activity on the tile that matches both transfer and kind, since one tile can
// hold several activities. The transfer must already be placed with that kind on that tile. The
// result refers into the schedule's own list, so take it after the last placement that may grow
// the list.
const ExchangeActivity& activity_of(const ManualSchedule& m, std::uint16_t tile, std::size_t transfer,
                                    ExchangeActivityKind kind) {
  const auto& list = m.schedule.activities[tile];
  const auto it = std::find_if(list.begin(), list.end(), [&](const ExchangeActivity& a) {
    return a.transfer == transfer && a.kind == kind;
  });
  EXPECT_NE(it, list.end());
  return *it;
}

// Placement reports lowering errors, so an expected exchange error has to be wrapped the same way
// before the two can be compared.
ExchangeLoweringError exchange_error(ExchangeError e) { return ExchangeLoweringError::exchange(e); }

// The critical endpoint is the one free last, the smaller tile on ties, or
// the source when `not_before` is later; the predecessor is the transfer
// that last used it in the same direction.
TEST(TransferPlacement, CriticalEndpointAndPredecessor) {
  // The 400-word transfer 0 keeps tiles 0 and 1 busy long after the 8-word ones are over.
  // Transfers 2 and 3 then each join one of those tiles to a tile that is free sooner, once on the
  // sending and once on the receiving side.
  ManualSchedule m(8, {transfer(0, 0x60000, {{1, 0x60000}}, 400),   // 0
                       transfer(2, 0x60000, {{3, 0x60000}}, 8),     // 1
                       transfer(0, 0x68000, {{3, 0x68000}}, 8),     // 2
                       transfer(4, 0x60000, {{1, 0x68000}}, 8),     // 3
                       transfer(7, 0x60000, {{6, 0x60000}}, 8),     // 4
                       transfer(4, 0x6C000, {{5, 0x60000}}, 8)});   // 5
  ASSERT_TRUE(m.place(0));
  // Tiles 0 and 1 are both idle here, so the tie goes to tile 0 and there is no earlier transfer
  // to name.
  EXPECT_EQ(m.schedule.placements[0]->predecessor, std::nullopt);
  EXPECT_EQ(m.schedule.placements[0]->critical_tile, 0);
  // Gives tile 3 a short receive, so that transfer 2 has an earlier use on both of its endpoints
  // and must choose between them.
  ASSERT_TRUE(m.place(1));
  ASSERT_TRUE(m.place(2));
  EXPECT_EQ(m.schedule.placements[2]->critical_tile, 0);  // busy sending 0 longer than tile 3 receives 1
  EXPECT_EQ(m.schedule.placements[2]->predecessor, 0u);
  ASSERT_TRUE(m.place(3));
  EXPECT_EQ(m.schedule.placements[3]->critical_tile, 1);  // still receiving 0
  EXPECT_EQ(m.schedule.placements[3]->predecessor, 0u);
  ASSERT_TRUE(m.place(4));
  EXPECT_EQ(m.schedule.placements[4]->critical_tile, 6);  // both idle: the smaller tile
  EXPECT_EQ(m.schedule.placements[4]->predecessor, std::nullopt);
  // 50,000 lies beyond the earlier uses of tiles 4 and 5, so the source becomes critical because
  // of the limit. Its predecessor is still transfer 3, the last one tile 4 sent.
  ASSERT_TRUE(m.place(5, 50'000));
  EXPECT_EQ(m.schedule.placements[5]->critical_tile, 4);
  EXPECT_EQ(m.schedule.placements[5]->predecessor, 3u);
  EXPECT_GE(m.schedule.placements[5]->start, 50'000u);
  EXPECT_EQ(m.schedule.order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// The first transfer lands at the builder's own earliest offset, and the
// bookkeeping follows the builder's timing.
TEST(TransferPlacement, FirstTransferAtEarliestOffset) {
  // Six words in pairs make three items, and source tile 0 brings in its partner, tile 1, as
  // companion. The second destination has its own address, so mixing up the receivers' entries
  // would show.
  ManualSchedule m(8, {paired(topology_of(8), transfer(0, 0x60000, {{4, 0x60000}, {5, 0x60008}}, 6))});
  auto encoded = encode_transfer(m.topology, m.transfers[0], m.lists.bases, m.lists.counts);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->items, 3u);
  EXPECT_EQ(encoded->companions, (std::vector<std::uint16_t>{1}));
  // An empty builder, separate from the one in the schedule, supplies the expected times. Asking
  // the schedule's own builder after placement would see the transfer already in it.
  zur_exchange::PhaseProgramBuilder fresh(8);
  const auto offset = fresh.earliest_transfer_offset_deferred(0, encoded->companions, encoded->receivers,
                                                              encoded->prepared, 3, 0);
  ASSERT_TRUE(offset);
  const auto timing = fresh.transfer_timing_at(0, encoded->receivers, encoded->prepared, *offset, 3);
  ASSERT_TRUE(timing);

  const auto end = m.place(0);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, timing->horizon);
  EXPECT_EQ(m.schedule.placements[0]->start, timing->sender_start);
  const ExchangeActivity& send = activity_of(m, 0, 0, ExchangeActivityKind::Send);
  EXPECT_EQ(send.start, timing->sender_start);
  // An activity's ready and end are separate times. Ready is the value that endpoint_ready keeps
  // for the tile, here the end of the sender's row, while end is when the send itself is over.
  EXPECT_EQ(send.ready, timing->sender_row_end);
  EXPECT_EQ(send.end, timing->sender_end);
  EXPECT_EQ(send.destinations, 2);
  EXPECT_TRUE(send.paired);
  // The partner sends no row of its own but is held until the send is over, so its ready and end
  // are the same. It is recorded with the source's address.
  const ExchangeActivity& partner = activity_of(m, 1, 0, ExchangeActivityKind::PartnerBusy);
  EXPECT_EQ(partner.ready, timing->sender_end);
  EXPECT_EQ(partner.end, timing->sender_end);
  EXPECT_EQ(partner.address, 0x60000u);
  // Tile 5 is the second destination, hence index 1 in the timing's receiver lists. The activity
  // spans the time its pointer is in use, and the tile becomes ready at the receiver's own end.
  const ExchangeActivity& second = activity_of(m, 5, 0, ExchangeActivityKind::Receive);
  EXPECT_EQ(second.start, timing->receiver_pointers[1]);
  EXPECT_EQ(second.end, timing->receiver_pointer_ends[1]);
  EXPECT_EQ(second.ready, timing->receiver_ends[1]);
  EXPECT_EQ(second.address, 0x60008u);
  EXPECT_EQ(m.schedule.endpoint_ready[0].send_ready, timing->sender_row_end);
  EXPECT_EQ(m.schedule.endpoint_ready[1].send_ready, timing->sender_end);
  EXPECT_EQ(m.schedule.endpoint_ready[5].receive_ready, timing->receiver_ends[1]);
  // The partner counts as having sent, so a later send from tile 1 finds transfer 0 as its
  // predecessor.
  EXPECT_EQ(m.last[1].last_send, 0u);
  EXPECT_EQ(m.last[4].last_receive, 0u);
}

// The point-to-point form needs one unpaired destination whose tile receives nothing else and
// whose address equals that tile's base. Each later case breaks one of these conditions; the rest
// must fall back to multicast.
TEST(TransferPlacement, PointToPointOnlyForTheSoleReceiveAtItsBase) {
  const Topology topology = topology_of(8);
  // Only tile 1's base matters to the comparison: 0x60000 matches the first case and differs from
  // the 0x60010 of the third.
  const std::vector<std::uint32_t> bases = {0, 0x60000, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    PendingTransfer transfer;
    std::uint64_t receive_count;
    bool point_to_point;
  };
  const Case cases[] = {
      {"sole receive at the base", transfer(2, 0x60000, {{1, 0x60000}}, 16), 1, true},
      {"tile receives another transfer", transfer(2, 0x60000, {{1, 0x60000}}, 16), 2, false},
      {"address differs from the base", transfer(2, 0x60000, {{1, 0x60010}}, 16), 1, false},
      {"paired", paired(topology, transfer(2, 0x60000, {{0, 0x60000}, {1, 0x60000}}, 16)), 1, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> counts(8, 1);
    counts[1] = c.receive_count;
    auto encoded = encode_transfer(topology, c.transfer, bases, counts);
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().message();
    EXPECT_EQ(encoded->point_to_point, c.point_to_point) << c.name;
    // The paired case has two destinations, so the single-receiver rows built below do not apply
    // to it.
    if (c.transfer.destinations.size() != 1) continue;
    if (c.point_to_point) {
      const auto p2p = topology.point_to_point(2, 1, 16);
      // The expected point-to-point row is completed with the sender's physical tile, not the
      // receiver's.
      EXPECT_EQ(encoded->plan->receivers[0], *zur_exchange::finalize_point_receiver(p2p->receiver, *topology.physical(2)))
          << c.name;
    } else {
      // The multicast row is built without the transfer's address, which has to be patched in
      // before it can equal the encoded one.
      std::vector<std::uint16_t> one = {1};
      auto multicast = topology.multicast(2, one, 16, 0);
      ASSERT_TRUE(patch_receive_address(multicast->receivers[0], c.transfer.destinations[0].address));
      EXPECT_EQ(encoded->plan->receivers[0], multicast->receivers[0]) << c.name;
    }
  }
}

TEST(TransferPlacement, PayloadChecks) {
  const Topology topology = topology_of(8);
  const auto loopback = ExchangeLoweringError::invariant(
      "multicast loopback requires separate source and destination memory elements");
  // The source address stays in place, so this shows that the check reads the element list and not
  // the addresses.
  PendingTransfer empty_elements = transfer(0, 0x60000, {{1, 0x60000}}, 4);
  empty_elements.source_elements.clear();
  PendingTransfer no_words = transfer(0, 0x60000, {{1, 0x60000}}, 4);
  no_words.words = 0;
  struct Case {
    const char* name;
    PendingTransfer transfer;
    std::optional<ExchangeLoweringError> error;
  };
  // 0x63FF0 plus 16 bytes ends exactly at 0x64000, so that receive lies wholly in the source's
  // element although it is far from 0x60000. A lone destination on the source tile is refused even
  // in another element. The highest accepted receive address is 0xFFFFC, the last word below
  // 0x100000.
  const Case cases[] = {
      {"no source elements", empty_elements, ExchangeLoweringError::unaligned_payload()},
      {"no words", no_words, ExchangeLoweringError::unaligned_payload()},
      {"single destination on the source tile, other element",
       transfer(0, 0x60000, {{0, 0x70000}}, 4), loopback},
      {"several destinations, one on the source tile in another element",
       transfer(0, 0x60000, {{0, 0x70000}, {1, 0x60000}}, 4), std::nullopt},
      {"several destinations, one on the source tile sharing an element",
       transfer(0, 0x60000, {{1, 0x60000}, {0, 0x63FF0}}, 4), loopback},
      {"paired, odd words", paired(topology, transfer(0, 0x60000, {{4, 0x60000}, {5, 0x60000}}, 7)),
       ExchangeLoweringError::unaligned_payload()},
      {"receive address at the top", transfer(0, 0x60000, {{1, 0xFFFFC}, {2, 0x60000}}, 1), std::nullopt},
      {"receive address past the top", transfer(0, 0x60000, {{1, 0x60000}, {2, 0x100000}}, 1),
       exchange_error(ExchangeError::address(0x100000))},
      {"misaligned receive address", transfer(0, 0x60000, {{1, 0x60002}, {2, 0x60000}}, 1),
       exchange_error(ExchangeError::address(0x60002))},
      {"misaligned source address", transfer(0, 0x60002, {{1, 0x60000}}, 1),
       exchange_error(ExchangeError::address(0x60002))},
  };
  for (const Case& c : cases) {
    // A new schedule for each case keeps a failed placement from influencing the next one.
    ManualSchedule m(8, {c.transfer});
    const auto end = m.place(0);
    if (!c.error) {
      EXPECT_TRUE(end) << c.name << ": " << end.error().message();
      continue;
    }
    ASSERT_FALSE(end) << c.name;
    EXPECT_EQ(end.error(), *c.error) << c.name << ": " << end.error().message();
  }
}

TEST(TransferPlacement, ReceiveAddressPatchForms) {
  constexpr std::uint32_t kAddress = 0x8A3C4;
  // The row holds a word address: 0x8A3C4 / 4 = 0x228F1, which needs 18 bits. The top address
  // 0xFFFFC gives 0x3FFFF, the largest value that fits in them.
  constexpr std::uint32_t kField = kAddress / 4;
  struct Case {
    const char* name;
    NineWordRow row;
    std::optional<NineWordRow> patched;  // none: the error below
    std::optional<ExchangeError> error;
  };
  // Patching replaces the low 18 bits and keeps those above: 0x63FBFFFF becomes 0x63FA28F1, and
  // 0x12345678 becomes 0x123628F1. The scan stops at the first address field. In the skipped
  // two-word case the second word, 0x60000000, looks like a one-word pointer control, so stepping
  // by single words would patch the wrong place.
  const Case cases[] = {
      {"one-word pointer control after another control",
       {0x43000000, 0x60040007, 0x60000000, 0x40A00000, 0x43A00000, 0, 0, 0, 0},
       NineWordRow{0x43000000, 0x60040007, 0x60000000 | kField, 0x40A00000, 0x43A00000, 0, 0, 0, 0},
       std::nullopt},
      {"one-word control keeps its high fields",
       {0x43000000, 0x63FBFFFF, 0, 0, 0, 0, 0, 0, 0},
       NineWordRow{0x43000000, 0x63F80000 | kField, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt},
      {"two-word instruction",
       {0x43000000, 0xF1000000, 0x000C0040, 0x60000000, 0, 0, 0, 0, 0},
       NineWordRow{0x43000000, 0xF1000000, 0x000C0000 | kField, 0x60000000, 0, 0, 0, 0, 0},
       std::nullopt},
      {"a two-word instruction without address is skipped whole",
       {0x43000000, 0xF9000000, 0x60000000, 0xF1000000, 0x12345678, 0, 0, 0, 0},
       NineWordRow{0x43000000, 0xF9000000, 0x60000000, 0xF1000000, 0x12340000 | kField, 0, 0, 0, 0},
       std::nullopt},
      {"two-word instruction cut off at the ninth word",
       {0x43000000, 0, 0, 0, 0, 0, 0, 0, 0xF1000000},
       std::nullopt,
       ExchangeError::schedule("truncated SENDPICP payload")},
      {"no receive field",
       {0x43000000, 0x40A00000, 0x43A00000, 0, 0, 0, 0, 0, 0},
       std::nullopt,
       ExchangeError::address(kAddress)},
  };
  for (const Case& c : cases) {
    // Patching changes the row in place, so each case works on a copy.
    NineWordRow row = c.row;
    const auto ok = patch_receive_address(row, kAddress);
    if (c.patched) {
      ASSERT_TRUE(ok) << c.name << ": " << ok.error().message();
      EXPECT_EQ(row, *c.patched) << c.name;
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error(), *c.error) << c.name;
    }
  }
  NineWordRow row{};
  // The first address is aligned but one word too high, and the second is in range but not a
  // multiple of 4, so each bound is tested by itself.
  EXPECT_EQ(patch_receive_address(row, 0x100000).error(), ExchangeError::address(0x100000));
  EXPECT_EQ(patch_receive_address(row, 0xFFFFE).error(), ExchangeError::address(0xFFFFE));
}

// A send is held back past a receive into the same 16 KiB element of its
// tile, and a receive past a send reading its element, to the end of the
// other access; in other elements the same two accesses overlap.
TEST(TransferPlacement, HazardDelays) {
  // Tile 1 is the one tile the two transfers share, and it sends in one and receives in the other.
  // The flag tells which way round, so that the checks pick the right kinds of activity.
  struct Case {
    const char* name;
    PendingTransfer first;
    PendingTransfer second;
    bool second_sends_on_tile_1;
    bool moved;
  };
  // 600 words are 2400 bytes, so the accesses at 0x60000 and 0x63000 touch no common byte and
  // still conflict: what counts is the 16 KiB element up to 0x63FFF. Moving one of them to 0x64000
  // removes the conflict.
  const Case cases[] = {
      {"send after a receive into its element", transfer(2, 0x60000, {{1, 0x60000}}, 600),
       transfer(1, 0x63000, {{3, 0x60000}}, 600), true, true},
      {"send from another element", transfer(2, 0x60000, {{1, 0x60000}}, 600),
       transfer(1, 0x64000, {{3, 0x60000}}, 600), true, false},
      {"receive after a send from its element", transfer(1, 0x60000, {{2, 0x60000}}, 600),
       transfer(3, 0x60000, {{1, 0x63000}}, 600), false, true},
      {"receive into another element", transfer(1, 0x60000, {{2, 0x60000}}, 600),
       transfer(3, 0x60000, {{1, 0x64000}}, 600), false, false},
  };
  for (const Case& c : cases) {
    ManualSchedule m(4, {c.first, c.second});
    ASSERT_TRUE(m.place(0)) << c.name;
    const auto end = m.place(1);
    ASSERT_TRUE(end) << c.name << ": " << end.error().message();
    const ExchangeActivity& busy =
        activity_of(m, 1, 0, c.second_sends_on_tile_1 ? ExchangeActivityKind::Receive : ExchangeActivityKind::Send);
    const ExchangeActivity& access =
        activity_of(m, 1, 1, c.second_sends_on_tile_1 ? ExchangeActivityKind::Send : ExchangeActivityKind::Receive);
    // Starting in the very cycle where the other access ends is allowed. In the other branch a
    // real overlap is required, which proves that the delay comes from the memory element and not
    // from sharing the tile.
    if (c.moved) {
      EXPECT_GE(access.start, busy.end) << c.name;
    } else {
      EXPECT_TRUE(access.start < busy.end && busy.start < access.end) << c.name;
    }
  }
}

// Intervals include their start and exclude their end. Each kept interval also stores the largest
// end seen up to it in start order, so a query can find a long interval hidden behind a later,
// shorter one.
TEST(MemoryHistory, ConflictsByOverlapOnly) {
  const ExchangeMemoryElement a{false, 24};
  const ExchangeMemoryElement b{true, 0};
  MemoryHistory history;
  const std::vector<ExchangeMemoryElement> just_a = {a};
  const std::vector<ExchangeMemoryElement> just_b = {b};
  const std::vector<ExchangeMemoryElement> both = {a, b};
  history.record(just_a, 100, 200);
  // Starts later but ends earlier than 100..200, so its stored maximum stays 200. The query
  // 170..180 misses this interval and must still return 200.
  history.record(just_a, 150, 160);
  history.record(just_b, 40, 60);
  history.record(just_a, 10, 20);  // out of order: the maxima after it are recomputed
  // An element that sorts before those already kept.
  const ExchangeMemoryElement c{false, 2};
  history.record(std::vector<ExchangeMemoryElement>{c}, 500, 510);
  struct Case {
    const char* name;
    std::vector<ExchangeMemoryElement> elements;
    std::uint32_t start;
    std::uint32_t end;
    std::optional<std::uint32_t> conflict;
  };
  // The query 15..16 returns 20 and not 200, because intervals that start after the query do not
  // count. For both elements over 50..120, a gives 200 and b gives 60, and the larger wins. The
  // unknown elements 1 and 3 would sort before and just after c, so the lookup must not settle for
  // a neighbour.
  const Case cases[] = {
      {"touching the end", just_a, 200, 300, std::nullopt},
      {"touching the start", just_a, 20, 100, std::nullopt},
      {"inside a long interval past a short one", just_a, 170, 180, 200},
      {"an early interval", just_a, 15, 16, 20},
      {"another element", just_b, 100, 300, std::nullopt},
      {"the largest over elements", both, 50, 120, 200},
      {"no elements", {}, 0, 1000, std::nullopt},
      {"an unknown element", {ExchangeMemoryElement{false, 1}}, 0, 1000, std::nullopt},
      {"an unknown element between known ones", {ExchangeMemoryElement{false, 3}}, 0, 1000, std::nullopt},
      {"the element added last", {c}, 505, 506, 510},
      {"the element added last, elsewhere in time", {c}, 100, 200, std::nullopt},
      {"ending where the last interval starts", {c}, 490, 500, std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(history.conflict_end(k.elements, k.start, k.end), k.conflict) << k.name;
  // Kept in element order, whatever order they came in.
  ASSERT_EQ(history.elements.size(), 3u);
  // Elements with false come before those with true, and within that the smaller number comes
  // first. So c with 2 precedes a with 24, and b is last despite its 0.
  EXPECT_EQ(history.elements[0].first, c);
  EXPECT_EQ(history.elements[1].first, a);
  EXPECT_EQ(history.elements[2].first, b);
  const auto& list = history.elements[1].second;
  EXPECT_EQ(list.front().start, 10u);
  // The last interval by start is 150..160, so 200 here is the maximum carried over from 100..200.
  EXPECT_EQ(list.back().max_end, 200u);
}

TEST(MaterializedSchedule, ValidationBudget) {
  // 0x20000000 is the floor of the budget: no transfers and a single small one both get it.
  EXPECT_EQ(schedule_validation_budget(4, {}), 0x20000000u);
  const std::vector<PendingTransfer> few = {transfer(0, 0x60000, {{1, 0x60000}, {2, 0x60000}}, 4)};
  EXPECT_EQ(schedule_validation_budget(4, few), 0x20000000u);
  const std::vector<PendingTransfer> many(10'000, transfer(0, 0x60000, {{1, 0x60000}}, 4));
  // Tile 0 sends 10,000: 10,000 × 10,001; tile 1 receives 10,000: 10,000 × 30,001.
  const std::uint64_t expected = 4 * (10'000ull * 10'001 + 10'000ull * 30'001);
  // The sum is 4 × (100,010,000 + 300,010,000) = 1,600,080,000, well above the floor of
  // 536,870,912, so this case tests the formula itself.
  EXPECT_EQ(schedule_validation_budget(2, many), expected);
  const MaterializedSchedule schedule(2, many);
  // The constructor hands the budget to its builder, with no separate call needed.
  EXPECT_EQ(schedule.builder.validation_budget(), expected);
  EXPECT_EQ(MaterializedSchedule(2, few).builder.validation_budget(), 0x20000000u);
}

TEST(MaterializedSchedule, FinishKeepsPlacementOrderAmongEqualStarts) {
  ManualSchedule m(4, {transfer(0, 0x60000, {{1, 0x60000}}, 8), transfer(2, 0x60000, {{3, 0x60000}}, 8)});
  ASSERT_TRUE(m.place(0));
  ASSERT_TRUE(m.place(1));
  // Tile 3 already holds the receive of transfer 1, which serves as the real entry among the
  // made-up ones.
  auto& list = m.schedule.activities[3];
  ExchangeActivity a{};
  a.start = 7;
  // The two equal starts carry transfers 9 and then 4, in falling order, so a sort that broke ties
  // by transfer number would swap them.
  a.transfer = 9;
  ExchangeActivity b = a;
  b.transfer = 4;
  ExchangeActivity early = a;
  early.start = 0;
  early.transfer = 5;
  // The list now reads 9, 4, 5, 1 by transfer, with the earliest start in third place. Finishing
  // must move 5 to the front and leave 9 before 4.
  list.insert(list.begin(), {a, b, early});
  m.schedule.finish_horizon();
  EXPECT_EQ(m.schedule.horizon, m.schedule.builder.event_cycles());
  EXPECT_GT(m.schedule.horizon, 0u);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].transfer, 5u);
  EXPECT_EQ(list[1].transfer, 9u);
  EXPECT_EQ(list[2].transfer, 4u);
  EXPECT_EQ(list[3].transfer, 1u);
}

}  // namespace

}  // namespace exchange_placement_test
