#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/order/point_to_point_matching_wave_order.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_map_matching_waves.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_matching_wave_order_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::SchedulingProblem;
using zur_codegen::exchange::order::augment_ready_matching;
using zur_codegen::exchange::order::kUnlayered;
using zur_codegen::exchange::order::point_to_point_matching_wave_order;
using zur_codegen::exchange::order::point_to_point_matching_waves;

PendingTransfer to(std::uint16_t source, std::uint16_t destination, std::uint32_t words = 8) {
  const std::uint32_t from = 0x60000 + 0x100u * destination;
  const std::uint32_t landing = 0x70000 + 0x100u * source;
  return transfer(source, from, {{destination, landing}}, words);
}

std::vector<std::size_t> identity_order(std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

TEST(MatchingWaveOrder, OnlyForEvenPointToPointPhases) {
  const Topology topology = topology_of(20);
  const auto fan = [](std::uint16_t from_zero) {
    // Tile 0 sends `from_zero` transfers, tiles 1 to 3 one each.
    std::vector<PendingTransfer> ts;
    for (std::uint16_t i = 0; i < from_zero; ++i) ts.push_back(to(0, 10 + i));
    for (std::uint16_t s = 1; s <= 3; ++s) ts.push_back(to(s, 16 + s));
    return ts;
  };
  PendingTransfer multicast = to(2, 3);
  multicast.destinations.push_back({4, 0x70000});
  PendingTransfer empty = to(2, 3);
  empty.words = 0;
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    bool ordered;
  };
  const Case cases[] = {
      {"one transfer", {to(0, 1)}, false},
      {"two point-to-point transfers", {to(0, 1), to(2, 3)}, true},
      {"a multicast", {to(0, 1), multicast}, false},
      {"a zero-word transfer", {to(0, 1), empty}, false},
      {"a paired transfer of odd words", {to(0, 1), paired(topology, to(2, 4, 7))}, false},
      {"a paired transfer of even words", {to(0, 1), paired(topology, to(2, 4, 6))}, true},
      // n = 7 over 4 senders: W = 2, and tile 0 sends M = 4 = 2W.
      {"most sends at twice the share", fan(4), true},
      // n = 8 over 4 senders: W = 2, M = 5.
      {"most sends above twice the share", fan(5), false},
  };
  for (const Case& c : cases) {
    const SchedulingProblem problem(c.transfers, 20);
    const auto order = point_to_point_matching_wave_order(problem, identity_order(c.transfers.size()));
    EXPECT_EQ(order.has_value(), c.ordered) << c.name;
  }
}

// Row 0 (transfers 0 to tile 2, 1 to tile 3) comes first in the greedy
// order and takes tile 2; row 1 can only reach tile 2, so the matching
// moves row 0 to tile 3.
TEST(MatchingWaveOrder, AugmentsToAMaximumWave) {
  const std::vector<PendingTransfer> transfers = {to(0, 2), to(0, 3), to(1, 2)};
  const SchedulingProblem problem(transfers, 4);
  const std::vector<std::size_t> greedy = {0, 2, 1};
  const auto waves = point_to_point_matching_waves(problem, greedy);
  ASSERT_TRUE(waves);
  EXPECT_EQ(*waves, (std::vector<std::vector<std::size_t>>{{2, 1}, {0}}));
  EXPECT_EQ(point_to_point_matching_wave_order(problem, greedy), (std::vector<std::size_t>{2, 1, 0}));
}

TEST(MatchingWaveOrder, AugmentingSearchFollowsLayers) {
  const std::vector<PendingTransfer> transfers = {to(0, 2), to(0, 3), to(1, 2)};
  const std::vector<std::vector<std::size_t>> candidates = {{0, 1}, {2}, {}, {}};
  std::vector<std::optional<std::size_t>> rows = {0, std::nullopt, std::nullopt, std::nullopt};
  std::vector<std::optional<std::uint16_t>> destinations = {std::nullopt, std::nullopt, 0, std::nullopt};
  // Row 0 one layer below row 1: the search moves it to tile 3.
  std::vector<std::uint32_t> layers = {1, 0, kUnlayered, kUnlayered};
  EXPECT_TRUE(augment_ready_matching(1, transfers, candidates, rows, destinations, 4, layers));
  EXPECT_EQ(rows, (std::vector<std::optional<std::size_t>>{1, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(destinations, (std::vector<std::optional<std::uint16_t>>{std::nullopt, std::nullopt, 1, 0}));
  // Row 0 in the same layer is not searched; row 1 fails and leaves the
  // layering.
  rows = {0, std::nullopt, std::nullopt, std::nullopt};
  destinations = {std::nullopt, std::nullopt, 0, std::nullopt};
  layers = {0, 0, kUnlayered, kUnlayered};
  EXPECT_FALSE(augment_ready_matching(1, transfers, candidates, rows, destinations, 4, layers));
  EXPECT_EQ(layers[1], kUnlayered);
  EXPECT_EQ(rows[0], std::optional<std::size_t>(0));
  EXPECT_EQ(destinations[2], std::optional<std::uint16_t>(0));
}

// Random point-to-point transfers among `tiles` tiles; addresses in a few
// windows so that some overlap and order one another.
std::vector<PendingTransfer> random_point_to_point(std::mt19937& rng, std::uint16_t tiles, std::size_t count) {
  const auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  std::vector<PendingTransfer> ts;
  while (ts.size() < count) {
    const auto source = static_cast<std::uint16_t>(pick(0, tiles - 1u));
    const auto destination = static_cast<std::uint16_t>(pick(0, tiles - 1u));
    if (source == destination) continue;
    ts.push_back(transfer(source, random_address(rng, 4), {{destination, random_address(rng, 4)}}, pick(1, 48)));
  }
  return ts;
}

// The size of a maximum matching of `edges` (row to destination), by
// trying every subset of destinations row by row.
std::size_t brute_force_matching(const std::vector<std::vector<std::uint16_t>>& edges) {
  std::map<std::pair<std::size_t, std::uint32_t>, std::size_t> memo;
  const auto best = [&](const auto& self, std::size_t row, std::uint32_t used) -> std::size_t {
    if (row == edges.size()) return 0;
    const auto at = memo.find({row, used});
    if (at != memo.end()) return at->second;
    std::size_t result = self(self, row + 1, used);
    for (std::uint16_t d : edges[row]) {
      if ((used >> d & 1u) == 0) result = std::max(result, 1 + self(self, row + 1, used | (1u << d)));
    }
    memo[{row, used}] = result;
    return result;
  };
  return best(best, 0, 0);
}

// Every wave is a matching of the ready candidates (each the earliest ready
// transfer of its source and destination) as large as a brute-force
// maximum matching, sorted by greedy position; of two transfers with one
// source and destination ready together the earlier in greedy order goes
// first; the waves hold every transfer once, in a topological order.
TEST(MatchingWaveOrder, RandomWavesAreMaximumMatchingsInGreedyOrder) {
  std::mt19937 rng(8117);
  std::size_t multi_phase_waves = 0;
  for (int round = 0; round < 300; ++round) {
    const auto tiles = static_cast<std::uint16_t>(4 + round % 6);
    const auto transfers = random_point_to_point(rng, tiles, 2 + round % 40);
    const std::size_t n = transfers.size();
    const SchedulingProblem problem(transfers, tiles);
    std::vector<std::size_t> greedy = identity_order(n);
    std::shuffle(greedy.begin(), greedy.end(), rng);
    if (round % 5 == 0) greedy.resize(n - n / 4);  // some transfers missing from it
    std::vector<std::size_t> position(n, SIZE_MAX);
    for (std::size_t i = 0; i < greedy.size(); ++i) position[greedy[i]] = i;
    const auto earlier = [&](std::size_t a, std::size_t b) {
      return std::pair(position[a], a) < std::pair(position[b], b);
    };

    const auto waves = point_to_point_matching_waves(problem, greedy);
    if (!waves) continue;
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<bool> placed(n, false);
    std::vector<std::size_t> order;
    for (const auto& wave : *waves) {
      std::vector<std::size_t> ready;
      for (std::size_t k = 0; k < n; ++k) {
        const bool free = std::all_of(problem.predecessors[k].begin(), problem.predecessors[k].end(),
                                      [&](std::size_t p) { return placed[p]; });
        if (!placed[k] && free) ready.push_back(k);
      }
      std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> candidate;
      for (std::size_t k : ready) {
        const auto key = std::pair(transfers[k].source_tile, transfers[k].destinations[0].tile);
        const auto at = candidate.find(key);
        if (at == candidate.end() || earlier(k, at->second)) candidate[key] = k;
      }
      std::map<std::uint16_t, std::vector<std::uint16_t>> rows;
      for (const auto& [key, k] : candidate) rows[key.first].push_back(key.second);
      std::vector<std::vector<std::uint16_t>> edges;
      for (const auto& [row, list] : rows) edges.push_back(list);
      std::set<std::uint16_t> senders, receivers;
      for (std::size_t k : wave) {
        const auto key = std::pair(transfers[k].source_tile, transfers[k].destinations[0].tile);
        ASSERT_EQ(candidate.at(key), k);
        EXPECT_TRUE(senders.insert(key.first).second);
        EXPECT_TRUE(receivers.insert(key.second).second);
      }
      EXPECT_EQ(wave.size(), brute_force_matching(edges));
      EXPECT_TRUE(std::is_sorted(wave.begin(), wave.end(), earlier));
      multi_phase_waves += wave.size() > 1;
      for (std::size_t k : wave) {
        placed[k] = true;
        order.push_back(k);
      }
    }
    ASSERT_EQ(order.size(), n);
    std::vector<std::size_t> at(n), wave_of(n);
    for (std::size_t i = 0; i < n; ++i) at[order[i]] = i;
    for (std::size_t w = 0; w < waves->size(); ++w) {
      for (std::size_t k : (*waves)[w]) wave_of[k] = w;
    }
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t p : problem.predecessors[k]) EXPECT_LT(at[p], at[k]);
    }
    // Same endpoints, ready in a common wave: the earlier in greedy order
    // goes first.
    const auto ready_wave = [&](std::size_t k) {
      std::size_t w = 0;
      for (std::size_t p : problem.predecessors[k]) w = std::max(w, wave_of[p] + 1);
      return w;
    };
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        if (a == b || !earlier(a, b) || transfers[a].source_tile != transfers[b].source_tile ||
            transfers[a].destinations[0].tile != transfers[b].destinations[0].tile) {
          continue;
        }
        const bool together = std::max(ready_wave(a), ready_wave(b)) <= std::min(wave_of[a], wave_of[b]);
        if (together) {
          EXPECT_LT(wave_of[a], wave_of[b]) << a << " " << b;
        }
      }
    }
    EXPECT_EQ(point_to_point_matching_wave_order(problem, greedy), order);
  }
  EXPECT_GT(multi_phase_waves, 200u);
}

// The wave order of a greedy schedule places as a schedule that keeps the
// checker's rules whenever it encodes.
TEST(MatchingWaveOrder, PlacedWaveOrdersPassTheChecker) {
  std::mt19937 rng(9029);
  std::size_t checked = 0;
  for (int round = 0; round < 40; ++round) {
    const auto tiles = static_cast<std::uint16_t>(round % 2 == 0 ? 8 : 16);
    const Topology topology = topology_of(tiles);
    const auto transfers = random_point_to_point(rng, tiles, 10 + round * 2);
    const SchedulingProblem problem(transfers, tiles);
    const ReceiveLists lists = receive_lists(transfers, tiles);
    const auto greedy = zur_codegen::exchange::materialize_greedy_schedule_with_priority(topology, problem, lists.bases,
                                                                                        lists.counts, 0);
    ASSERT_TRUE(greedy) << greedy.error().message();
    const auto order = point_to_point_matching_wave_order(problem, greedy->order);
    if (!order) continue;
    const auto schedule =
        zur_codegen::exchange::materialize_schedule_order(topology, problem, lists.bases, lists.counts, *order, false);
    if (!schedule) {
      EXPECT_TRUE(std::holds_alternative<ExchangeLoweringError::Exchange>(schedule.error().value))
          << round << ": " << schedule.error().message();
      continue;
    }
    EXPECT_EQ(schedule->order, *order);
    const auto faults = schedule_check::check_schedule(transfers, *schedule);
    EXPECT_TRUE(faults.empty()) << round << ": " << faults.front();
    ++checked;
  }
  EXPECT_GE(checked, 30u);
}

// The waves are those of the first bookkeeping (candidate lists rebuilt from
// per-source maps every wave): on random phases with and without memory
// dependencies, with shuffled, partial and greedy orders, and on all-to-all
// phases such as a transpose makes, whose waves drain many destinations at
// once.
TEST(MatchingWaveOrder, SameWavesAsTheMapBookkeeping) {
  std::mt19937 rng(4099);
  std::size_t compared = 0;
  for (int round = 0; round < 240; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const auto tiles = static_cast<std::uint16_t>(3 + round % 7);
    std::vector<PendingTransfer> transfers;
    if (round % 4 == 3) {
      // All to all, twice over, so that the second round of each pair is
      // ordered after the first by its memory.
      for (int twice = 0; twice < 2; ++twice) {
        for (std::uint16_t s = 0; s < tiles; ++s) {
          for (std::uint16_t d = 0; d < tiles; ++d) {
            if (s != d) transfers.push_back(to(s, d, 4 + static_cast<std::uint32_t>(rng() % 5)));
          }
        }
      }
    } else {
      transfers = random_point_to_point(rng, tiles, 4 + round % 60);
    }
    const std::size_t n = transfers.size();
    const SchedulingProblem problem(transfers, tiles);
    std::vector<std::size_t> greedy;
    if (round % 3 == 0) {
      const Topology topology = topology_of(tiles);
      const ReceiveLists lists = receive_lists(transfers, tiles);
      const auto schedule = zur_codegen::exchange::materialize_greedy_schedule_with_priority(
          topology, problem, lists.bases, lists.counts, 0);
      if (!schedule) continue;
      greedy = schedule->order;
    } else {
      greedy = identity_order(n);
      std::shuffle(greedy.begin(), greedy.end(), rng);
      if (round % 3 == 1) greedy.resize(n - n / 3);
    }
    const auto expected = map_matching_waves::map_matching_waves(problem, greedy);
    EXPECT_EQ(point_to_point_matching_waves(problem, greedy), expected);
    compared += expected.has_value();
  }
  EXPECT_GT(compared, 150u);
}

}  // namespace

}  // namespace exchange_matching_wave_order_test
