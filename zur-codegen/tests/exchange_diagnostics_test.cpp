/*
 * Checks the figures logged for a scheduled exchange phase and the per-tile report that relates a
 * tile's exchange row to the memory its transfers use. For the first part, chunks are recorded by
 * hand or from a greedy schedule, emitted as one log event, and split back into named text fields
 * for comparison. Recording order matters there, since it decides ties and the indices shown. For
 * the second part, a greedy schedule is turned into a lowered phase with one row and one activity
 * list per tile, and single tiles of it are diagnosed at chosen row addresses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zur-codegen/exchange/diagnostic/exchange_tile_diagnostic.hpp"
#include "zur-codegen/exchange/diagnostic/phase_diagnostics.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_diagnostics_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::EndpointReady;
using zur_codegen::exchange::ExchangeActivity;
using zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::inactive_exchange_program;
using zur_codegen::exchange::materialize_greedy_schedule_with_priority;
using zur_codegen::exchange::PhysicalExchangePhase;
using zur_codegen::exchange::SchedulingProblem;
using zur_codegen::exchange::word_range_elements;
using zur_codegen::exchange::diagnostic::diagnose_exchange_tile;
using zur_codegen::exchange::diagnostic::PhaseDiagnostics;
using zur_codegen::exchange::diagnostic::TilePressure;
using zur_codegen::low::graph::WorkProvenance;
using zur_codegen::low::graph::WorkReason;
using zur_exchange::PhaseProgramBuilder;

// The order is part of the check: the parser below expects each name directly after the previous
// value. A field added to the event has to be added here at the same position.
const char* const kFieldNames[] = {"phase",
                                   "provenance",
                                   "scheduled_chunks",
                                   "multicast_chunks",
                                   "maximum_fanout",
                                   "maximum_endpoint_roles",
                                   "source_words",
                                   "destination_words",
                                   "role_word_lower_bound_cycles",
                                   "scheduled_horizon_cycles",
                                   "scheduler_excess_cycles",
                                   "maximum_scheduled_wait_cycles",
                                   "mean_final_padding_cycles",
                                   "maximum_final_padding_cycles",
                                   "critical_chain_length",
                                   "critical_chain_tail",
                                   "busiest_tiles"};

// The expected provenance text in EventHasEveryFieldInOrder is the printed form of this value, so
// the two must change together.
const WorkProvenance kProvenance{zur_codegen::graph::OperationId{3}, std::nullopt, WorkReason::OperatorInputs};

// The fields of the one diagnostics event that `emit` logs, by name; the
// names must come in the event's fixed order, and nothing else may be logged.
std::map<std::string, std::string> emitted_diagnostics(PhaseDiagnostics diagnostics, std::uint32_t horizon,
                                           const std::vector<EndpointReady>& ready,
                                           const PhaseProgramBuilder& builder) {
  // The diagnostics are taken by value and moved into emit, so a caller that still needs its own
  // object passes it as a copy.
  const auto events = events_of("info", [&] {
    std::move(diagnostics).emit(7, kProvenance, horizon, ready, builder);
  });
  EXPECT_EQ(events.size(), 1u);
  // The count check above does not stop the function, so this keeps events[0] from being read when
  // nothing was logged. The caller then gets an empty map, and its lookups with at() throw, which
  // fails the test.
  if (events.size() != 1) return {};
  const std::string& line = events[0];
  const std::string head = "INFO zur_codegen::exchange::diagnostic: exchange scheduler diagnostics";
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  std::map<std::string, std::string> fields;
  std::size_t at = head.size();
  for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
    const std::string key = std::string(" ") + kFieldNames[i] + "=";
    EXPECT_EQ(line.compare(at, key.size(), key), 0) << "field " << kFieldNames[i] << " in " << line;
    const std::size_t value = at + key.size();
    // Values such as the provenance contain spaces, so a value cannot end at the next blank. It
    // runs up to the next field's name, or to the end of the line for the last field.
    const std::size_t next =
        i + 1 < std::size(kFieldNames) ? line.find(std::string(" ") + kFieldNames[i + 1] + "=", value) : line.size();
    fields[kFieldNames[i]] = line.substr(value, next - value);
    at = next;
  }
  return fields;
}

// One default entry per tile, for tests whose checked fields do not depend on when a tile becomes
// free.
std::vector<EndpointReady> idle_endpoints(std::uint16_t tiles) { return std::vector<EndpointReady>(tiles); }

// A greedy schedule of `transfers` on the first `tiles` tiles of the Z600.
struct GreedyPhase {
  // This member must stay declared before the schedule: members are initialized in declaration
  // order, and the schedule is computed from the transfers already moved in here. With the two
  // swapped, the scheduler would read a vector that does not exist yet.
  std::vector<PendingTransfer> transfers;
  MaterializedSchedule schedule;

  GreedyPhase(std::uint16_t tiles, std::vector<PendingTransfer> phase)
      : transfers(std::move(phase)), schedule(greedy(tiles, transfers)) {}

  // Static because it runs while the object is still being constructed. It takes the transfers as
  // a parameter and so depends on no other member.
  static MaterializedSchedule greedy(std::uint16_t tiles, const std::vector<PendingTransfer>& transfers) {
    const SchedulingProblem problem(transfers, tiles);
    const ReceiveLists lists = receive_lists(transfers, tiles);
    auto schedule = materialize_greedy_schedule_with_priority(topology_of(tiles), problem, lists.bases, lists.counts, 0);
    EXPECT_TRUE(schedule.has_value()) << schedule.error().message();
    return std::move(*schedule);
  }

  // Diagnostics recorded the way the per-phase lowering records them.
  PhaseDiagnostics recorded(std::uint16_t tiles) const {
    PhaseDiagnostics diagnostics(tiles, transfers);
    // The schedule's order lists transfer indices in the sequence in which they were placed, while
    // placements are indexed by transfer. Walking the order makes chunk i the i-th placed
    // transfer, which GreedyScheduleRecordedInPlacementOrder relies on. Only the first source
    // address of a transfer is recorded.
    for (const std::size_t index : schedule.order) {
      const PendingTransfer& t = transfers[index];
      const auto& placement = *schedule.placements[index];
      diagnostics.record(t.source_tile, t.source_addresses.front(), t.destinations, t.words, placement.start,
                         placement.end, placement.critical_tile);
    }
    return diagnostics;
  }
};

TEST(PhaseDiagnostics, EventHasEveryFieldInOrder) {
  // The transfer list given here is empty although chunks are recorded afterwards. The endpoint
  // roles are derived from that list, so the event reports 0 of them while the word and chunk
  // counts come from the records.
  PhaseDiagnostics diagnostics(10, std::vector<PendingTransfer>{});
  // Three chunks on other tiles before the one that ends last.
  diagnostics.record(0, 0x60000, std::vector<TransferDestination>{{1, 0x60000}}, 8, 0, 20, 0);
  diagnostics.record(2, 0x60000, std::vector<TransferDestination>{{3, 0x60000}}, 8, 0, 20, 2);
  diagnostics.record(0, 0x60100, std::vector<TransferDestination>{{1, 0x60100}}, 8, 20, 40, 1);
  // This chunk ends last, at 74, and so becomes the end of the critical chain. Its critical tile 5
  // takes part in no earlier chunk, which leaves the chain at length 1. The decimal addresses
  // appear unchanged in the expected text.
  diagnostics.record(5, 262144, std::vector<TransferDestination>{{9, 131072}}, 64, 10, 74, 5);
  // Each entry holds the cycle at which a tile's send side is free, then the same for its receive
  // side. Tile 9 is given 80, later than its chunk's end at 74, so the ready time in the output
  // can be told apart from the chunk's end.
  std::vector<EndpointReady> ready(10);
  ready[0] = {40, 0};
  ready[1] = {0, 40};
  ready[2] = {20, 0};
  ready[3] = {0, 20};
  ready[5] = {74, 0};
  ready[9] = {0, 80};
  const auto fields = emitted_diagnostics(std::move(diagnostics), 90, ready, PhaseProgramBuilder(10));
  // Words add up to 8 + 8 + 8 + 64 = 88 on both sides, as no chunk is a multicast. The lower bound
  // is the largest number of words one tile sends or receives, 64, which leaves 90 - 64 = 26
  // cycles of excess. The longest wait is 40 - 16 = 24, against 80 - 64 = 16 on tile 9. Tiles 4,
  // 6, 7 and 8 move no words and are not listed.
  const std::map<std::string, std::string> expected = {
      {"phase", "7"},
      {"provenance", "WorkProvenance { operation: Some(OperationId(3)), value: None, reason: OperatorInputs }"},
      {"scheduled_chunks", "4"},
      {"multicast_chunks", "0"},
      {"maximum_fanout", "1"},
      {"maximum_endpoint_roles", "0"},
      {"source_words", "88"},
      {"destination_words", "88"},
      {"role_word_lower_bound_cycles", "64"},
      {"scheduled_horizon_cycles", "90"},
      {"scheduler_excess_cycles", "26"},
      // Tile 0 is free at 40 after 16 words of sending.
      {"maximum_scheduled_wait_cycles", "24"},
      // No tile of the builder has exchange work.
      {"mean_final_padding_cycles", "0"},
      {"maximum_final_padding_cycles", "0"},
      {"critical_chain_length", "1"},
      {"critical_chain_tail", "[(3, 5, 262144, [(9, 131072)], 64, 10, 74, 5)]"},
      // 64 words each: the later free cycle first; 16 words each: the lower tile first.
      {"busiest_tiles",
       "[(9, 0, 1, 0, 64, 0, 80, 0, 90), (5, 1, 0, 64, 0, 74, 0, 0, 90), (0, 2, 0, 16, 0, 40, 0, 0, 90), "
       "(1, 0, 2, 0, 16, 0, 40, 0, 90), (2, 1, 0, 8, 0, 20, 0, 0, 90), (3, 0, 1, 0, 8, 0, 20, 0, 90)]"},
  };
  EXPECT_EQ(fields, expected);
}

// With no words to move the lower bound is 0, so the whole horizon counts as excess: 37 - 0 = 37.
// Both lists must still print as empty brackets.
TEST(PhaseDiagnostics, PhaseWithoutTransfers) {
  const auto fields = emitted_diagnostics(PhaseDiagnostics(4, std::vector<PendingTransfer>{}), 37, idle_endpoints(4),
                              PhaseProgramBuilder(4));
  for (const char* zero : {"scheduled_chunks", "multicast_chunks", "maximum_fanout", "maximum_endpoint_roles",
                           "source_words", "destination_words", "role_word_lower_bound_cycles",
                           "critical_chain_length"}) {
    EXPECT_EQ(fields.at(zero), "0") << zero;
  }
  EXPECT_EQ(fields.at("scheduler_excess_cycles"), "37");
  EXPECT_EQ(fields.at("critical_chain_tail"), "[]");
  EXPECT_EQ(fields.at("busiest_tiles"), "[]");
}

// The chain starts at the chunk that ends last and goes back through the chunks its critical tiles
// waited for. The cases cover the choice of that last chunk, one link backwards, and the limit on
// how many links are printed.
TEST(PhaseDiagnostics, CriticalChain) {
  struct Case {
    const char* name;
    // (source, destination, start, end, critical tile), recorded in order.
    std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t, std::uint16_t>> chunks;
    std::string length;
    // Chunk indices of the tail shown, in chain order.
    std::vector<std::size_t> tail;
  };
  std::vector<Case> cases;
  {
    // The two chunks share no tile, so the chain cannot reach from one to the other. Length 1 with
    // index 1 shows which of the equal ends was chosen.
    Case c{"equal ends: the later-recorded chunk is the tail", {{0, 1, 0, 50, 0}, {2, 3, 0, 50, 2}}, "1", {1}};
    cases.push_back(c);
  }
  {
    // Chunk 1 waited for tile 1, which chunk 0 wrote; chunk 2 ends earlier
    // although it is recorded last.
    Case c{"the latest end, not the last record", {{0, 1, 0, 30, 0}, {1, 2, 30, 60, 1}, {3, 0, 0, 10, 3}}, "2", {0, 1}};
    // Following the code: chunk 1 ends at 60 and is the tail. Its critical tile 1 was busy until
    // 30 as the destination of chunk 0, and chunk 1 starts at 30, so chunk 0 precedes it and the
    // length is 2.
    cases.push_back(c);
  }
  {
    Case c{"a chain of 20 shows its last 12", {}, "20", {}};
    // Each chunk keeps tile 0 busy until the cycle at which the next one starts, 0 to 10, 10 to 20
    // and so on, so all 20 form one chain.
    for (std::uint32_t i = 0; i < 20; ++i) c.chunks.push_back({0, 1, 10 * i, 10 * i + 10, 0});
    // The length still reports 20 while the tail shows chunks 8 to 19. The indices are those of
    // the recording, not positions within the printed tail.
    for (std::size_t i = 8; i < 20; ++i) c.tail.push_back(i);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    PhaseDiagnostics diagnostics(4, std::vector<PendingTransfer>{});
    for (const auto& [source, destination, start, end, critical] : c.chunks) {
      diagnostics.record(source, 0x40000, std::vector<TransferDestination>{{destination, 0x50000}}, 4, start, end,
                         critical);
    }
    // Passed as a copy because the recorded chunks are read again below to build the expected
    // text.
    const auto fields = emitted_diagnostics(diagnostics, 300, idle_endpoints(4), PhaseProgramBuilder(4));
    EXPECT_EQ(fields.at("critical_chain_length"), c.length) << c.name;
    std::string tail = "[";
    for (const std::size_t index : c.tail) {
      const auto& chunk = diagnostics.chunks[index];
      // A tuple holds the chunk index, source, source address, destinations, words, start, end and
      // critical tile. The addresses 0x40000 and 0x50000 used in the records print in decimal as
      // 262144 and 327680. The separator is left out while the text is still just the opening
      // bracket.
      tail += fmt::format("{}({}, {}, 262144, [({}, 327680)], 4, {}, {}, {})", tail.size() > 1 ? ", " : "", index,
                          chunk.source, chunk.destinations[0].tile, chunk.start, chunk.end, chunk.critical_tile);
    }
    EXPECT_EQ(fields.at("critical_chain_tail"), tail + "]") << c.name;
  }
}

// Tile 4 is named twice in one multicast, at two addresses. Each entry counts as a separate
// receive, so nothing here may be reduced to distinct tiles.
TEST(PhaseDiagnostics, MulticastToOneTileTwice) {
  const std::vector<PendingTransfer> transfers = {transfer(1, 0x60000, {{4, 0x60000}, {4, 0x64000}, {6, 0x60000}}, 10)};
  PhaseDiagnostics diagnostics(8, transfers);
  diagnostics.record(1, 0x60000, transfers[0].destinations, 10, 0, 30, 1);
  // Two receives of 10 words give tile 4 a total of 20, twice that of tile 6. The source side
  // counts the 10 words once, however many destinations there are.
  EXPECT_EQ(diagnostics.tiles[4], (TilePressure{0, 0, 20, 0, 2}));
  EXPECT_EQ(diagnostics.tiles[6], (TilePressure{0, 0, 10, 0, 1}));
  EXPECT_EQ(diagnostics.tiles[1], (TilePressure{0, 10, 0, 1, 0}));
  const auto fields = emitted_diagnostics(std::move(diagnostics), 30, idle_endpoints(8), PhaseProgramBuilder(8));
  EXPECT_EQ(fields.at("multicast_chunks"), "1");
  // Fanout counts destination entries, 3, and not the two distinct tiles. In the same way the
  // destination words are 3 * 10 = 30, and the lower bound is tile 4's 20 received words rather
  // than the 10 sent.
  EXPECT_EQ(fields.at("maximum_fanout"), "3");
  EXPECT_EQ(fields.at("maximum_endpoint_roles"), "2");
  EXPECT_EQ(fields.at("source_words"), "10");
  EXPECT_EQ(fields.at("destination_words"), "30");
  EXPECT_EQ(fields.at("role_word_lower_bound_cycles"), "20");
}

// The tile of every tuple of a `busiest_tiles` text.
std::vector<int> busiest_tile_ids(const std::string& busiest) {
  std::vector<int> tiles;
  // Each opening parenthesis is taken as the start of a tuple, and stoi stops at the comma after
  // the tile. This works only for lists without nested parentheses, so it cannot be used on the
  // critical chain, whose tuples contain destination lists.
  for (std::size_t at = busiest.find('('); at != std::string::npos; at = busiest.find('(', at + 1)) {
    tiles.push_back(std::stoi(busiest.substr(at + 1)));
  }
  return tiles;
}

TEST(PhaseDiagnostics, OnlyTheEightBusiestTilesAreShown) {
  // Tiles 0 to 9 each send to tile 10; tiles 2 and 3 send as many words,
  // and tile 3 is free later.
  const std::uint32_t words[] = {4, 8, 12, 12, 16, 20, 24, 28, 32, 36};
  PhaseDiagnostics diagnostics(11, std::vector<PendingTransfer>{});
  std::vector<EndpointReady> ready(11);
  for (std::uint16_t t = 0; t < 10; ++t) {
    // The source words go up with the tile number, except for the tie between tiles 2 and 3, while
    // tile 10 receives the sum of them all: 192 words.
    diagnostics.record(t, 0x60000, std::vector<TransferDestination>{{10, 0x60000 + 0x100u * t}}, words[t], 0, 50, t);
    ready[t].send_ready = 50;
  }
  ready[3].send_ready = 100;
  const auto fields = emitted_diagnostics(std::move(diagnostics), 200, ready, PhaseProgramBuilder(11));
  // Tile 10 leads with 192 words, followed by tiles 9 down to 4 with 36 down to 16. One place is
  // left for tiles 2 and 3, which both send 12 words; tile 3 takes it because it is free at 100
  // and tile 2 at 50.
  EXPECT_EQ(busiest_tile_ids(fields.at("busiest_tiles")), (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3}));
}

TEST(PhaseDiagnostics, FinalPaddingOfTheBuilderTiles) {
  // Tile 4 takes no part: its end cycle is 0.
  const GreedyPhase phase(5, {transfer(0, 0x60000, {{1, 0x60000}}, 64), transfer(2, 0x60000, {{3, 0x60000}}, 16)});
  const auto& schedules = phase.schedule.builder.schedules();
  std::vector<std::uint32_t> ends;
  for (const auto& s : schedules) ends.push_back(s.horizon);
  ASSERT_EQ(ends.size(), 5u);
  ASSERT_EQ(ends[4], 0u);
  ASSERT_EQ(phase.schedule.builder.active_tile_count(), 4u);
  std::vector<std::uint32_t> active(ends.begin(), ends.begin() + 4);
  std::ranges::sort(active);
  // The second case below uses the second-earliest end as its horizon and expects exactly one tile
  // to be padded. If the two earliest ends were equal, it would expect 0 and prove nothing.
  ASSERT_LT(active[0], active[1]) << "the schedule no longer separates the tile ends";
  struct Case {
    const char* name;
    std::uint32_t horizon;
    std::uint64_t mean;
    std::uint32_t maximum;
  };
  const std::uint32_t h = phase.schedule.horizon;
  // This is the sum of horizon minus end over the four active tiles. The fifth tile is left out of
  // both the sum and the divisor; with its end cycle of 0 it would otherwise count as padded for
  // the whole horizon.
  const std::uint32_t h_total = 4 * h - active[0] - active[1] - active[2] - active[3];
  // A tile that ends after the horizon contributes 0, where a plain unsigned subtraction would
  // wrap to a huge number. The mean is rounded down: with ends of 10, 12, 40 and 40 and a horizon
  // of 12, the padding is 2 in total, so the maximum is 2 and the mean 2 / 4 = 0.
  const Case cases[] = {
      {"the schedule's horizon", h, h_total / 4, h - active[0]},
      // Every tile but the first to finish ends at or after this horizon.
      {"tiles ending after the horizon", active[1], (active[1] - active[0]) / 4, active[1] - active[0]},
      {"every tile ends after the horizon", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto fields = emitted_diagnostics(phase.recorded(5), c.horizon, phase.schedule.endpoint_ready, phase.schedule.builder);
    EXPECT_EQ(fields.at("mean_final_padding_cycles"), std::to_string(c.mean)) << c.name;
    EXPECT_EQ(fields.at("maximum_final_padding_cycles"), std::to_string(c.maximum)) << c.name;
  }
}

TEST(PhaseDiagnostics, GreedyScheduleRecordedInPlacementOrder) {
  const Topology topology = topology_of(8);
  // Tile 1 is the pair partner of tile 0 and tiles 2 and 3 form a pair.
  ASSERT_EQ(topology.paired_logical(0), 1);
  // The word counts and roles expected below depend on these pairs, so a topology with other pairs
  // stops the test here instead of failing later with unclear numbers.
  ASSERT_EQ(topology.paired_logical(2), 3);
  // Tile 1 gets three different parts to play: partner of the paired send from tile 0, source of
  // the second transfer and destination of the third.
  const GreedyPhase phase(8, {paired(topology, transfer(0, 0x60000, {{2, 0x60000}, {3, 0x60000}}, 16)),
                              transfer(1, 0x64000, {{4, 0x60000}}, 8), transfer(5, 0x60000, {{1, 0x68000}}, 8)});
  const MaterializedSchedule& schedule = phase.schedule;
  PhaseDiagnostics diagnostics = phase.recorded(8);
  // The partner's role counts towards the endpoint roles, but its send of
  // the paired transfer is not recorded.
  EXPECT_EQ(diagnostics.maximum_endpoint_roles, 3u);
  EXPECT_EQ(diagnostics.tiles[1].sends, 1u);
  EXPECT_EQ(diagnostics.tiles[1].send_words, 8u);
  EXPECT_EQ(diagnostics.tiles[1].receive_words, 8u);
  ASSERT_EQ(diagnostics.chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The diagnostics number chunks by placement, the phase numbers transfers by input, and the
    // schedule's order translates the first into the second.
    const std::size_t transfer_index = schedule.order[i];
    EXPECT_EQ(diagnostics.chunks[i].words, phase.transfers[transfer_index].words);
    EXPECT_EQ(diagnostics.chunks[i].end, schedule.placements[transfer_index]->end);
  }

  const auto fields = emitted_diagnostics(diagnostics, schedule.horizon, schedule.endpoint_ready, schedule.builder);
  EXPECT_EQ(fields.at("scheduled_chunks"), "3");
  EXPECT_EQ(fields.at("multicast_chunks"), "1");
  // The sources send 16 + 8 + 8 = 32 words. The multicast delivers its 16 words twice, so the
  // destinations get 32 + 8 + 8 = 48. The bound of 16 is reached by tile 0 as sender and by tiles
  // 2 and 3 as receivers.
  EXPECT_EQ(fields.at("source_words"), "32");
  EXPECT_EQ(fields.at("destination_words"), "48");
  EXPECT_EQ(fields.at("role_word_lower_bound_cycles"), "16");
  EXPECT_EQ(fields.at("scheduled_horizon_cycles"), std::to_string(schedule.horizon));
  EXPECT_EQ(fields.at("scheduler_excess_cycles"), std::to_string(schedule.horizon - 16));
  // The chain ends at the chunk that ends last.
  std::size_t last = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // Using >= lets a later chunk replace an earlier one with the same end, the same tie rule that
    // the CriticalChain test expects.
    if (diagnostics.chunks[i].end >= diagnostics.chunks[last].end) last = i;
  }
  const auto& chunk = diagnostics.chunks[last];
  const std::string last_entry =
      fmt::format("({}, {}, {}, {}, {}, {}, {}, {})]", last, chunk.source, chunk.source_address,
                  zur_common::debug_string(chunk.destinations), chunk.words, chunk.start, chunk.end, chunk.critical_tile);
  // How many links come before the last one depends on the greedy schedule, so only the end of the
  // text is compared.
  EXPECT_TRUE(fields.at("critical_chain_tail").ends_with(last_entry)) << fields.at("critical_chain_tail");
  // Tiles 0 to 5 send or receive something, while tiles 6 and 7 are idle and must not be listed.
  EXPECT_EQ(busiest_tile_ids(fields.at("busiest_tiles")).size(), 6u);
}

// A lowered phase made of a greedy schedule: its encoded rows and activities.
PhysicalExchangePhase lowered_from_greedy(const GreedyPhase& greedy, std::uint16_t tiles) {
  // Rows, active flags and activities are all indexed by tile, so a row is added for idle tiles
  // too. These get the inactive program and a false flag; skipping them would shift the rows of
  // later tiles.
  PhysicalExchangePhase phase;
  // The fixed id 3 is what the diagnostics are expected to report as their phase.
  phase.phase = {3};
  const auto programs = greedy.schedule.builder.finish();
  EXPECT_TRUE(programs.has_value());
  for (std::uint16_t t = 0; t < tiles; ++t) {
    const auto& program = programs->programs[t];
    phase.active_tiles.push_back(program.has_value());
    phase.rows.push_back(program ? *program : inactive_exchange_program());
  }
  phase.activities = greedy.schedule.activities;
  return phase;
}

// Overlap is judged by memory element, not by byte. The row is placed at different addresses
// around the two source ranges of tile 0, and the flags of both sends are checked each time.
TEST(DiagnoseExchangeTile, ActivitiesAgainstTheRowsMemory) {
  const GreedyPhase greedy(4, {transfer(0, 0x60000, {{1, 0x70000}}, 32), transfer(0, 0x68000, {{2, 0x70000}}, 32)});
  const PhysicalExchangePhase phase = lowered_from_greedy(greedy, 4);
  const auto& row = phase.rows[0];
  // The boundary case puts the row at 0x7FFF8, two words below 0x80000. A row of two words or
  // fewer would fit below the boundary and never reach the second element the case expects.
  ASSERT_GT(row.size(), 2u);
  ASSERT_EQ(phase.activities[0].size(), 2u);
  struct Case {
    const char* name;
    std::uint32_t row_address;
    std::vector<ExchangeMemoryElement> row_elements;
    // Per activity of tile 0 in activity order, ordered by the address read.
    std::vector<bool> overlaps;
  };
  // Below 0x80000 an element spans 0x4000 bytes, so 0x60200 / 0x4000 gives 0x18. The first source
  // ends at 0x60080, before that row begins, yet they overlap because they share the element. The
  // row at 0x6BFF0 starts 16 bytes before the end of the second source's element and may run into
  // the next, so its expected elements are computed from the row's length.
  const Case cases[] = {
      {"in the element of the first source", 0x60000 + 0x200, {{false, 0x18}}, {true, false}},
      {"in the element of the second source", 0x6BFF0, word_range_elements(0x6BFF0, row.size()), {false, true}},
      {"away from both", 0x10000, {{false, 4}}, {false, false}},
      {"across the interleaved boundary", 0x7FFF8, {{false, 31}, {true, 0}}, {false, false}},
  };
  for (const Case& c : cases) {
    const auto diagnostic = diagnose_exchange_tile(phase, 0, c.row_address);
    ASSERT_TRUE(diagnostic.has_value()) << c.name;
    EXPECT_EQ(diagnostic->phase, 3u);
    EXPECT_EQ(diagnostic->tile, 0u);
    EXPECT_EQ(diagnostic->row_address, c.row_address);
    EXPECT_EQ(diagnostic->row_elements, c.row_elements) << c.name;
    // The decoded instructions have to match what decoding the row directly at the same address
    // gives, so the tile report adds no changes of its own.
    EXPECT_EQ(diagnostic->program.instructions,
              zur_exchange::diagnostic::diagnose_plan_program(row, c.row_address)->instructions);
    ASSERT_EQ(diagnostic->program.instructions.front().address, c.row_address);
    ASSERT_EQ(diagnostic->activities.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& a = diagnostic->activities[i];
      EXPECT_EQ(a.activity, phase.activities[0][i]);
      EXPECT_EQ(a.elements, word_range_elements(a.activity.address, a.activity.words));
      // Which of the two sends comes first is up to the scheduler, so the expected flag is picked
      // by source address and not by position.
      const std::size_t by_address = a.activity.address == 0x60000 ? 0 : 1;
      EXPECT_EQ(a.overlaps_row, c.overlaps[by_address]) << c.name << " activity " << i;
    }
  }
}

TEST(DiagnoseExchangeTile, ZeroWordActivityNeverOverlaps) {
  const GreedyPhase greedy(2, {transfer(0, 0x60000, {{1, 0x70000}}, 32)});
  PhysicalExchangePhase phase = lowered_from_greedy(greedy, 2);
  // The added activity has the same address as the real receive and the row, 0x70000, and differs
  // in covering no words. Only its empty element list can therefore explain why it does not
  // overlap.
  phase.activities[1].push_back(ExchangeActivity{0, 0, 0, 0, 0x70000, 0, 1, ExchangeActivityKind::Receive, false});
  const auto diagnostic = diagnose_exchange_tile(phase, 1, 0x70000);
  ASSERT_TRUE(diagnostic.has_value()) << diagnostic.error().message();
  ASSERT_EQ(diagnostic->activities.size(), 2u);
  EXPECT_TRUE(diagnostic->activities[0].overlaps_row);
  EXPECT_TRUE(diagnostic->activities[1].elements.empty());
  EXPECT_FALSE(diagnostic->activities[1].overlaps_row);
}

TEST(DiagnoseExchangeTile, Failures) {
  const GreedyPhase greedy(4, {transfer(0, 0x60000, {{1, 0x70000}}, 32)});
  const PhysicalExchangePhase phase = lowered_from_greedy(greedy, 4);
  PhysicalExchangePhase without_activities = phase;
  // Rows remain for all four tiles but activity lists only for tiles 0 and 1. Tile 3 thus passes
  // the row check and can only be rejected by the check on the activity lists.
  without_activities.activities.resize(2);
  PhysicalExchangePhase truncated = phase;
  // Tile 2 takes no part in the transfer, so its row can be replaced without affecting the other
  // cases. The single word given here makes decoding stop with the truncation error expected
  // below.
  truncated.rows[2] = {0xF0000001};
  struct Case {
    const char* name;
    const PhysicalExchangePhase* phase;
    std::uint16_t tile;
    std::string message;
  };
  // Tile 4 is the first index past four rows, which tests the bound exactly. Both missing-tile
  // cases expect the same wording, so a caller cannot tell from the message which of the lists was
  // too short.
  const Case cases[] = {
      {"a tile beyond the rows", &phase, 4, "exchange diagnostic refers to missing tile 4"},
      {"a tile beyond the activity lists", &without_activities, 3, "exchange diagnostic refers to missing tile 3"},
      {"a row that does not decode", &truncated, 2, "exchange schedule is not encodable: truncated SENDPICP payload"},
  };
  for (const Case& c : cases) {
    const auto diagnostic = diagnose_exchange_tile(*c.phase, c.tile, 0x40000);
    ASSERT_FALSE(diagnostic.has_value()) << c.name;
    EXPECT_EQ(diagnostic.error().message(), c.message) << c.name;
  }
  // The table compares message text only; this also fixes the kind of error and the tile number it
  // carries.
  EXPECT_EQ(diagnose_exchange_tile(phase, 4, 0).error(), ExchangeLoweringError::diagnostic_tile(4));
}

}  // namespace

}  // namespace exchange_diagnostics_test
