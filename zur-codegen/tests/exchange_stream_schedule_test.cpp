/*
 * Checks how exchange transfers are grouped into streams, cut into chunks of words and placed as a
 * schedule. Transfers with the same source, partner and ordered destination tiles form one stream.
 * stream_records gives each transfer its chunk, stream and rank, balance_stream_chunks can reorder
 * the streams inside a chunk, stream_wave_order sorts the transfers by these while keeping
 * dependencies, and materialize_stream_schedule places the result. Small cases fix records and
 * orders by hand, random phases compare the order with a slow reference defined here, and placed
 * schedules go through schedule_check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <tuple>
#include <variant>
#include <vector>

#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/replay/balance_stream_chunks.hpp"
#include "zur-codegen/exchange/replay/materialize_stream_schedule.hpp"
#include "zur-codegen/exchange/replay/stream_record.hpp"
#include "zur-codegen/exchange/replay/stream_wave_order.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"

namespace exchange_stream_schedule_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::SchedulingProblem;
using zur_codegen::exchange::transfer_cycles;
using zur_codegen::exchange::replay::balance_stream_chunks;
using zur_codegen::exchange::replay::materialize_stream_schedule;
using zur_codegen::exchange::replay::stream_records;
using zur_codegen::exchange::replay::stream_wave_order;
using zur_codegen::exchange::replay::StreamRecord;

// A transfer of `words` words from `source` at `address` to `destination`
// at `address`.
PendingTransfer one_way(std::uint16_t source, std::uint16_t destination, std::uint32_t address, std::uint32_t words) {
  return transfer(source, address, {{destination, address}}, words);
}

// A member's chunk is the number of words before it in its stream divided by stream_words, rounded
// down. In the first case 0, 3 and 6 words come before the members, which with chunks of 4 gives
// chunks 0, 0 and 1.
TEST(StreamRecords, ChunksRanksAndStreamOrder) {
  const Topology topology = topology_of(8);
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::uint32_t stream_words;
    // Row k belongs to transfer k of the input, whatever the stream order. The columns are chunk,
    // words in the whole stream, position of the stream among all streams, and rank within the
    // stream.
    std::vector<StreamRecord> expected;
  };
  // In the second case the 5-word transfer ranks first, then the 1-word one, then the 2-word one.
  // They have 0, 5 and 6 words before them, and with one-word chunks these are also the chunk
  // numbers. Chunks 1 to 4 have no member, and the numbers are not closed up.
  const Case cases[] = {
      // A member belongs to the chunk its first word lies in.
      {"three 3-word members, chunks of 4",
       {one_way(0, 1, 0x60000, 3), one_way(0, 1, 0x60100, 3), one_way(0, 1, 0x60200, 3)},
       4,
       {{0, 9, 0, 0}, {0, 9, 0, 1}, {1, 9, 0, 2}}},
      // Members go by first destination address, then first source
      // address, not by index.
      {"members by destination, then source address",
       {transfer(0, 0x60300, {{1, 0x60200}}, 2), transfer(0, 0x60100, {{1, 0x60000}}, 5),
        transfer(0, 0x60000, {{1, 0x60200}}, 1)},
       1,
       {{6, 8, 0, 2}, {0, 8, 0, 0}, {5, 8, 0, 1}}},
      // Streams by source, then partner (none first), then destination
      // tiles element by element with a prefix first.
      {"stream order",
       {transfer(1, 0x60000, {{2, 0x60000}}, 4), transfer(0, 0x60000, {{3, 0x60000}, {2, 0x60000}}, 4),
        transfer(0, 0x60000, {{3, 0x60000}}, 4), paired(topology, transfer(0, 0x60000, {{2, 0x60000}}, 4)),
        transfer(0, 0x60000, {{2, 0x60000}}, 4)},
       4,
       {{0, 4, 4, 0}, {0, 4, 2, 0}, {0, 4, 1, 0}, {0, 4, 3, 0}, {0, 4, 0, 0}}},
      // Chunks count words, not cycles.
      {"paired chunks in words",
       {paired(topology, transfer(0, 0x60000, {{2, 0x60000}}, 8)),
        paired(topology, transfer(0, 0x60100, {{2, 0x60100}}, 8))},
       8,
       {{0, 16, 0, 0}, {1, 16, 0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(stream_records(c.transfers, c.stream_words), c.expected) << c.name;
}

// Two streams on disjoint tiles: A (tiles 0 to 1, 12 + 12 words) and B
// (tiles 2 to 3, 8 + 8 words), chunks of 8 words.
std::vector<PendingTransfer> two_streams() {
  // A's second member has 12 words before it and 12 / 8 rounds down to 1; B's has 8 and 8 / 8 is
  // 1. Each stream thus has one member in chunk 0 and one in chunk 1.
  return {one_way(0, 1, 0x60000, 12), one_way(0, 1, 0x60100, 12), one_way(2, 3, 0x60000, 8),
          one_way(2, 3, 0x60100, 8)};
}

TEST(StreamWaveOrder, LargerStreamFirstUnlessBalanced) {
  const auto transfers = two_streams();
  const SchedulingProblem problem(transfers, 4);
  // Unbalanced, A has more words and leads both chunks.
  EXPECT_EQ(stream_wave_order(problem, 8, false), (std::vector<std::size_t>{0, 2, 1, 3}));
  // Balanced, A leads chunk 0 (both free, A the heavier load), which keeps
  // its tiles busy until 12 against B's 8: B leads chunk 1.
  const auto balanced = balance_stream_chunks(transfers, stream_records(transfers, 8));
  // Balancing sets the stream's word count to 0 and replaces its position by its turn inside the
  // chunk. A therefore has turn 0 in chunk 0 and turn 1 in chunk 1, while chunks and ranks stay as
  // they were.
  EXPECT_EQ(balanced, (std::vector<StreamRecord>{{0, 0, 0, 0}, {1, 0, 1, 1}, {0, 0, 1, 0}, {1, 0, 0, 1}}));
  EXPECT_EQ(stream_wave_order(problem, 8, true), (std::vector<std::size_t>{0, 2, 3, 1}));
}

// Transfer 2 overwrites what transfer 1 reads, so it waits a level, though
// its chunk is the first.
TEST(StreamWaveOrder, DependentTransferInALaterLevel) {
  // Transfer 1 has 8 words of its stream before it and lies in chunk 1, while transfer 2 is alone
  // in its stream and lies in chunk 0. Transfer 3 carries 20 words against 16 for the stream of
  // transfers 0 and 1, so it leads chunk 0 with or without balancing.
  const std::vector<PendingTransfer> transfers = {one_way(0, 1, 0x60000, 8), one_way(0, 1, 0x60100, 8),
                                                  one_way(2, 0, 0x60100, 4), one_way(3, 2, 0x60000, 20)};
  const SchedulingProblem problem(transfers, 4);
  // The premise of the test: without this predecessor transfer 2 would be on level 0 and nothing
  // below would show the effect of levels.
  ASSERT_EQ(problem.predecessors[2], (std::vector<std::size_t>{1}));
  EXPECT_EQ(zur_codegen::exchange::replay::dependency_levels(problem), (std::vector<std::size_t>{0, 0, 1, 0}));
  for (const bool balance : {false, true}) {
    EXPECT_EQ(stream_wave_order(problem, 8, balance), (std::vector<std::size_t>{3, 0, 1, 2})) << balance;
  }
}

// A plain twin of the stream order: records from their definitions,
// balancing by picking the smallest current key each time, and the order
// by scanning every ready transfer.
std::vector<std::size_t> reference_stream_order(const SchedulingProblem& problem, std::uint32_t stream_words,
                                                 bool balance) {
  const auto& ts = problem.transfers;
  const std::size_t n = ts.size();
  // Equal signatures define a stream; addresses and word counts take no part. The tuple's own
  // ordering gives the stream order, since an empty partner compares below any tile and a tile
  // list compares below its longer extensions.
  const auto signature = [&](std::size_t k) {
    std::vector<std::uint16_t> tiles;
    for (const auto& d : ts[k].destinations) tiles.push_back(d.tile);
    return std::make_tuple(ts[k].source_tile, ts[k].paired_partner, tiles);
  };
  // The index comes last so that two members with equal addresses still get distinct ranks.
  const auto member_key = [&](std::size_t k) {
    return std::make_tuple(ts[k].destinations.front().address, ts[k].source_addresses.front(), k);
  };
  std::vector<StreamRecord> records(n);
  for (std::size_t k = 0; k < n; ++k) {
    // For each transfer a full scan adds up the words of its stream, the words and members ahead
    // of it, and the distinct signatures below its own. The number of those signatures is the
    // stream's position.
    std::uint64_t before = 0, total = 0, rank = 0;
    std::vector<decltype(signature(0))> smaller;
    for (std::size_t j = 0; j < n; ++j) {
      if (signature(j) < signature(k) &&
          std::find(smaller.begin(), smaller.end(), signature(j)) == smaller.end()) {
        smaller.push_back(signature(j));
      }
      if (signature(j) != signature(k)) continue;
      total += ts[j].words;
      if (member_key(j) < member_key(k)) before += ts[j].words, ++rank;
    }
    records[k] = {before / stream_words, total, smaller.size(), rank};
  }
  if (balance) {
    // Each tile has two slots, 2 * tile for sending and 2 * tile + 1 for receiving, so a tile's
    // sends do not delay its receives. busy is the time at which a slot becomes free, load the
    // cycles still to be scheduled on it.
    std::vector<std::uint64_t> busy(2 * problem.tile_count, 0), load(2 * problem.tile_count, 0);
    const auto slots = [&](std::size_t k) {
      std::vector<std::size_t> s = {2u * ts[k].source_tile};
      // A paired transfer also occupies the sending slot of its partner tile.
      if (ts[k].paired_partner) s.push_back(2u * *ts[k].paired_partner);
      for (const auto& d : ts[k].destinations) s.push_back(2u * d.tile + 1);
      // A slot named twice must count once, or the load below would include the same transfer two
      // times.
      std::sort(s.begin(), s.end());
      s.erase(std::unique(s.begin(), s.end()), s.end());
      return s;
    };
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t s : slots(k)) load[s] += transfer_cycles(ts[k]);
    }
    std::uint64_t last_chunk = 0;
    for (const StreamRecord& r : records) last_chunk = std::max(last_chunk, r.chunk);
    // The loop overwrites group_order in records with turns that restart at 0 in each chunk.
    // Finding a stream's members needs the original positions, so membership and ranks are read
    // from this copy.
    const std::vector<StreamRecord> plain = records;
    for (std::uint64_t chunk = 0; chunk <= last_chunk; ++chunk) {
      // Items: the streams with members in this chunk.
      std::vector<std::uint64_t> items;
      for (const StreamRecord& r : plain) {
        if (r.chunk == chunk && std::find(items.begin(), items.end(), r.group_order) == items.end()) {
          items.push_back(r.group_order);
        }
      }
      std::sort(items.begin(), items.end());
      std::vector<bool> taken(items.size(), false);
      for (std::uint64_t balance_rank = 0; balance_rank < items.size(); ++balance_rank) {
        // The smallest key wins: the earliest start, then the greatest remaining load, then the
        // original stream position. The key is computed anew for each turn because the stream
        // chosen before it has changed busy and load.
        std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> best_key;
        std::size_t best = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (taken[i]) continue;
          // The lowest-ranked member in the chunk stands for the whole stream, since members of
          // one stream share their signature and hence their slots.
          std::size_t first = n;
          for (std::size_t k = 0; k < n; ++k) {
            if (plain[k].chunk == chunk && plain[k].group_order == items[i] &&
                (first == n || plain[k].rank < plain[first].rank)) {
              first = k;
            }
          }
          std::uint64_t b = 0, l = 0;
          // A stream can start only when its latest slot is free, hence the maximum of busy; its
          // load is that of its most loaded slot.
          for (std::size_t s : slots(first)) b = std::max(b, busy[s]), l = std::max(l, load[s]);
          // The complement makes a greater load compare smaller. In chunk 1 of two_streams, A has
          // (12, ~12, 0) and B has (8, ~8, 1), so B wins on the start time although A has more
          // work left.
          const auto key = std::make_tuple(b, ~l, items[i]);
          if (!best_key || key < *best_key) best_key = key, best = i;
        }
        taken[best] = true;
        std::uint64_t cycles = 0;
        std::size_t first = n;
        for (std::size_t k = 0; k < n; ++k) {
          if (plain[k].chunk != chunk || plain[k].group_order != items[best]) continue;
          cycles += transfer_cycles(ts[k]);
          // With the word count equal for all streams of the chunk, the final sort falls through
          // to group_order, which now holds the turn.
          records[k].group_words = 0;
          records[k].group_order = balance_rank;
          if (first == n || plain[k].rank < plain[first].rank) first = k;
        }
        // All slots of the stream advance to one common end, its start plus the cycles of its
        // members in this chunk. For A in chunk 0 that is 0 + 12, and its load drops from 24 to
        // 12. The minimum keeps the unsigned load from wrapping below zero.
        for (std::size_t s : slots(first)) {
          busy[s] = std::get<0>(*best_key) + cycles;
          load[s] -= std::min(load[s], cycles);
        }
      }
    }
  }
  // A level is one more than the highest level among the predecessors, or 0 without any. The
  // single forward pass is right only if predecessors have smaller indices than the transfers that
  // wait for them.
  std::vector<std::size_t> level(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t p : problem.predecessors[k]) level[k] = std::max(level[k], level[p] + 1);
  }
  std::vector<bool> placed(n, false);
  std::vector<std::size_t> order;
  // Each pass places one transfer. As long as the dependencies have no cycle, some unplaced
  // transfer is ready, so best holds a value when it is read.
  while (order.size() < n) {
    std::optional<std::size_t> best;
    // The complement puts streams with more words first inside a chunk. The level comes before the
    // chunk, so a dependent transfer from chunk 0 still goes after level 0 transfers of later
    // chunks.
    const auto key = [&](std::size_t k) {
      return std::make_tuple(level[k], records[k].chunk, ~records[k].group_words, records[k].group_order,
                             records[k].rank, k);
    };
    for (std::size_t k = 0; k < n; ++k) {
      const bool ready = std::all_of(problem.predecessors[k].begin(), problem.predecessors[k].end(),
                                     [&](std::size_t p) { return placed[p]; });
      if (!placed[k] && ready && (!best || key(k) < key(*best))) best = k;
    }
    placed[*best] = true;
    order.push_back(*best);
  }
  return order;
}

// On random phases the order matches its plain twin, and every stream
// schedule that places passes the checker.
TEST(StreamSchedule, RandomPhasesMatchTheReferenceAndPassTheChecker) {
  // The fixed seed makes a failing round repeatable; the trace below names its round, chunk size
  // and balance mode.
  std::mt19937 rng(4111);
  std::size_t checked = 0;
  for (int round = 0; round < 48; ++round) {
    const RandomPhaseShape shape{static_cast<std::uint16_t>(round % 2 == 0 ? 6 : 12), 40, 64, true, true,
                                 round % 3 == 0};
    const Topology topology = topology_of(shape.tiles);
    auto transfers = random_phase(rng, topology, shape);
    // Repeat some endpoint signatures so that streams have several members.
    for (std::size_t k = 1; k < transfers.size(); k += 3) {
      PendingTransfer& t = transfers[k];
      const PendingTransfer& model = transfers[k - 1];
      // Tiles are copied position by position and the partner goes with the width, so both must
      // match before the endpoints can be taken over.
      if (t.destinations.size() != model.destinations.size() || t.width != model.width) continue;
      t.source_tile = model.source_tile;
      t.paired_partner = model.paired_partner;
      for (std::size_t d = 0; d < t.destinations.size(); ++d) t.destinations[d].tile = model.destinations[d].tile;
      const bool loopback = std::any_of(t.destinations.begin(), t.destinations.end(),
                                        [&](const auto& d) { return d.tile == t.source_tile; });
      // If the model sends to its own source tile, the transfer becomes a full copy, addresses
      // included, instead of mixing that endpoint set with addresses drawn for other tiles.
      if (loopback) t = model;
    }
    const SchedulingProblem problem(transfers, shape.tiles);
    const ReceiveLists lists = receive_lists(transfers, shape.tiles);
    const std::uint32_t stream_words = std::uniform_int_distribution<std::uint32_t>(1, 128)(rng);
    for (const bool balance : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " words " << stream_words << " balance " << balance);
      const auto order = stream_wave_order(problem, stream_words, balance);
      ASSERT_EQ(order, reference_stream_order(problem, stream_words, balance));
      const auto schedule = materialize_stream_schedule(topology, problem, lists.bases, lists.counts, stream_words,
                                                        balance);
      // A random phase may be refused by the encoder, which is accepted only as an Exchange error.
      // A refused phase is not counted in checked.
      if (!schedule) {
        EXPECT_TRUE(std::holds_alternative<ExchangeLoweringError::Exchange>(schedule.error().value))
            << schedule.error().message();
        continue;
      }
      EXPECT_EQ(schedule->order, order);
      EXPECT_TRUE(schedule->builder.finish());
      const auto faults = schedule_check::check_schedule(transfers, *schedule);
      // The message operand is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(faults.empty()) << faults.front();
      ++checked;
    }
  }
  // The 48 rounds with two modes give at most 96 schedules. The lower bound keeps the test from
  // passing when nearly all phases are refused.
  EXPECT_GE(checked, 60u);
}

// The deferred placement of this phase's stream order cannot align its
// SENDPICP instructions; the stream schedule places the same order once
// more with incremental validation, which aligns it. Another encoding
// failure is returned unchanged and not retried.
TEST(StreamSchedule, AlignmentFailureRetriedIncrementally) {
  const Topology topology = topology_of(6);
  const std::vector<PendingTransfer> transfers = {
      transfer(5, 0x88108, {{3, 0x603E4}}, 28),
      transfer(4, 0x88544, {{3, 0x7C128}, {0, 0x7C024}, {5, 0x6043C}}, 54),
      transfer(1, 0x642D8, {{2, 0x80084}, {5, 0x64134}}, 27),
  };
  const SchedulingProblem problem(transfers, 6);
  const ReceiveLists lists = receive_lists(transfers, 6);
  const auto order = stream_wave_order(problem, 1, false);
  // The direct call proves that this phase still fails without the retry; if it were placed here,
  // the success below would say nothing about retrying.
  const auto deferred =
      zur_codegen::exchange::materialize_schedule_order(topology, problem, lists.bases, lists.counts, order, false);
  ASSERT_FALSE(deferred);
  ASSERT_EQ(deferred.error(), ExchangeLoweringError::exchange(
                                  zur_exchange::ExchangeError::schedule("SENDPICP instruction alignment")));

  // The optional lets the lambda fill in the result later. One dereference gives the expected
  // value or error, two give the schedule itself.
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> schedule;
  auto events = events_of("info", [&] {
    schedule = materialize_stream_schedule(topology, problem, lists.bases, lists.counts, 1, false);
  });
  ASSERT_TRUE(*schedule) << (*schedule).error().message();
  EXPECT_EQ((*schedule)->order, order);
  EXPECT_TRUE((*schedule)->builder.finish());
  EXPECT_TRUE(schedule_check::check_schedule(transfers, **schedule).empty());
  // One event announces the retry and one reports its outcome. An extra attempt or a silent one
  // would change the count.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            "INFO zur_codegen::exchange: retrying exchange schedule with incremental instruction-alignment "
            "validation transfers=3");
  EXPECT_TRUE(events[1].ends_with(" success=true")) << events[1];

  // A multicast that also lands on its own source tile: the encoder refuses
  // its row for another reason.
  const std::vector<PendingTransfer> refused = {transfer(4, 0x7C184, {{0, 0x641E8}, {1, 0x60378}, {4, 0x642B4}}, 29)};
  const SchedulingProblem refused_problem(refused, 6);
  const ReceiveLists refused_lists = receive_lists(refused, 6);
  // With a single transfer the order can only be {0}, so this direct call and the stream schedule
  // below face the same placement and their errors can be compared.
  const std::vector<std::size_t> only = {0};
  const auto expected = zur_codegen::exchange::materialize_schedule_order(topology, refused_problem, refused_lists.bases,
                                                                          refused_lists.counts, only, false);
  ASSERT_FALSE(expected);
  events = events_of("info", [&] {
    schedule = materialize_stream_schedule(topology, refused_problem, refused_lists.bases, refused_lists.counts, 4, true);
  });
  ASSERT_FALSE(*schedule);
  EXPECT_EQ((*schedule).error(), expected.error());
  // No event means no second attempt, even though the returned error alone could look the same
  // after one.
  EXPECT_TRUE(events.empty()) << events.front();
}

// Every exchange phase of the placed smoke programs gets a stream schedule,
// balanced or not, that keeps the checker's rules.
TEST(StreamSchedule, SmokePhasesPassTheChecker) {
  namespace lg = zur_codegen::low::graph;
  for (const auto workload : {exchange_smoke::Workload::Gemm, exchange_smoke::Workload::Mlp}) {
    const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(workload, 64);
    const std::uint16_t tiles = placed.program.graph->tile_count;
    const Topology topology = topology_of(tiles);
    // The repeat inputs depend on the program and not on a phase, so they are computed once and
    // shared by the phases below.
    const auto inputs = zur_codegen::exchange::repeat_inputs(placed.program.repeat_runs);
    ASSERT_TRUE(inputs) << inputs.error().message();
    for (const lg::ExchangePhase& phase : placed.program.graph->exchange_phases) {
      SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
      const auto transfers = zur_codegen::exchange::prepare_phase(placed.program, placed.placement, phase, *inputs);
      ASSERT_TRUE(transfers) << transfers.error().message();
      const auto receive = zur_codegen::exchange::receive_configuration(*transfers, tiles);
      ASSERT_TRUE(receive) << receive.error().message();
      const SchedulingProblem problem(*transfers, tiles);
      for (const bool balance : {false, true}) {
        const auto schedule = materialize_stream_schedule(topology, problem, receive->receive_bases,
                                                          receive->receive_counts, 128, balance);
        // Unlike the random phases, these must all be placed: a refusal fails the test.
        ASSERT_TRUE(schedule) << schedule.error().message();
        const auto faults = schedule_check::check_schedule(*transfers, *schedule);
        EXPECT_TRUE(faults.empty()) << faults.front();
      }
    }
  }
}

}  // namespace

}  // namespace exchange_stream_schedule_test
