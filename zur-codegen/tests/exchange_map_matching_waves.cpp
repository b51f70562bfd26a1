/*
 * Builds waves in which each source sends at most one transfer and each destination receives at
 * most one. Transfers without predecessors start in the ready sets. Each round takes the earliest
 * ready transfer per source and destination as a candidate, grows a matching over the candidates
 * until no search extends it, and emits the result in greedy order. Placing a wave releases
 * successors into the ready sets for the next round.
 */
#include "zur-codegen/tests/exchange_map_matching_waves.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "zur-codegen/exchange/exchange_item_width.hpp"
#include "zur-codegen/exchange/order/point_to_point_matching_wave_order.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace map_matching_waves {

namespace {

using namespace zur_codegen::exchange;
using namespace zur_codegen::exchange::order;

constexpr std::size_t kNoWavePosition = std::numeric_limits<std::size_t>::max();

std::uint16_t wave_destination_of(const PendingTransfer& t) { return t.destinations.front().tile; }

}  // namespace

std::optional<std::vector<std::vector<std::size_t>>> map_matching_waves(const SchedulingProblem& problem,
                                                                        std::span<const std::size_t> greedy_order) {
  if (!waves_fit_phase(problem)) return std::nullopt;
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::uint16_t tiles = problem.tile_count;

  // The first occurrence in the greedy order wins, and out-of-range entries are ignored. Transfers
  // missing from it keep the maximum position, so they sort last, by index. Greedy order {0, 2, 1}
  // gives positions {0, 2, 1}.
  std::vector<std::size_t> position(n, kNoWavePosition);
  for (std::size_t i = 0; i < greedy_order.size(); ++i) {
    const std::size_t k = greedy_order[i];
    if (k < n && position[k] == kNoWavePosition) position[k] = i;
  }
  const auto earlier = [&](std::size_t a, std::size_t b) {
    return std::pair(position[a], a) < std::pair(position[b], b);
  };

  // Per source tile, the ready transfers by destination, each set in
  // greedy order.
  using ReadyByDestination = std::map<std::uint16_t, std::set<std::pair<std::size_t, std::size_t>>>;
  std::vector<ReadyByDestination> ready(tiles);
  std::set<std::uint16_t> sources;
  const auto make_ready = [&](std::size_t k) {
    const PendingTransfer& t = transfers[k];
    ready[t.source_tile][wave_destination_of(t)].insert({position[k], k});
    sources.insert(t.source_tile);
  };
  std::vector<std::size_t> remaining(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!wave_payload_fits(transfers[k])) return std::nullopt;
    remaining[k] = problem.predecessors[k].size();
    if (remaining[k] == 0) make_ready(k);
  }

  std::vector<std::vector<std::size_t>> candidates(tiles);
  // These vectors are reused by every wave, so each round must hand them back cleared.
  std::vector<std::optional<std::size_t>> row_matches(tiles);
  std::vector<std::optional<std::uint16_t>> destination_matches(tiles);
  std::vector<std::uint32_t> layers(tiles, kUnlayered);
  std::vector<std::uint16_t> rows;
  std::vector<std::uint16_t> queue;
  std::vector<std::vector<std::size_t>> waves;
  std::size_t placed = 0;
  while (placed < n) {
    rows.clear();
    for (std::uint16_t source : sources) {
      for (const auto& [destination, members] : ready[source]) candidates[source].push_back(members.begin()->second);
      std::sort(candidates[source].begin(), candidates[source].end(), earlier);
      rows.push_back(source);
    }
    std::sort(rows.begin(), rows.end(),
              [&](std::uint16_t a, std::uint16_t b) { return earlier(candidates[a].front(), candidates[b].front()); });

    // Each pass relayers the rows from the current matching, then tries every unmatched row. The
    // augment call stands left of the || so that an earlier success cannot short-circuit it.
    while (layer_wave_rows(rows, transfers, candidates, row_matches, destination_matches, layers, queue)) {
      bool augmented = false;
      for (std::uint16_t row : rows) {
        if (!row_matches[row]) {
          augmented = augment_ready_matching(row, transfers, candidates, row_matches, destination_matches, tiles,
                                             layers) ||
                      augmented;
        }
      }
      if (!augmented) break;
    }

    std::vector<std::size_t> wave;
    for (std::uint16_t row : rows) {
      if (row_matches[row]) wave.push_back(*row_matches[row]);
      // Matched destinations come from the candidate lists, so walking those resets them all; this
      // must precede the clear.
      for (std::size_t k : candidates[row]) destination_matches[wave_destination_of(transfers[k])].reset();
      candidates[row].clear();
      row_matches[row].reset();
      layers[row] = kUnlayered;
    }
    // Without this exit, transfers that never become ready would keep the loop running forever.
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(), earlier);

    for (std::size_t k : wave) {
      const PendingTransfer& t = transfers[k];
      ReadyByDestination& by_destination = ready[t.source_tile];
      const auto members = by_destination.find(wave_destination_of(t));
      members->second.erase({position[k], k});
      // Empty sets and idle sources must go, because the next round dereferences the first member
      // of each set and the front of each candidate list.
      if (members->second.empty()) by_destination.erase(members);
      if (by_destination.empty()) sources.erase(t.source_tile);
      for (std::size_t u : problem.successors[k]) {
        // A successor reaching zero here waits for the next round, since this wave is already
        // fixed.
        if (--remaining[u] == 0) make_ready(u);
      }
    }
    placed += wave.size();
    waves.push_back(std::move(wave));
  }
  return waves;
}

}  // namespace map_matching_waves
