// Snapshot transfers made schedulable again: every refusal in check order,
// and what an accepted transfer becomes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zur-codegen/exchange/pending_from_problem.hpp"
#include "zur-common/debug.hpp"

namespace exchange_pending_from_problem_test {

namespace {

using namespace zur_codegen::exchange;

// 4 words from tile 1 at 0x60000 to tile 2 at 0x70000.
ExchangeScheduleTransfer good() { return {1, {0x60000}, {{2, 0x70000}}, 4, ExchangeItemWidth::Word32}; }

// Runs the conversion on a snapshot of phase 3 and folds the result into one string, "ok" or the
// error's message, so that accepted and refused cases share one comparison.
std::string outcome(std::vector<ExchangeScheduleTransfer> transfers, std::uint16_t tiles = 8) {
  const auto pending = pending_from_problem(ExchangeScheduleProblem{3, std::move(transfers)}, tiles);
  return pending ? "ok" : pending.error().message();
}

// Limits are probed from both sides where they are numeric, as with 4148 words accepted and 4149
// refused, so a bound that moves by one shows up here.
TEST(ExchangePendingFromProblem, RefusesWhatTheSchedulerCannotTake) {
  using Edit = std::function<void(ExchangeScheduleTransfer&)>;
  // Changing just the width leaves a valid transfer: 4 words make two 8-byte items, both addresses
  // are multiples of 8, and partner tile 0 exists. A refusal in a paired case therefore comes from
  // what its edit changes next.
  const auto paired = [](ExchangeScheduleTransfer& t) { t.width = ExchangeItemWidth::Paired64; };
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // Overflow refusals are spelled out in full in their cases because their message names no phase
  // or transfer.
  const std::string at = "invalid exchange-schedule snapshot: phase 3 transfer 1 has ";
  // Four words take 16 bytes, so a source at 0xFFFFFFF0 ends exactly at 2^32 and is already
  // refused. 0x60010 shares the 16 KiB element 0x60000..0x63FFF with the source, while 0x64000 is
  // the first address of the next one.
  const std::vector<Case> cases = {
      {"accepted", [](auto&) {}, "ok"},
      {"source outside", [](auto& t) { t.source = 8; }, at + "source tile 8 outside 0..8"},
      {"no words", [](auto& t) { t.words = 0; }, at + "invalid word count 0"},
      {"most words", [](auto& t) { t.words = 4148; }, "ok"},
      {"too many words", [](auto& t) { t.words = 4149; }, at + "invalid word count 4149"},
      {"odd paired payload", [&](auto& t) { paired(t); t.words = 5; }, at + "invalid 5-word paired payload"},
      {"odd ordinary payload", [](auto& t) { t.words = 5; }, "ok"},
      {"no source address", [](auto& t) { t.source_addresses.clear(); }, at + "no source addresses"},
      {"paired source on 4 bytes", [&](auto& t) { paired(t); t.source_addresses = {0x4C004}; },
       at + "unaligned source address 0x4c004"},
      {"ordinary source on 4 bytes", [](auto& t) { t.source_addresses = {0x4C004}; }, "ok"},
      {"source on 2 bytes", [](auto& t) { t.source_addresses = {0x60000, 0x60002}; },
       at + "unaligned source address 0x60002"},
      {"source past 2^32", [](auto& t) { t.source_addresses = {0xFFFFFFF0}; }, "exchange address arithmetic overflowed"},
      {"no destinations", [](auto& t) { t.destinations.clear(); }, at + "no destinations"},
      {"destination outside", [](auto& t) { t.destinations = {{9, 0x70000}}; }, at + "invalid destination tile 9"},
      {"point to point to itself", [](auto& t) { t.destinations = {{1, 0x70000}}; }, at + "invalid destination tile 1"},
      {"loopback in the source's element", [](auto& t) { t.destinations = {{2, 0x70000}, {1, 0x60010}}; },
       at + "invalid destination tile 1"},
      {"loopback 16 KiB away", [](auto& t) { t.destinations = {{2, 0x70000}, {1, 0x64000}}; }, "ok"},
      {"tile twice", [](auto& t) { t.destinations = {{2, 0x70000}, {2, 0x74000}}; }, at + "invalid destination tile 2"},
      {"paired destination on 4 bytes", [&](auto& t) { paired(t); t.destinations = {{2, 0x70004}}; },
       at + "unaligned destination address 0x70004"},
      {"destination past 2^32", [](auto& t) { t.destinations = {{2, 0xFFFFFFF8}}; },
       "exchange address arithmetic overflowed"},
      // Tile 7's partner is tile 6, inside an 8-tile program.
      {"paired inside the program", [&](auto& t) { paired(t); t.source = 7; }, "ok"},
  };
  for (const Case& c : cases) {
    // The untouched transfer goes first so that the edited one has index 1, which proves that
    // messages report the faulty transfer's position.
    ExchangeScheduleTransfer second = good();
    c.edit(second);
    EXPECT_EQ(outcome({good(), second}), c.expected) << c.name;
  }
}

TEST(ExchangePendingFromProblem, PairedPartnerMustBeATileOfTheSnapshot) {
  // With three tiles, tile 2's pair partner is tile 3: the scheduler's
  // per-tile tables would be indexed past their end.
  ExchangeScheduleTransfer t{2, {0x60000}, {{0, 0x70000}, {1, 0x70000}}, 8, ExchangeItemWidth::Paired64};
  // The upper bound in the message is exclusive. Tiles 0, 1 and 2 all fit a three-tile program, so
  // the partner is the sole reason for refusal, and a fourth tile removes it.
  EXPECT_EQ(outcome({t}, 3), "invalid exchange-schedule snapshot: phase 3 transfer 0 has paired partner 3 outside 0..3");
  EXPECT_EQ(outcome({t}, 4), "ok");
}

TEST(ExchangePendingFromProblem, AcceptedTransfersKeepTheirIndexAndOrder) {
  // An empty snapshot is accepted, not treated as an error.
  EXPECT_EQ(outcome({}), "ok");
  // The destinations run 3 then 2, so a conversion that sorted them would fail the comparison
  // below.
  ExchangeScheduleTransfer paired{5, {0x60000, 0x60040}, {{3, 0x70000}, {2, 0x70000}}, 16, ExchangeItemWidth::Paired64};
  const auto pending = pending_from_problem(ExchangeScheduleProblem{3, {good(), good(), paired}}, 8);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 3u);
  // The first two transfers are identical, so their differing source_shard values can come just
  // from their positions in the snapshot.
  EXPECT_EQ((*pending)[0].source_shard, 0u);
  EXPECT_EQ((*pending)[1].source_shard, 1u);
  EXPECT_EQ((*pending)[0].source_elements, (*pending)[1].source_elements);

  PendingTransfer expected;
  expected.destinations = {{3, 0x70000}, {2, 0x70000}};
  expected.source_addresses = {0x60000, 0x60040};
  expected.paired_partner = 4;
  expected.source_shard = 2;
  expected.words = 16;
  expected.source_tile = 5;
  expected.width = ExchangeItemWidth::Paired64;
  // This takes no arguments and works from what the object already holds, so it comes after the
  // fields above are set.
  expected.refresh_source_elements();
  EXPECT_EQ(zur_common::debug_string((*pending)[2]), zur_common::debug_string(expected));
}

}  // namespace

}  // namespace exchange_pending_from_problem_test
