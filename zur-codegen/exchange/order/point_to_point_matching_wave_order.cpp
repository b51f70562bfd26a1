/*
 * Packs a point-to-point phase into waves by solving one matching per wave between source tiles,
 * called rows, and destination tiles. Ready transfers are grouped by endpoint pair, and the head
 * of each group is a candidate. Each wave copies the candidates, alternates layering and
 * augmenting rounds until no free destination can be reached, then places the matched transfers.
 * Placement releases successors, which compete only from the next wave on, so predecessors come
 * first. The matching lists are reused and must be back in their empty state before the next wave
 * starts.
 */
#include "zur-codegen/exchange/order/point_to_point_matching_wave_order.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "zur-codegen/exchange/exchange_item_width.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange::order {

namespace {

// A transfer missing from the greedy order.
constexpr std::size_t kNoWavePosition = std::numeric_limits<std::size_t>::max();

// Reads the first destination unconditionally, so the transfer must have one; the phase check
// tests the count before calling this.
std::uint16_t wave_destination_of(const PendingTransfer& t) { return t.destinations.front().tile; }

}  // namespace

// Point-to-point only, and no tile carrying much more than an even share:
// otherwise the waves cannot fill and the greedy schedule is hard to beat.
bool waves_fit_phase(const SchedulingProblem& problem) {
  const std::size_t n = problem.transfers.size();
  if (n < 2) return false;
  std::vector<std::size_t> sends(problem.tile_count, 0);
  std::vector<std::size_t> receives(problem.tile_count, 0);
  for (const PendingTransfer& t : problem.transfers) {
    if (t.destinations.size() != 1) return false;
    ZUR_ASSERT(t.source_tile < problem.tile_count && wave_destination_of(t) < problem.tile_count,
               "transfer tiles lie inside the phase");
    ++sends[t.source_tile];
    ++receives[wave_destination_of(t)];
  }
  const auto used = [](const std::vector<std::size_t>& counts) {
    return static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](std::size_t c) { return c > 0; }));
  };
  const std::size_t most = std::max(*std::max_element(sends.begin(), sends.end()),
                                    *std::max_element(receives.begin(), receives.end()));
  // With 10 transfers, 4 sending and 5 receiving tiles, the share is ceil(10 / 4) = 3, so a tile
  // with 6 sends passes and one with 7 turns the phase down. The smaller side divides because it
  // caps how many transfers one wave can hold.
  const std::size_t share = zur_common::div_ceil(n, std::max<std::size_t>(1, std::min(used(sends), used(receives))));
  return most <= zur_common::saturating_mul<std::size_t>(2, share);
}

bool wave_payload_fits(const PendingTransfer& t) {
  return t.words != 0 && !(t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0);
}

// Lays out the rows of one matching round breadth first from the unmatched
// rows; true when some search reaches a free destination.
bool layer_wave_rows(std::span<const std::uint16_t> rows, std::span<const PendingTransfer> transfers,
                     std::span<const std::vector<std::size_t>> candidates,
                     std::span<const std::optional<std::size_t>> row_matches,
                     std::span<const std::optional<std::uint16_t>> destination_matches,
                     std::span<std::uint32_t> layers, std::vector<std::uint16_t>& queue) {
  queue.clear();
  for (std::uint16_t row : rows) {
    // Matched rows lose their old layer first and rejoin only when the search reaches them through
    // the destination they hold.
    if (row_matches[row]) {
      layers[row] = kUnlayered;
      continue;
    }
    layers[row] = 0;
    queue.push_back(row);
  }
  bool free_seen = false;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint16_t row = queue[head];
    for (std::size_t k : candidates[row]) {
      // The search goes on past the first free destination, so every reachable row gets a layer. A
      // row's own matched destination leads back to itself and is skipped, being layered already.
      const auto matched = destination_matches[wave_destination_of(transfers[k])];
      if (!matched) {
        free_seen = true;
      } else if (layers[*matched] == kUnlayered) {
        layers[*matched] = layers[row] + 1;
        queue.push_back(*matched);
      }
    }
  }
  return free_seen;
}


bool augment_ready_matching(std::uint16_t row, std::span<const PendingTransfer> transfers,
                            std::span<const std::vector<std::size_t>> candidates,
                            std::span<std::optional<std::size_t>> row_matches,
                            std::span<std::optional<std::uint16_t>> destination_matches, std::uint16_t tile_count,
                            std::span<std::uint32_t> layers) {
  ZUR_ASSERT(row < tile_count && candidates.size() >= tile_count && row_matches.size() >= tile_count &&
                 destination_matches.size() >= tile_count && layers.size() >= tile_count,
             "matching lists cover every tile");
  if (layers[row] == kUnlayered) return false;
  for (std::size_t k : candidates[row]) {
    const std::uint16_t destination = wave_destination_of(transfers[k]);
    const auto matched = destination_matches[destination];
    // Going exactly one layer deeper rules out cycles in the recursion. Say row A holds x and
    // could use free y, while unmatched B wants only x: B is layer 0 and A layer 1, so A moves to
    // y first and B then takes over x.
    if (!matched || (layers[*matched] == layers[row] + 1 &&
                     augment_ready_matching(*matched, transfers, candidates, row_matches, destination_matches,
                                            tile_count, layers))) {
      row_matches[row] = k;
      destination_matches[destination] = row;
      return true;
    }
  }
  // A dead end stays out for the rest of the round, so other searches don't walk it again.
  layers[row] = kUnlayered;
  return false;
}

std::optional<std::vector<std::vector<std::size_t>>> point_to_point_matching_waves(
    const SchedulingProblem& problem, std::span<const std::size_t> greedy_order) {
  if (!waves_fit_phase(problem)) return std::nullopt;
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::uint16_t tiles = problem.tile_count;

  std::vector<std::size_t> position(n, kNoWavePosition);
  for (std::size_t i = 0; i < greedy_order.size(); ++i) {
    const std::size_t k = greedy_order[i];
    // The first occurrence counts when the greedy order repeats an index, and indices outside the
    // phase are ignored.
    if (k < n && position[k] == kNoWavePosition) position[k] = i;
  }
  const auto earlier = [&](std::size_t a, std::size_t b) {
    return std::pair(position[a], a) < std::pair(position[b], b);
  };

  // Per source tile and destination, the ready transfers in greedy order;
  // the first of each set heads it. Per source tile, the heads of all its
  // sets in greedy order: exactly the tile's candidates of a wave, kept as
  // transfers become ready and leave, so that a wave only copies them.
  using Ready = std::pair<std::size_t, std::size_t>;
  std::vector<std::map<std::uint16_t, std::set<Ready>>> ready(tiles);
  std::vector<std::vector<Ready>> heads(tiles);
  const auto add_head = [&](std::uint16_t source, Ready head) {
    std::vector<Ready>& list = heads[source];
    list.insert(std::upper_bound(list.begin(), list.end(), head), head);
  };
  const auto remove_head = [&](std::uint16_t source, Ready head) {
    std::vector<Ready>& list = heads[source];
    // The head must be in the list: the erase has no check for a miss.
    list.erase(std::lower_bound(list.begin(), list.end(), head));
  };
  const auto make_ready = [&](std::size_t k) {
    const PendingTransfer& t = transfers[k];
    std::set<Ready>& members = ready[t.source_tile][wave_destination_of(t)];
    const Ready entry{position[k], k};
    // A later entry waits behind the current head and leaves the candidate list alone. An earlier
    // one replaces the head there, so each set keeps exactly one entry in the list.
    if (!members.empty() && !(entry < *members.begin())) {
      members.insert(entry);
      return;
    }
    if (!members.empty()) remove_head(t.source_tile, *members.begin());
    members.insert(entry);
    add_head(t.source_tile, entry);
  };
  std::vector<std::size_t> remaining(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!wave_payload_fits(transfers[k])) return std::nullopt;
    remaining[k] = problem.predecessors[k].size();
    if (remaining[k] == 0) make_ready(k);
  }

  std::vector<std::vector<std::size_t>> candidates(tiles);
  std::vector<std::optional<std::size_t>> row_matches(tiles);
  std::vector<std::optional<std::uint16_t>> destination_matches(tiles);
  std::vector<std::uint32_t> layers(tiles, kUnlayered);
  std::vector<std::uint16_t> rows;
  std::vector<std::uint16_t> queue;
  std::vector<std::vector<std::size_t>> waves;
  std::size_t placed = 0;
  while (placed < n) {
    rows.clear();
    for (std::uint16_t source = 0; source < tiles; ++source) {
      if (heads[source].empty()) continue;
      // Being a copy, this keeps transfers released during the wave's placement from slipping into
      // it.
      for (const Ready& head : heads[source]) candidates[source].push_back(head.second);
      rows.push_back(source);
    }
    // Rows search in the order of their earliest candidate; a listed row has at least one, so
    // reading the front is valid.
    std::sort(rows.begin(), rows.end(),
              [&](std::uint16_t a, std::uint16_t b) { return earlier(candidates[a].front(), candidates[b].front()); });

    while (layer_wave_rows(rows, transfers, candidates, row_matches, destination_matches, layers, queue)) {
      bool augmented = false;
      for (std::uint16_t row : rows) {
        if (!row_matches[row]) {
          // The call stands left of the `||` so that it runs for every unmatched row; the other
          // way round, the first success would short-circuit the rest of the round.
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
      // Matches are made only through candidates, so walking them frees every destination the wave
      // used without a pass over all tiles.
      for (std::size_t k : candidates[row]) destination_matches[wave_destination_of(transfers[k])].reset();
      candidates[row].clear();
      row_matches[row].reset();
      layers[row] = kUnlayered;
    }
    // Nothing was ready although transfers remain, as when predecessors form a cycle.
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(), earlier);

    for (std::size_t k : wave) {
      const PendingTransfer& t = transfers[k];
      const Ready entry{position[k], k};
      auto& by_destination = ready[t.source_tile];
      const auto members = by_destination.find(wave_destination_of(t));
      // A matched transfer headed its set when the wave began, but a
      // transfer made ready by an earlier one of this wave may head it now.
      std::set<Ready>& set = members->second;
      // Say this transfer has position 5 and an earlier one of the wave released position 3 with
      // the same endpoints: the newcomer already took its place among the heads, so only the set
      // entry goes.
      const bool heads_set = *set.begin() == entry;
      set.erase(entry);
      if (heads_set) {
        remove_head(t.source_tile, entry);
        if (!set.empty()) add_head(t.source_tile, *set.begin());
      }
      if (set.empty()) by_destination.erase(members);
      for (std::size_t u : problem.successors[k]) {
        if (--remaining[u] == 0) make_ready(u);
      }
    }
    // Counted before the move, after which the wave's size can't be relied on.
    placed += wave.size();
    waves.push_back(std::move(wave));
  }
  return waves;
}

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(const SchedulingProblem& problem,
                                                                           std::span<const std::size_t> greedy_order) {
  auto waves = point_to_point_matching_waves(problem, greedy_order);
  if (!waves) return std::nullopt;
  std::vector<std::size_t> order;
  order.reserve(problem.transfers.size());
  for (const auto& wave : *waves) order.insert(order.end(), wave.begin(), wave.end());
  return order;
}

}  // namespace zur_codegen::exchange::order
