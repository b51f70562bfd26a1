// Choosing a phase's transfer widths: the ordinary list alone when nothing
// can pair, otherwise both lists scheduled and the paired one kept only when
// strictly better; a list that cannot be scheduled loses, and the events say
// what was compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/exchange/optimize_owned_pending.hpp"
#include "zur-codegen/exchange/paired_transfer_alternatives.hpp"
#include "zur-codegen/exchange/select_transfer_widths.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_select_widths_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::optimize_owned_pending;
using zur_codegen::exchange::paired_transfer_alternatives;
using zur_codegen::exchange::paired_transfer_list;
using zur_codegen::exchange::ScheduledPending;
using zur_codegen::exchange::select_transfer_widths;

// The events of the width choice alone (the repair orders log under a
// target of their own).
constexpr const char* kWidthEvents = "off,zur_codegen::exchange=debug,zur_codegen::exchange::order=off";

struct Selection {
  std::optional<std::expected<ScheduledPending, ExchangeLoweringError>> result;
  std::vector<std::string> events;
};

Selection select_widths(const std::vector<PendingTransfer>& transfers, std::uint16_t tiles, std::uint32_t stream_words,
                 std::uint16_t topology_tiles = 8) {
  Selection s;
  s.events = events_of(kWidthEvents, [&] {
    s.result = select_transfer_widths(transfers, topology_of(topology_tiles), tiles, 7, stream_words);
  });
  return s;
}

// The phase's paired transfer list, every alternative taken.
std::vector<PendingTransfer> paired_list(const std::vector<PendingTransfer>& transfers, std::uint16_t tiles) {
  const auto alternatives = paired_transfer_alternatives(transfers, topology_of(8), tiles);
  EXPECT_TRUE(alternatives);
  return paired_transfer_list(transfers, *alternatives);
}

void expect_same_schedule(const ScheduledPending& actual, const ScheduledPending& expected) {
  EXPECT_EQ(actual.transfers, expected.transfers);
  EXPECT_EQ(actual.schedule.order, expected.schedule.order);
  EXPECT_EQ(actual.schedule.placements, expected.schedule.placements);
  EXPECT_EQ(actual.schedule.horizon, expected.schedule.horizon);
  EXPECT_EQ(actual.selected_kind, expected.selected_kind);
  EXPECT_TRUE(schedule_check::check_schedule(actual.transfers, actual.schedule).empty());
}

TEST(SelectTransferWidths, WithoutAlternativesOnlyTheOrdinaryList) {
  // Point to point, an odd payload to a pair, a 4-aligned source.
  const std::vector<PendingTransfer> transfers = {transfer(0, 0x60000, {{4, 0x60000}}, 64),
                                                  transfer(1, 0x60000, {{2, 0x60000}, {3, 0x60000}}, 63),
                                                  transfer(5, 0x60004, {{6, 0x61000}, {7, 0x61000}}, 64)};
  const Selection s = select_widths(transfers, 8, 0);
  ASSERT_TRUE(*s.result) << s.result->error().message();
  EXPECT_TRUE(s.events.empty()) << s.events.front();
  const auto ordinary = optimize_owned_pending(topology_of(8), transfers, 8, 0);
  ASSERT_TRUE(ordinary);
  expect_same_schedule(**s.result, *ordinary);
}

TEST(SelectTransferWidths, PairedListOnlyWhenStrictlyShorter) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    bool use_paired;
  };
  const std::vector<Case> cases = {
      // Half the cycles on every endpoint of the only transfer.
      {"shorter", {transfer(0, 0x60000, {{3, 0x60000}, {2, 0x60100}}, 200)}, true},
      // A long transfer elsewhere sets both horizons.
      {"equal horizons",
       {transfer(4, 0x60000, {{5, 0x60000}}, 2000), transfer(0, 0x60000, {{2, 0x60000}, {3, 0x60100}}, 16)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Selection s = select_widths(c.transfers, 8, 0);
    ASSERT_TRUE(*s.result) << s.result->error().message();
    const auto ordinary = optimize_owned_pending(topology_of(8), c.transfers, 8, 0);
    const auto paired = optimize_owned_pending(topology_of(8), paired_list(c.transfers, 8), 8, 0);
    ASSERT_TRUE(ordinary && paired);
    expect_same_schedule(**s.result, c.use_paired ? *paired : *ordinary);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0], "INFO zur_codegen::exchange: compared ordinary and paired exchange schedules phase=7 "
                           "candidates=1 ordinary_horizon=" +
                               std::to_string(ordinary->schedule.horizon) +
                               " paired_horizon=" + std::to_string(paired->schedule.horizon) +
                               " use_paired=" + (c.use_paired ? "true" : "false"));
    if (c.use_paired) {
      EXPECT_LT(paired->schedule.horizon, ordinary->schedule.horizon);
    } else {
      EXPECT_EQ(paired->schedule.horizon, ordinary->schedule.horizon);
    }
  }
}

// A list that cannot be scheduled loses, and when both cannot, the ordinary
// list's error is returned; only the losing paired list is logged then.
TEST(SelectTransferWidths, UnschedulableListsLose) {
  // The sender and its partner also receive: only the paired row does not
  // encode.
  const std::vector<PendingTransfer> paired_fails = {transfer(2, 0x64308, {{2, 0x804A0}, {3, 0x88480}}, 58)};
  // Only the ordinary rows do not encode.
  const std::vector<PendingTransfer> ordinary_fails = {transfer(0, 0x643E0, {{7, 0x641E8}, {6, 0x88298}}, 22),
                                                       transfer(5, 0x64418, {{2, 0x64110}, {3, 0x64158}}, 80),
                                                       transfer(3, 0x60058, {{2, 0x7C0F0}, {3, 0x88338}}, 28)};
  // Receivers beyond the program's six tiles, though inside the topology.
  const std::vector<PendingTransfer> both_fail = {transfer(0, 0x60000, {{6, 0x60000}, {7, 0x60000}}, 16)};

  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::uint16_t tiles;
    // The list whose schedule is returned; none when the call fails.
    std::optional<bool> paired_kept;
    // The list whose failure is logged.
    bool paired_logged;
  };
  const std::vector<Case> cases = {
      {"paired fails", paired_fails, 8, false, true},
      {"ordinary fails", ordinary_fails, 8, true, false},
      {"both fail", both_fail, 6, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Topology topology = topology_of(8);
    const auto ordinary = optimize_owned_pending(topology, c.transfers, c.tiles, 0);
    const auto paired = optimize_owned_pending(topology, paired_list(c.transfers, c.tiles), c.tiles, 0);
    ASSERT_NE(ordinary.has_value(), c.paired_kept.value_or(true));
    ASSERT_NE(paired.has_value(), c.paired_logged);
    const Selection s = select_widths(c.transfers, c.tiles, 0);
    const std::string logged = c.paired_logged ? "paired exchange candidate is not encodable phase=7 error=\"" +
                                                     paired.error().message() + "\""
                                               : "ordinary exchange candidate is not encodable phase=7 error=\"" +
                                                     ordinary.error().message() + "\"";
    EXPECT_EQ(s.events, std::vector<std::string>{"DEBUG zur_codegen::exchange: " + logged});
    if (!c.paired_kept) {
      ASSERT_FALSE(*s.result);
      EXPECT_EQ(s.result->error(), ordinary.error());
      continue;
    }
    ASSERT_TRUE(*s.result) << s.result->error().message();
    expect_same_schedule(**s.result, *c.paired_kept ? *paired : *ordinary);
  }
}

// A receiver the topology lacks fails the whole phase before anything is
// scheduled.
// Past 1,000 transfers the paired list is optimised beside the ordinary
// one; the choice and its event are those of optimising them one after the
// other.
TEST(SelectTransferWidths, LargePhaseChoosesAsOneAfterTheOther) {
  std::vector<PendingTransfer> transfers;
  const std::uint16_t senders[] = {0, 1, 4, 5, 6, 7};
  for (std::uint32_t i = 0; i < 1050; ++i) {
    const std::uint16_t source = senders[i % 6];
    const std::uint32_t at = 0x40000 + 64 * (i / 6);
    // Every third transfer is 4-aligned at its source and has no paired form.
    const std::uint32_t from = i % 3 == 0 ? 0x60004 + 64 * (i / 6) : 0x60000 + 64 * (i / 6);
    transfers.push_back(transfer(source, from, {{2, at + 0x8000 * (source % 2)}, {3, at + 0x8000 * (source % 2)}}, 8));
  }
  const Selection s = select_widths(transfers, 8, 0);
  ASSERT_TRUE(*s.result) << s.result->error().message();
  const auto ordinary = optimize_owned_pending(topology_of(8), transfers, 8, 0);
  const auto paired = optimize_owned_pending(topology_of(8), paired_list(transfers, 8), 8, 0);
  ASSERT_TRUE(ordinary && paired);
  const bool use_paired = paired->schedule.horizon < ordinary->schedule.horizon;
  expect_same_schedule(**s.result, use_paired ? *paired : *ordinary);
  const std::string compared = "INFO zur_codegen::exchange: compared ordinary and paired exchange schedules phase=7 "
                               "candidates=700 ordinary_horizon=" +
                               std::to_string(ordinary->schedule.horizon) +
                               " paired_horizon=" + std::to_string(paired->schedule.horizon) +
                               " use_paired=" + (use_paired ? "true" : "false");
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), compared), 1) << ::testing::PrintToString(s.events);
}

TEST(SelectTransferWidths, TileOutsideTheTopologyFails) {
  const Selection s = select_widths({transfer(0, 0x60000, {{2, 0x60000}, {9, 0x60000}}, 16)}, 8, 0);
  ASSERT_FALSE(*s.result);
  EXPECT_EQ(s.result->error(), ExchangeLoweringError::exchange(zur_exchange::ExchangeError::tile(9)));
  EXPECT_TRUE(s.events.empty());
}

// With compact streams the rows decide first: (longest row, total row
// words, horizon), the paired list only when strictly smaller.
TEST(SelectTransferWidths, StreamsCompareRowsBeforeHorizons) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::size_t candidates;
    bool use_paired;
  };
  const std::vector<Case> cases = {
      {"shorter paired horizon, longer paired rows", {transfer(7, 0x70000, {{2, 0x60000}, {3, 0x60000}}, 66)}, 1,
       false},
      {"shorter paired rows, longer paired horizon",
       {transfer(7, 0x70000, {{1, 0x60000}}, 78), transfer(6, 0x70400, {{0, 0x60400}, {1, 0x60400}}, 32),
        transfer(4, 0x70800, {{0, 0x60800}, {1, 0x60800}}, 52), transfer(5, 0x70C00, {{2, 0x60C00}, {3, 0x60C00}}, 66)},
       3, true},
  };
  const auto rows = [](const ScheduledPending& s) {
    const auto programs = s.schedule.builder.finish();
    EXPECT_TRUE(programs);
    std::pair<std::size_t, std::size_t> longest_and_total{0, 0};
    for (const auto& row : programs->programs) {
      longest_and_total.first = std::max(longest_and_total.first, row ? row->size() : 0);
      longest_and_total.second += row ? row->size() : 0;
    }
    return longest_and_total;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Selection s = select_widths(c.transfers, 8, 16);
    ASSERT_TRUE(*s.result) << s.result->error().message();
    const auto ordinary = optimize_owned_pending(topology_of(8), c.transfers, 8, 16);
    const auto paired = optimize_owned_pending(topology_of(8), paired_list(c.transfers, 8), 8, 16);
    ASSERT_TRUE(ordinary && paired);
    // The rows and the horizons disagree.
    ASSERT_EQ(rows(*paired) < rows(*ordinary), c.use_paired);
    ASSERT_EQ(paired->schedule.horizon < ordinary->schedule.horizon, !c.use_paired);
    expect_same_schedule(**s.result, c.use_paired ? *paired : *ordinary);
    EXPECT_EQ((*s.result)->selected_kind, "balanced-compact-streams");
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0], "INFO zur_codegen::exchange: compared ordinary and paired exchange schedules phase=7 "
                           "candidates=" + std::to_string(c.candidates) +
                               " ordinary_horizon=" + std::to_string(ordinary->schedule.horizon) +
                               " paired_horizon=" + std::to_string(paired->schedule.horizon) +
                               " use_paired=" + (c.use_paired ? "true" : "false"));
  }
}

}  // namespace

}  // namespace exchange_select_widths_test
