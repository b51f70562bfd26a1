/*
 * Rewrites multicast exchange phases so that spare tiles first gather the pieces of a panel and
 * then multicast it whole. For each phase, exchanges with the same destination shards are grouped,
 * the destinations are cut into panels, and each panel gets its own relay tile. The relay shards
 * are appended to the graph's value table before the estimates are compared, because the new
 * exchanges refer to them. A phase is replaced only if the estimate improves; otherwise the table
 * is cut back to its former size and the phase stays as it was.
 */
#include "zur-codegen/low/expand/relay/select.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/program/exchange_phase_estimate.hpp"
#include "zur-codegen/low/expand/relay/panels.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::expand::relay {

namespace {

using graph::BlockValue;
using graph::BlockValueId;
using graph::LogicalExchange;
using graph::ShardView;
using mid::layout::ShardExtent;

constexpr const char* kTarget = "zur_codegen::low::expand::relay";

// The shard whose storage `id` shares, following aliases a bounded number of steps.
BlockValueId root_of(const std::vector<BlockValue>& values, BlockValueId id) {
  // The bound is the table size, so a chain of aliases that loops back on itself still ends.
  for (std::size_t step = 0; step <= values.size(); ++step) {
    const auto& definition = values[id.index].definition.value;
    if (const auto* alias = std::get_if<graph::ShardDefinition::Alias>(&definition)) {
      id = alias->target;
    } else if (const auto* writable = std::get_if<graph::ShardDefinition::WritableAlias>(&definition)) {
      id = writable->target;
    } else {
      break;
    }
  }
  return id;
}

bool has_multicast(const std::vector<LogicalExchange>& exchanges) {
  return std::any_of(exchanges.begin(), exchanges.end(), [](const auto& e) { return e.destinations.size() >= 2; });
}

// Relaying would reorder a write to storage the same phase reads.
bool reads_a_destination(const std::vector<BlockValue>& values, const std::vector<LogicalExchange>& exchanges) {
  // Storage roots are compared instead of shard ids, since two different ids can name the same
  // storage through aliases.
  std::set<BlockValueId> sources;
  for (const LogicalExchange& e : exchanges) sources.insert(root_of(values, e.source.shard));
  for (const LogicalExchange& e : exchanges) {
    for (const ShardView& d : e.destinations) {
      if (sources.contains(root_of(values, d.shard))) return true;
    }
  }
  return false;
}

bool unpadded(const std::vector<ShardExtent>& extents) {
  return std::all_of(extents.begin(), extents.end(), [](const auto& e) { return e.logical_end == e.physical_end; });
}

// A multicast whose destinations take the source's piece, unpadded, in the
// source's own precision and element order.
bool joins_a_group(const std::vector<BlockValue>& values, const LogicalExchange& exchange) {
  // A single destination gains nothing from a relay and is left alone, as are exchanges already in
  // `Panels` order.
  if (exchange.destinations.size() < 2 || exchange.order == copy::CopyOrder::Panels) return false;
  const auto& source = values[exchange.source.shard.index].tensor_type.format;
  return std::all_of(exchange.destinations.begin(), exchange.destinations.end(), [&](const ShardView& d) {
    const auto& format = values[d.shard.index].tensor_type.format;
    return format.precision == source.precision && format.layout.order == source.layout.order &&
           d.extents == exchange.source.extents && unpadded(d.extents);
  });
}

// Sorted destination shards → the phase positions of the exchanges with exactly those.
using Groups = std::map<std::vector<BlockValueId>, std::vector<std::size_t>>;

Groups candidate_groups(const std::vector<BlockValue>& values, const std::vector<LogicalExchange>& exchanges) {
  Groups groups;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (!joins_a_group(values, exchanges[i])) continue;
    std::vector<BlockValueId> key;
    for (const ShardView& d : exchanges[i].destinations) key.push_back(d.shard);
    // Sorting makes the order of destinations irrelevant: exchanges to shards 7, 3 and to 3, 7
    // fall into one group.
    std::sort(key.begin(), key.end());
    groups[std::move(key)].push_back(i);
  }
  return groups;
}

struct Group {
  std::vector<BlockValueId> destinations;
  std::vector<std::size_t> exchanges;
  std::vector<PanelExtents> panels;
};

// The groups whose destinations can be cut into panels, in key order; none
// when the phase needs more panels than there are tiles.
std::optional<std::vector<Group>> accepted_groups(const graph::TileGraph& graph, const Groups& groups) {
  std::vector<Group> accepted;
  std::uint64_t panel_count = 0;
  for (const auto& [key, exchanges] : groups) {
    const BlockValue& first = graph.values[key.front().index];
    // The panels are cut from the first destination only and then sent to all, so every
    // destination shard must have the same extents. A group that fails this is skipped, and its
    // exchanges stay direct.
    const bool identical = std::all_of(key.begin(), key.end(),
                                       [&](BlockValueId d) { return graph.values[d.index].extents == first.extents; });
    if (!identical) continue;
    auto panels = destination_panels(first);
    if (!panels) continue;
    // Counted across groups, because every panel of the phase takes a tile of its own: on 100
    // tiles, groups of 60 and 50 panels make 110 and the whole phase is given up.
    panel_count += panels->size();
    if (panel_count > graph.tile_count) return std::nullopt;
    accepted.push_back(Group{key, exchanges, std::move(*panels)});
  }
  return accepted;
}

// Elements times element size, in 64 bits.
std::uint64_t extent_bytes(const std::vector<ShardExtent>& extents, const mid::layout::Precision& precision) {
  std::uint64_t bytes = precision.element_size();
  // Physical lengths count: 64 rows by 16 columns at 2 bytes an element are 2048 bytes.
  for (const ShardExtent& e : extents) bytes *= std::uint64_t{e.physical_end} - e.start;
  return bytes;
}

// The part of `extents` inside `panel`, axis by axis; none when it is empty there.
std::optional<std::vector<ShardExtent>> piece_of(const std::vector<ShardExtent>& extents, const PanelExtents& panel) {
  if (extents.size() != panel.size()) return std::nullopt;
  std::vector<ShardExtent> piece;
  for (std::size_t axis = 0; axis < panel.size(); ++axis) {
    const std::uint32_t start = std::max(extents[axis].start, panel[axis].start);
    // The logical end cuts off padding, so the piece has none: source rows 16..32 within panel
    // rows 0..64 give 16..32.
    const std::uint32_t end = std::min(extents[axis].logical_end, panel[axis].logical_end);
    if (start >= end) return std::nullopt;
    piece.push_back(ShardExtent{panel[axis].axis, start, end, end});
  }
  return piece;
}

// Whether the pieces, taken by their row start, cover the panel exactly once.
bool tiles_panel(std::vector<const std::vector<ShardExtent>*> pieces, const PanelExtents& panel,
                 std::uint64_t piece_bytes, std::uint64_t panel_bytes) {
  // The last two axes are rows and columns; the leading ones hold a single index in each panel.
  const std::size_t rows = panel.size() - 2;
  const std::size_t columns = panel.size() - 1;
  std::stable_sort(pieces.begin(), pieces.end(),
                   [&](const auto* a, const auto* b) { return (*a)[rows].start < (*b)[rows].start; });
  // `next` is the first row not yet covered. Pieces 0..32 and 32..64 move it to 32 and then 64,
  // while 0..32 followed by 40..64 fails on the gap, and an overlap fails the same way. Each piece
  // must also span the panel's full column chunk.
  std::uint32_t next = panel[rows].start;
  for (const auto* piece : pieces) {
    if ((*piece)[rows].start != next || (*piece)[columns] != panel[columns]) return false;
    next = (*piece)[rows].logical_end;
  }
  return next == panel[rows].physical_end && piece_bytes == panel_bytes;
}

// The relayed form of a phase: its new exchange list and the buffer bytes
// its relay shards add per tile.
struct Relays {
  std::vector<LogicalExchange> exchanges;
  std::vector<std::uint64_t> buffer_bytes;
  std::uint64_t count = 0;
};

void truncate(std::vector<BlockValue>& values, std::size_t size) {
  // Relay shards are appended at the end, so cutting back to the size saved beforehand removes
  // just those. `size` must not exceed the current length.
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(size), values.end());
}

// Appends the relay shards of every accepted group to the graph and builds
// the new list; none (the shards already appended left for the caller to
// truncate) when a panel finds no relay tile or its pieces do not tile it.
std::expected<std::optional<Relays>, ExpansionError> build_relays(graph::TileGraph& graph,
                                                                  const std::vector<LogicalExchange>& exchanges,
                                                                  const std::vector<Group>& groups) {
  Relays relays;
  relays.buffer_bytes.assign(graph.tile_count, 0);
  std::vector<LogicalExchange> gathers;
  std::vector<LogicalExchange> multicasts;
  std::vector<bool> relayed(exchanges.size(), false);
  // Kept across all groups, so no tile relays two panels in one phase and buffer bytes do not pile
  // up on it.
  std::set<std::uint16_t> relay_tiles;

  for (const Group& group : groups) {
    // Tiles that send or receive in this group may not relay for it, though they may still relay
    // for another group.
    std::set<std::uint16_t> involved;
    for (BlockValueId d : group.destinations) involved.insert(graph.values[d.index].tile);
    for (std::size_t i : group.exchanges) involved.insert(graph.values[exchanges[i].source.shard.index].tile);
    // A copy: appending relay shards moves the table.
    const mid::layout::TensorType destination_type = graph.values[group.destinations.front().index].tensor_type;
    const mid::layout::Precision& precision = destination_type.format.precision;

    for (const PanelExtents& panel : group.panels) {
      std::optional<std::uint16_t> tile;
      // Searches from the highest tile down: with 8 tiles, of which 7 and 6 are taken, tile 5 is
      // chosen. Since `t` is unsigned, the decrement sits in the condition, which lets tile 0 be
      // tried and then ends the loop.
      for (std::uint32_t t = graph.tile_count; t-- > 0;) {
        const auto candidate = static_cast<std::uint16_t>(t);
        if (!involved.contains(candidate) && !relay_tiles.contains(candidate)) {
          tile = candidate;
          break;
        }
      }
      if (!tile) return std::nullopt;
      if (graph.values.size() > 0xFFFFFFFFull) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
      // This is the position the relay shard will take when it is pushed below, so nothing else
      // may be appended to the table in between.
      const BlockValueId relay{static_cast<std::uint32_t>(graph.values.size())};
      const std::uint64_t panel_bytes = extent_bytes(panel, precision);
      if (panel_bytes > 0xFFFFFFFFull) {
        return std::unexpected(ExpansionError{ExpansionError::Storage{storage::StorageError::overflow()}});
      }

      std::vector<LogicalExchange> panel_gathers;
      std::vector<std::vector<ShardExtent>> pieces;
      std::uint64_t piece_bytes = 0;
      for (std::size_t i : group.exchanges) {
        auto piece = piece_of(exchanges[i].source.extents, panel);
        // A source that holds nothing of this panel sends nothing to its relay.
        if (!piece) continue;
        piece_bytes += extent_bytes(*piece, precision);
        panel_gathers.push_back(LogicalExchange{
            ShardView{exchanges[i].source.shard, *piece}, {ShardView{relay, *piece}}, exchanges[i].order});
        // Moved only after the gather has taken its own copies of the piece.
        pieces.push_back(std::move(*piece));
      }
      std::vector<const std::vector<ShardExtent>*> by_row;
      // Pointers are taken only once `pieces` has stopped growing, as a reallocation would leave
      // them dangling.
      for (const auto& piece : pieces) by_row.push_back(&piece);
      if (!tiles_panel(std::move(by_row), panel, piece_bytes, panel_bytes)) return std::nullopt;

      // The relay shard takes the destinations' precision and element order, so the panel can pass
      // through without a change of format; only the memory class is set anew.
      mid::layout::TensorType type = destination_type;
      type.format.layout.memory_class = mid::layout::MemoryClass::Zur21Standard;
      graph.values.push_back(
          BlockValue{std::move(type), panel, {graph::ShardDefinition::ExchangeStaging{}}, relay, *tile});
      relay_tiles.insert(*tile);
      relays.buffer_bytes[*tile] += panel_bytes;
      ++relays.count;
      gathers.insert(gathers.end(), panel_gathers.begin(), panel_gathers.end());
      LogicalExchange multicast{ShardView{relay, panel}, {}, copy::CopyOrder::Physical};
      for (BlockValueId d : group.destinations) multicast.destinations.push_back(ShardView{d, panel});
      multicasts.push_back(std::move(multicast));
    }
    for (std::size_t i : group.exchanges) relayed[i] = true;
  }

  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (!relayed[i]) relays.exchanges.push_back(exchanges[i]);
  }
  // Gathers come before multicasts because a relay buffer has to be filled before it is sent on.
  // Exchanges outside the groups keep their relative order at the front.
  relays.exchanges.insert(relays.exchanges.end(), gathers.begin(), gathers.end());
  relays.exchanges.insert(relays.exchanges.end(), multicasts.begin(), multicasts.end());
  return relays;
}

std::uint64_t largest(const std::vector<std::uint64_t>& figures) {
  return figures.empty() ? 0 : *std::max_element(figures.begin(), figures.end());
}

std::expected<void, ExpansionError> relay_phase(graph::TileGraph& graph, std::size_t index,
                                                estimate::geometry::GeometryAnalysis& analysis) {
  const std::vector<LogicalExchange>& exchanges = graph.exchange_phases[index].exchanges;
  if (!has_multicast(exchanges) || reads_a_destination(graph.values, exchanges)) return {};
  const auto groups = accepted_groups(graph, candidate_groups(graph.values, exchanges));
  // Having no usable group is not an error; the phase simply keeps its direct exchanges.
  if (!groups || groups->empty()) return {};

  const std::size_t rollback = graph.values.size();
  auto relays = build_relays(graph, exchanges, *groups);
  // An error and a missing result both leave relay shards behind, so the table is cut back in
  // either case, but only the error is passed on.
  if (!relays || !*relays) {
    truncate(graph.values, rollback);
    if (!relays) return std::unexpected(relays.error());
    return {};
  }
  auto before = estimate::program::exchange_phase_estimate(graph, exchanges, analysis);
  auto after = before ? estimate::program::exchange_phase_estimate(graph, (*relays)->exchanges, analysis) : before;
  if (!before || !after) {
    truncate(graph.values, rollback);
    return std::unexpected(before ? after.error() : before.error());
  }

  std::uint64_t after_bytes = 0;
  // Relay buffers are added to the exchange tables tile by tile before the maximum is taken, so a
  // tile with a 400-byte table and a 2048-byte buffer counts as 2448.
  for (std::size_t t = 0; t < graph.tile_count && t < after->table_bytes.size(); ++t) {
    after_bytes = std::max(after_bytes, after->table_bytes[t] + (*relays)->buffer_bytes[t]);
  }
  const std::uint64_t before_bytes = largest(before->table_bytes);
  // Cycles may stay equal, but the largest per-tile byte count must drop: 3000 to 2448 at equal
  // cycles is kept, 2448 to 2448 is undone.
  if (after->cycles > before->cycles || before->table_bytes.empty() || after_bytes >= before_bytes) {
    truncate(graph.values, rollback);
    return {};
  }
  // From here on the relay shards must stay in the table, since the new exchanges name them by
  // index.
  graph.exchange_phases[index].exchanges = std::move((*relays)->exchanges);
  ZUR_LOG(Debug, kTarget, "selected packed multicast relays", zur_common::log::field("phase", index),
          zur_common::log::field("relays", (*relays)->count), zur_common::log::field("before_cycles", before->cycles),
          zur_common::log::field("after_cycles", after->cycles), zur_common::log::field("before_bytes", before_bytes),
          zur_common::log::field("after_bytes", after_bytes));
  return {};
}

}  // namespace

std::expected<void, ExpansionError> select(graph::TileGraph& graph, estimate::geometry::GeometryAnalysis& analysis) {
  // Each phase records its own rollback size, so undoing one removes no relay shards of an earlier
  // phase. An error stops the walk and leaves earlier phases rewritten.
  for (std::size_t index = 0; index < graph.exchange_phases.size(); ++index) {
    auto relayed = relay_phase(graph, index, analysis);
    if (!relayed) return relayed;
  }
  return {};
}

}  // namespace zur_codegen::low::expand::relay
