#include "zur-codegen/estimate/cycles/conversion_traffic.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/shard_groups.hpp"
#include "zur-codegen/estimate/cycles/shard_overlap_index.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::cycles {

namespace {

using zur_common::saturating_add;
using zur_common::saturating_mul;

std::uint64_t box_bytes(std::span<const ShardRange> box, std::uint64_t element_size) {
  std::uint64_t bytes = element_size;
  for (const ShardRange& range : box) bytes = saturating_mul<std::uint64_t>(bytes, range.second - range.first);
  return bytes;
}

// The bytes of the intersection of two boxes that meet.
std::uint64_t common_bytes(std::span<const ShardRange> a, std::span<const ShardRange> b, std::uint64_t element_size) {
  std::uint64_t bytes = element_size;
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    const std::uint32_t length = std::min(a[axis].second, b[axis].second) - std::max(a[axis].first, b[axis].first);
    bytes = saturating_mul<std::uint64_t>(bytes, length);
  }
  return bytes;
}

// For every tile, the source groups it holds (several under a linear tiling).
class HeldGroups {
 public:
  explicit HeldGroups(const ShardGroups& sources) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> held;
    held.reserve(sources.tiles.size());
    for (std::size_t group = 0; group < sources.size(); ++group) {
      for (std::uint16_t tile : sources.holders(group)) held.emplace_back(tile, static_cast<std::uint32_t>(group));
    }
    std::ranges::sort(held);
    first_.assign(held.empty() ? 1 : std::size_t{held.back().first} + 2, 0);
    for (const auto& entry : held) ++first_[std::size_t{entry.first} + 1];
    std::partial_sum(first_.begin(), first_.end(), first_.begin());
    groups_.reserve(held.size());
    for (const auto& entry : held) groups_.push_back(entry.second);
  }

  std::span<const std::uint32_t> of(std::uint16_t tile) const {
    if (std::size_t{tile} + 1 >= first_.size()) return {};
    return {groups_.data() + first_[tile], groups_.data() + first_[std::size_t{tile} + 1]};
  }

 private:
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> groups_;
};

// The part of one source shard that the destination shard being assembled needs.
struct Piece {
  std::uint32_t source = 0;
  std::uint64_t bytes = 0;
  // How many of the destination's tiles hold the source shard.
  std::size_t holders = 0;
  // The last tile, by its number in the walk over destination tiles, that holds it.
  std::size_t held_by = 0;
};

// The pieces of one destination group at a time, reachable from their source
// group while the stamp of that group names the destination.
struct Pieces {
  std::vector<Piece> list;
  std::uint64_t total = 0;
  std::vector<std::uint32_t> index_of;
  std::vector<std::size_t> stamp;

  explicit Pieces(std::size_t sources) : index_of(sources, 0), stamp(sources, std::numeric_limits<std::size_t>::max()) {}

  void gather(std::size_t destination, std::span<const ShardRange> box, const ShardGroups& sources,
              const ShardOverlapIndex& index, std::uint64_t element_size) {
    list.clear();
    total = 0;
    for (std::uint32_t source : index.candidates(box)) {
      const std::span<const ShardRange> source_box = sources.box(source);
      if (!boxes_meet(box, source_box)) continue;
      const std::uint64_t bytes = common_bytes(box, source_box, element_size);
      total = saturating_add(total, bytes);
      stamp[source] = destination;
      index_of[source] = static_cast<std::uint32_t>(list.size());
      list.push_back(Piece{source, bytes, 0, 0});
    }
  }

  Piece* of(std::uint32_t source, std::size_t destination) {
    return stamp[source] == destination ? &list[index_of[source]] : nullptr;
  }
};

// Tile `tile` of the destination group assembles its shard on its own: what
// it holds in its source shards stays local, the rest it receives. Only what
// it receives adds up across the destination groups it belongs to.
void assemble_on_tile(std::uint16_t tile, std::size_t destination, std::size_t walk, Pieces& pieces,
                      const HeldGroups& held, ConversionTraffic& traffic) {
  std::uint64_t local_bytes = 0;
  std::uint64_t local_pieces = 0;
  for (std::uint32_t source : held.of(tile)) {
    Piece* piece = pieces.of(source, destination);
    if (piece == nullptr) continue;
    local_bytes = saturating_add(local_bytes, piece->bytes);
    ++local_pieces;
    ++piece->holders;
    piece->held_by = walk;
  }
  std::uint64_t remote_bytes = pieces.total - local_bytes;
  if (pieces.total == std::numeric_limits<std::uint64_t>::max()) {
    // The total may have saturated: sum what the tile lacks on its own.
    remote_bytes = 0;
    for (const Piece& piece : pieces.list) {
      if (piece.held_by != walk) remote_bytes = saturating_add(remote_bytes, piece.bytes);
    }
  }
  traffic.endpoints.add_incoming(tile, remote_bytes, pieces.list.size() - local_pieces);
  traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
  traffic.maximum_local_pieces = std::max(traffic.maximum_local_pieces, local_pieces);
}

// What the lowest tile of each source group sends. A piece is sent once
// whatever the number of destination tiles that lack it. Two destination
// groups (or two source groups) give the same piece only where they overlap,
// so only pieces of overlapping groups are kept, as sender and ranges, to be
// counted once per distinct pair.
class SentPieces {
 public:
  SentPieces(const ShardGroups& sources, std::size_t rank) : sources_(sources), rank_(rank), loads_(sources.size()) {}

  void add(const Piece& piece, std::span<const ShardRange> destination, bool may_repeat) {
    if (!may_repeat) {
      EndpointLoad& load = loads_[piece.source];
      load.first = saturating_add(load.first, piece.bytes);
      load.second = saturating_add<std::uint64_t>(load.second, 1);
      return;
    }
    repeated_.push_back(Repeated{sources_.holders(piece.source).front(), ranges_.size()});
    const std::span<const ShardRange> source = sources_.box(piece.source);
    for (std::size_t axis = 0; axis < rank_; ++axis) {
      ranges_.emplace_back(std::max(destination[axis].first, source[axis].first),
                           std::min(destination[axis].second, source[axis].second));
    }
  }

  void count(ExchangeEndpointTraffic& endpoints, std::uint64_t element_size) {
    for (std::size_t group = 0; group < loads_.size(); ++group) {
      if (loads_[group].second != 0) {
        endpoints.add_outgoing(sources_.holders(group).front(), loads_[group].first, loads_[group].second);
      }
    }
    const auto before = [&](const Repeated& a, const Repeated& b) {
      if (a.sender != b.sender) return a.sender < b.sender;
      const auto ra = box(a);
      const auto rb = box(b);
      return std::lexicographical_compare(ra.begin(), ra.end(), rb.begin(), rb.end());
    };
    std::ranges::sort(repeated_, before);
    for (std::size_t i = 0; i < repeated_.size(); ++i) {
      if (i > 0 && !before(repeated_[i - 1], repeated_[i])) continue;
      endpoints.add_outgoing(repeated_[i].sender, box_bytes(box(repeated_[i]), element_size), 1);
    }
  }

 private:
  struct Repeated {
    std::uint16_t sender = 0;
    std::size_t first_range = 0;
  };
  std::span<const ShardRange> box(const Repeated& piece) const { return {ranges_.data() + piece.first_range, rank_}; }

  const ShardGroups& sources_;
  std::size_t rank_;
  // Per source group, the pieces that no other group can repeat.
  std::vector<EndpointLoad> loads_;
  std::vector<Repeated> repeated_;
  std::vector<ShardRange> ranges_;
};

ConversionTraffic traffic_between(const ShardGroups& sources, const ShardGroups& destinations,
                                  std::uint64_t element_size) {
  const ShardOverlapIndex source_index(sources);
  const std::vector<bool> repeated_sources = overlapping_groups(sources, source_index);
  const std::vector<bool> repeated_destinations = overlapping_groups(destinations, ShardOverlapIndex(destinations));
  const HeldGroups held(sources);

  ConversionTraffic traffic;
  Pieces pieces(sources.size());
  SentPieces sent(sources, destinations.rank);
  std::size_t walk = 0;
  for (std::size_t destination = 0; destination < destinations.size(); ++destination) {
    const std::span<const ShardRange> box = destinations.box(destination);
    pieces.gather(destination, box, sources, source_index, element_size);
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, pieces.total);
    traffic.maximum_destination_pieces = std::max<std::uint64_t>(traffic.maximum_destination_pieces, pieces.list.size());
    if (pieces.list.empty()) continue;

    const std::span<const std::uint16_t> tiles = destinations.holders(destination);
    for (std::uint16_t tile : tiles) assemble_on_tile(tile, destination, ++walk, pieces, held, traffic);
    for (const Piece& piece : pieces.list) {
      if (piece.holders == tiles.size()) continue;
      sent.add(piece, box, repeated_destinations[destination] || repeated_sources[piece.source]);
    }
  }
  sent.count(traffic.endpoints, element_size);
  return traffic;
}

}  // namespace

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                    const zur_codegen::mid::layout::Precision& precision,
                                                    const zur_codegen::mid::layout::Layout& from,
                                                    const zur_codegen::mid::layout::Layout& to) {
  const auto sources = shard_groups(from, shape);
  if (!sources) return std::nullopt;
  const auto destinations = shard_groups(to, shape);
  if (!destinations) return std::nullopt;
  return traffic_between(*sources, *destinations, precision.element_size());
}

ConversionTraffic conversion_traffic(std::span<const zur_codegen::mid::resolved::TileExtents> from,
                                     std::span<const zur_codegen::mid::resolved::TileExtents> to,
                                     std::uint64_t element_size) {
  const std::size_t rank = !from.empty() ? from.front().second.size() : !to.empty() ? to.front().second.size() : 0;
  return traffic_between(shard_groups(from, rank), shard_groups(to, rank), element_size);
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
