/*
 * Tests the memory-order graph and the load figures computed from a phase. Hand-made cases fix the
 * exact edges, while random phases are compared with a brute-force relation over all pairs. The
 * graph may leave out edges that others imply, so the random test compares transitive closures
 * rather than edge sets. The remaining tests cover an empty phase, the cycle counts and tile
 * loads, and the lower bound with its saturation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_scheduling_problem_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::endpoint_work_lower_bound;
using zur_codegen::exchange::SchedulingProblem;
using zur_codegen::exchange::transfer_cycles;

using Edges = std::set<std::pair<std::size_t, std::size_t>>;

// Reads the predecessor lists only, so successors need their own checks. Being a set, the result
// hides repeated entries and the order of the lists.
Edges edges_of(const SchedulingProblem& p) {
  Edges edges;
  for (std::size_t to = 0; to < p.predecessors.size(); ++to) {
    for (std::size_t from : p.predecessors[to]) edges.emplace(from, to);
  }
  return edges;
}

PendingTransfer with_sources(PendingTransfer t, std::vector<std::uint32_t> addresses) {
  t.source_addresses = std::move(addresses);
  // The elements still describe the old addresses until this call.
  t.refresh_source_elements();
  return t;
}

TEST(SchedulingProblem, MemoryEdges) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    Edges edges;
  };
  // Lengths are in words of 4 bytes, so 8 words at 0x61000 end at 0x61020: a read from 0x6101C
  // overlaps the last word. In the touching case 4 words at 0x61000 end at 0x61010, just where the
  // next read begins. In the case of the last writer, transfer 0 has no direct edge to 2, 3 or 4,
  // because the path through 1 already orders them. In the last case a write at 0x6000C hits two
  // overlapping source ranges, yet one edge is expected.
  const Case cases[] = {
      {"reads of the same bytes are not ordered",
       {transfer(0, 0x60000, {{1, 0x60000}}, 8), transfer(0, 0x60000, {{2, 0x60000}}, 8)},
       {}},
      {"a write over an earlier read waits for it, wherever its own source lies",
       {transfer(1, 0x61000, {{2, 0x60000}}, 8), transfer(3, 0x70000, {{1, 0x61010}}, 8)},
       {{0, 1}}},
      {"a read of earlier written bytes waits for the write",
       {transfer(0, 0x60000, {{1, 0x61000}}, 8), transfer(1, 0x6101C, {{2, 0x60000}}, 8)},
       {{0, 1}}},
      {"writes of the same bytes are ordered by index",
       {transfer(0, 0x60000, {{2, 0x62000}}, 4), transfer(1, 0x60000, {{2, 0x6200C}}, 4)},
       {{0, 1}}},
      {"ranges that only touch are not ordered",
       {transfer(0, 0x60000, {{1, 0x61000}}, 4), transfer(1, 0x61010, {{2, 0x60000}}, 4),
        transfer(2, 0x60010, {{1, 0x60FF0}}, 4)},
       {}},
      {"a destination over its own source adds no self-edge",
       {transfer(0, 0x60000, {{0, 0x60008}, {1, 0x60000}}, 8)},
       {}},
      {"only the last writer and the readers since it precede",
       {transfer(0, 0x60000, {{1, 0x61000}}, 4), transfer(2, 0x60000, {{1, 0x61000}}, 4),
        transfer(1, 0x61000, {{3, 0x60000}}, 4), transfer(1, 0x61000, {{3, 0x64000}}, 4),
        transfer(2, 0x60000, {{1, 0x61000}}, 4)},
       {{0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 4}, {3, 4}}},
      {"every source address reads, each iteration once",
       {with_sources(transfer(0, 0, {{1, 0x60000}}, 4), {0x60000, 0x60008, 0x64000}),
        transfer(2, 0x60000, {{0, 0x64004}}, 1), transfer(2, 0x60000, {{0, 0x6000C}}, 1)},
       {{0, 1}, {0, 2}}},
  };
  for (const Case& c : cases) {
    const SchedulingProblem p(c.transfers, 4);
    EXPECT_EQ(edges_of(p), c.edges) << c.name;
    for (std::size_t i = 0; i < c.transfers.size(); ++i) {
      // edges_of has covered the predecessors; here each successor entry must have its matching
      // predecessor entry.
      for (std::size_t s : p.successors[i]) {
        const auto& preds = p.predecessors[s];
        EXPECT_TRUE(std::find(preds.begin(), preds.end(), i) != preds.end()) << c.name;
      }
    }
  }
}

TEST(SchedulingProblem, EmptyPhase) {
  const std::vector<PendingTransfer> none;
  const SchedulingProblem p(none, 3);
  EXPECT_TRUE(p.predecessors.empty());
  EXPECT_TRUE(p.successors.empty());
  EXPECT_EQ(p.tile_load, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(endpoint_work_lower_bound(none, 3), 0u);
  // With no tiles there is no load to take a maximum of, and the bound must still be 0.
  EXPECT_EQ(endpoint_work_lower_bound(none, 0), 0u);
}

// Paired transfers count items when their word count is even, and charge
// the partner as a sender; sends and receives of one tile are bounded apart.
TEST(SchedulingProblem, LoadsAndLowerBound) {
  const Topology topology = topology_of(8);
  const std::vector<PendingTransfer> transfers = {
      paired(topology, transfer(0, 0x60000, {{4, 0x60000}, {5, 0x60000}}, 8)),
      paired(topology, transfer(2, 0x60000, {{6, 0x60000}, {7, 0x60000}}, 7)),
      transfer(4, 0x68000, {{2, 0x68000}}, 5),
      transfer(6, 0x68000, {{4, 0x6C000}}, 3),
  };
  // 8 words are even and count as 4 items of two words; the 7 words of the next transfer are odd
  // and stay 7.
  EXPECT_EQ(transfer_cycles(transfers[0]), 4u);
  EXPECT_EQ(transfer_cycles(transfers[1]), 7u);
  PendingTransfer empty = transfers[0];
  empty.words = 0;
  EXPECT_EQ(transfer_cycles(empty), 0u);

  const SchedulingProblem p(transfers, 8);
  // Tile 1 and 3 are the partners of 0 and 2.
  EXPECT_EQ(p.tile_load, (std::vector<std::uint64_t>{4, 4, 7 + 5, 7, 4 + 5 + 3, 4, 7 + 3, 7}));
  // Tile 4: sends 5, receives 4 + 3; tile 2: sends 7, receives 5; tile 3
  // (partner) sends 7; tile 6: receives 7, sends 3.
  EXPECT_EQ(endpoint_work_lower_bound(transfers, 8), 7u);

  // Three different senders with 4148 words each, all into tile 1. No sender has more than 4148,
  // so the expected 12444 can come only from the receiving side.
  std::vector<PendingTransfer> heavy(3, transfer(0, 0x60000, {{1, 0x60000}}, 4148));
  heavy[1].source_tile = 2;
  heavy[2].source_tile = 3;
  EXPECT_EQ(endpoint_work_lower_bound(heavy, 4), 3u * 4148u);
}

TEST(SchedulingProblem, LowerBoundSaturates) {
  // 1,100,000 times 4148 is 4,562,800,000, above the 32-bit maximum of 4,294,967,295. A sum that
  // wrapped would give 267,832,704, so the test tells saturation from overflow.
  std::vector<PendingTransfer> many(1'100'000, transfer(0, 0x60000, {{1, 0x60000}}, 4148));
  EXPECT_EQ(endpoint_work_lower_bound(many, 2), 0xFFFFFFFFu);
}

bool common_byte(std::uint64_t a, std::uint64_t a_end, std::uint64_t b, std::uint64_t b_end) {
  return a < b_end && b < a_end;
}

// The brute-force relation: a < b share a byte on one tile and one of the
// two accesses writes.
bool conflicts(const PendingTransfer& a, const PendingTransfer& b) {
  struct Range {
    std::uint16_t tile;
    std::uint64_t start;
    std::uint64_t end;
    bool write;
  };
  // Flattens a transfer into one read range per source address and one write range per
  // destination. Only ranges of two different transfers are then compared, so a transfer never
  // conflicts with itself.
  const auto ranges = [](const PendingTransfer& t) {
    std::vector<Range> out;
    for (std::uint32_t s : t.source_addresses) out.push_back({t.source_tile, s, s + 4ull * t.words, false});
    for (const auto& d : t.destinations) out.push_back({d.tile, d.address, d.address + 4ull * t.words, true});
    return out;
  };
  for (const Range& x : ranges(a)) {
    for (const Range& y : ranges(b)) {
      if (x.tile == y.tile && (x.write || y.write) && common_byte(x.start, x.end, y.start, y.end)) return true;
    }
  }
  return false;
}

using Closure = std::vector<std::bitset<64>>;

// reach[i] holds the transfers that must come after i. The bitset limits n to 64; the random
// phases here have at most 40 transfers.
Closure closure_of(std::size_t n, const Edges& edges) {
  Closure reach(n);
  // Edges run upwards, so one pass from the top closes them.
  for (std::size_t i = n; i-- > 0;) {
    for (const auto& [from, to] : edges) {
      if (from != i) continue;
      reach[i].set(to);
      // reach[to] is already complete, as to is above i. With edges 0 to 1 and 1 to 2, step 1 sets
      // 2, then step 0 sets 1 and takes over 2.
      reach[i] |= reach[to];
    }
  }
  return reach;
}

TEST(SchedulingProblem, RandomPhasesMatchBruteForceOrder) {
  // The fixed seed repeats the same phases on each run, so the round number in a failure message
  // leads back to the same phase.
  std::mt19937 rng(27);
  const Topology topology = topology_of(6);
  for (int round = 0; round < 300; ++round) {
    const auto transfers = random_phase(rng, topology, RandomPhaseShape{6, 40, 64, true, true, true});
    const SchedulingProblem p(transfers, 6);
    Edges brute;
    for (std::size_t b = 0; b < transfers.size(); ++b) {
      for (std::size_t a = 0; a < b; ++a) {
        if (conflicts(transfers[a], transfers[b])) brute.emplace(a, b);
      }
    }
    const Edges edges = edges_of(p);
    // Each edge must join two transfers that really conflict, which equal closures alone would not
    // show: an extra edge from 0 to 2 vanishes behind 0 to 1 and 1 to 2.
    for (const auto& [from, to] : edges) ASSERT_TRUE(brute.contains({from, to})) << round;
    // Three writes of the same bytes give the brute relation 0-1, 0-2 and 1-2, while the graph may
    // keep only 0-1 and 1-2. Both close to the same order.
    ASSERT_EQ(closure_of(transfers.size(), edges), closure_of(transfers.size(), brute)) << round;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      for (const auto* list : {&p.predecessors[i], &p.successors[i]}) {
        // Finding no neighbour that is greater or equal means strictly ascending, so this also
        // rules out the duplicates that the set in edges_of would hide.
        ASSERT_TRUE(std::adjacent_find(list->begin(), list->end(), std::greater_equal<>()) == list->end()) << round;
      }
      for (std::size_t s : p.successors[i]) {
        // The binary search depends on ascending predecessor lists, which the loop above asserts
        // for each transfer in turn.
        ASSERT_TRUE(std::binary_search(p.predecessors[s].begin(), p.predecessors[s].end(), i));
      }
    }
  }
}

}  // namespace

}  // namespace exchange_scheduling_problem_test
