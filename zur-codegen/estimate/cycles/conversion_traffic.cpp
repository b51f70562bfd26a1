#include "zur-codegen/estimate/cycles/conversion_traffic.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::cycles {

namespace {

using zur_common::saturating_add;
using zur_common::saturating_mul;

// [start, end) along one axis, padding excluded.
using Range = std::pair<std::uint32_t, std::uint32_t>;
using Ranges = std::vector<Range>;

// The tiles holding exactly one shard, ascending.
struct ShardGroup {
  Ranges ranges;
  std::vector<std::uint16_t> tiles;
};

// Tiles grouped by identical logical ranges; replicas fall into one group. A
// linear layout lists several row pieces per tile, each its own shard here.
std::optional<std::vector<ShardGroup>> shard_groups(const zur_codegen::mid::layout::Layout& layout,
                                                    const graph::TensorShape& shape) {
  auto tiles = layout.shard_extents(shape);
  if (!tiles) return std::nullopt;
  std::map<Ranges, std::vector<std::uint16_t>> by_ranges;
  for (const auto& [tile, extents] : *tiles) {
    Ranges ranges;
    ranges.reserve(extents.size());
    for (const zur_codegen::mid::layout::ShardExtent& extent : extents) ranges.emplace_back(extent.start, extent.logical_end);
    std::vector<std::uint16_t>& holders = by_ranges[std::move(ranges)];
    if (holders.empty() || holders.back() != tile) holders.push_back(tile);
  }
  std::vector<ShardGroup> groups;
  groups.reserve(by_ranges.size());
  for (auto& [ranges, holders] : by_ranges) {
    std::sort(holders.begin(), holders.end());
    groups.push_back(ShardGroup{ranges, std::move(holders)});
  }
  return groups;
}

std::optional<Ranges> intersect_ranges(const Ranges& a, const Ranges& b) {
  if (a.size() != b.size()) return std::nullopt;
  Ranges out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint32_t start = std::max(a[i].first, b[i].first);
    const std::uint32_t end = std::min(a[i].second, b[i].second);
    if (start >= end) return std::nullopt;
    out[i] = {start, end};
  }
  return out;
}

std::uint64_t range_bytes(const Ranges& ranges, std::uint64_t element_size) {
  std::uint64_t bytes = element_size;
  for (const Range& r : ranges) bytes = saturating_mul<std::uint64_t>(bytes, r.second - r.first);
  return bytes;
}

struct Piece {
  Ranges ranges;
  std::uint64_t bytes = 0;
  const ShardGroup* source = nullptr;
};

// A destination tile's share of the pieces: those it holds and those it receives.
struct TileShare {
  std::uint64_t local_bytes = 0;
  std::uint64_t local_pieces = 0;
  std::uint64_t remote_bytes = 0;
  std::uint64_t remote_pieces = 0;
};

}  // namespace

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                    const zur_codegen::mid::layout::Precision& precision,
                                                    const zur_codegen::mid::layout::Layout& from, const zur_codegen::mid::layout::Layout& to) {
  const auto sources = shard_groups(from, shape);
  if (!sources) return std::nullopt;
  const auto destinations = shard_groups(to, shape);
  if (!destinations) return std::nullopt;
  const std::uint64_t element_size = precision.element_size();

  ConversionTraffic traffic;
  std::set<std::pair<std::uint16_t, Ranges>> sent;
  std::vector<Piece> pieces;
  for (const ShardGroup& destination : *destinations) {
    pieces.clear();
    std::uint64_t total = 0;
    for (const ShardGroup& source : *sources) {
      auto common = intersect_ranges(destination.ranges, source.ranges);
      if (!common) continue;
      const std::uint64_t bytes = range_bytes(*common, element_size);
      total = saturating_add(total, bytes);
      pieces.push_back(Piece{std::move(*common), bytes, &source});
    }
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, total);
    traffic.maximum_destination_pieces =
        std::max<std::uint64_t>(traffic.maximum_destination_pieces, pieces.size());

    // A tile holding several destination shards (a linear tiling) assembles
    // each on its own: only what it receives adds up across them.
    for (std::uint16_t tile : destination.tiles) {
      TileShare share;
      for (const Piece& piece : pieces) {
        const std::vector<std::uint16_t>& holders = piece.source->tiles;
        if (std::binary_search(holders.begin(), holders.end(), tile)) {
          share.local_bytes = saturating_add(share.local_bytes, piece.bytes);
          share.local_pieces = saturating_add<std::uint64_t>(share.local_pieces, 1);
        } else {
          share.remote_bytes = saturating_add(share.remote_bytes, piece.bytes);
          share.remote_pieces = saturating_add<std::uint64_t>(share.remote_pieces, 1);
          sent.emplace(holders.front(), piece.ranges);
        }
      }
      traffic.endpoints.add_incoming(tile, share.remote_bytes, share.remote_pieces);
      traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, share.local_bytes);
      traffic.maximum_local_pieces = std::max(traffic.maximum_local_pieces, share.local_pieces);
    }
  }

  for (const auto& [sender, ranges] : sent) traffic.endpoints.add_outgoing(sender, range_bytes(ranges, element_size), 1);
  return traffic;
}

void write_debug(zur_common::DebugWriter& w, const ConversionTraffic& traffic) {
  w.record("ConversionTraffic")
      .field("endpoints", traffic.endpoints)
      .field("maximum_destination_bytes", traffic.maximum_destination_bytes)
      .field("maximum_local_bytes", traffic.maximum_local_bytes)
      .field("maximum_destination_pieces", traffic.maximum_destination_pieces)
      .field("maximum_local_pieces", traffic.maximum_local_pieces)
      .finish();
}

}  // namespace zur_codegen::estimate::cycles
