// Conversion traffic against a plain transcription of its definition: group
// the tiles by identical ranges, intersect every destination group with every
// source group, walk every destination tile over every piece, and collect the
// sent pieces in a set. Compared on random small layouts (grids with padding,
// groups, strides and replicas; linear tilings) and on explicit shard lists
// whose shards overlap, which no resolved layout produces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/conversion_traffic.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace estimate_conversion_oracle_test {

namespace {

using namespace estimate_test;
using zur_codegen::estimate::cycles::conversion_traffic;
using zur_codegen::estimate::cycles::ConversionTraffic;
using zur_codegen::mid::resolved::TileExtents;
using zur_common::debug_string;
using zur_common::saturating_add;
using zur_common::saturating_mul;

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Each destination group gets one list of pieces, one for each source group it meets. That list
// gives the group's maxima and, tile by tile, the local and remote loads. Incoming load is added
// during the walk, but outgoing load waits until all groups are done, because a later group may
// want the same piece again. Ranges stop at logical_end, so shard padding is not counted as
// traffic.
ConversionTraffic plain_traffic(const std::vector<TileExtents>& from, const std::vector<TileExtents>& to,
                                std::uint64_t element_size) {
  const auto group = [](const std::vector<TileExtents>& shards) {
    std::map<Ranges, std::vector<std::uint16_t>> groups;
    for (const auto& [tile, extents] : shards) {
      Ranges ranges;
      for (const ShardExtent& extent : extents) ranges.emplace_back(extent.start, extent.logical_end);
      std::vector<std::uint16_t>& tiles = groups[ranges];
      // A tile listed twice with the same ranges joins the group once. Otherwise it would be
      // walked twice as a destination and its incoming load would double.
      if (std::find(tiles.begin(), tiles.end(), tile) == tiles.end()) tiles.push_back(tile);
    }
    // Ascending order is needed twice below: binary_search looks tiles up in this list, and
    // front() has to be the lowest holder, the one that sends.
    for (auto& [ranges, tiles] : groups) std::sort(tiles.begin(), tiles.end());
    return groups;
  };
  const auto bytes_of = [&](const Ranges& ranges) {
    // Starting from the element size makes a scalar, which has no ranges, weigh one element. The
    // unsigned difference cannot wrap, since only pieces with start < end on every axis get here.
    std::uint64_t bytes = element_size;
    for (const auto& [start, end] : ranges) bytes = saturating_mul<std::uint64_t>(bytes, end - start);
    return bytes;
  };

  ConversionTraffic traffic;
  std::set<std::pair<std::uint16_t, Ranges>> sent;
  for (const auto& [destination, destination_tiles] : group(to)) {
    std::vector<std::pair<Ranges, std::vector<std::uint16_t>>> pieces;
    for (const auto& [source, source_tiles] : group(from)) {
      if (source.size() != destination.size()) continue;
      Ranges common;
      // With no axes the loop below does not run and this stays true, so two scalar groups share a
      // piece of one element.
      bool meets = true;
      for (std::size_t axis = 0; axis < source.size(); ++axis) {
        const std::uint32_t start = std::max(source[axis].first, destination[axis].first);
        const std::uint32_t end = std::min(source[axis].second, destination[axis].second);
        // Ranges are half-open: [0, 2) and [2, 4) give start 2 and end 2, which is no overlap. One
        // such axis rejects the whole piece, including any inverted range already put in common.
        meets = meets && start < end;
        common.emplace_back(start, end);
      }
      if (meets) pieces.emplace_back(common, source_tiles);
    }
    std::uint64_t total = 0;
    // A byte offered by two source groups counts twice, so with overlapping sources the total can
    // exceed the size of the destination shard.
    for (const auto& piece : pieces) total = saturating_add(total, bytes_of(piece.first));
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, total);
    traffic.maximum_destination_pieces = std::max<std::uint64_t>(traffic.maximum_destination_pieces, pieces.size());
    for (std::uint16_t tile : destination_tiles) {
      std::uint64_t local_bytes = 0, local_pieces = 0, remote_bytes = 0, remote_pieces = 0;
      for (const auto& [common, holders] : pieces) {
        // A piece is local to every tile that holds its source shard, not just to the lowest
        // holder that would send it to others.
        if (std::binary_search(holders.begin(), holders.end(), tile)) {
          local_bytes = saturating_add(local_bytes, bytes_of(common));
          ++local_pieces;
        } else {
          remote_bytes = saturating_add(remote_bytes, bytes_of(common));
          ++remote_pieces;
          // Equal pairs merge in the set: a 16-byte piece wanted by three tiles adds 16 bytes to
          // each receiver but leaves its sender once.
          sent.emplace(holders.front(), common);
        }
      }
      traffic.endpoints.add_incoming(tile, remote_bytes, remote_pieces);
      // These maxima are per destination group, while add_incoming sums over all the groups a tile
      // belongs to. A tile with two different shards thus receives for both but reports the larger
      // local share.
      traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
      traffic.maximum_local_pieces = std::max(traffic.maximum_local_pieces, local_pieces);
    }
  }
  for (const auto& [sender, ranges] : sent) traffic.endpoints.add_outgoing(sender, bytes_of(ranges), 1);
  return traffic;
}

// Both bounds of pick are inclusive. The seed fixes the engine's sequence, but how the
// distribution maps it to a range is up to the standard library, so the cases drawn can differ
// between toolchains. Adding or reordering a pick changes every case after it.
struct Random {
  std::mt19937 rng;
  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  }
};

// A grid over some of the dimensions, or a linear tiling; many of them do not
// resolve against the shape, which the comparison covers as well.
Layout random_layout(Random& r, const TensorShape& shape) {
  const auto rank = static_cast<std::uint32_t>(shape.rank());
  const auto replicas = static_cast<std::uint16_t>(r.pick(1, 3));
  // About a quarter of the layouts are linear. Scalars never are, and the tile count is drawn
  // independently of the replicas.
  if (rank > 0 && r.pick(0, 3) == 0) {
    const auto tiles = static_cast<std::uint16_t>(r.pick(1, 6));
    return make_layout(row_major_order(), tiles, {cut(TensorAxis{TensorAxis::Linear{}}, 1, r.pick(1, 3))}, replicas);
  }
  // Taking a prefix of the shuffled dimensions means no dimension is cut twice.
  std::vector<std::uint16_t> dims(rank);
  for (std::uint16_t j = 0; j < rank; ++j) dims[j] = j;
  std::shuffle(dims.begin(), dims.end(), r.rng);
  // The tile count is the replicas times all partitions: 2 replicas with cuts of 3 and 4 need 24
  // tiles. The largest case, 3 × 4 × 4 × 4 = 192, fits the 16-bit cast below.
  std::uint32_t tiles = replicas;
  std::vector<AxisTiling> axes;
  for (std::uint32_t k = 0, n = r.pick(0, rank); k < n; ++k) {
    AxisTiling t;
    // Both forms name the same dimension, with from_end counting from 1: in rank 3, dimension 0 is
    // from_end(3) and dimension 2 is from_end(1).
    t.axis = r.pick(0, 1) ? from_start(dims[k]) : from_end(static_cast<std::uint16_t>(rank - dims[k]));
    t.partitions = static_cast<std::uint16_t>(r.pick(1, 4));
    // Two groups are drawn only when both the partitions and the dimension are even, so that each
    // splits in half.
    t.padding_groups = t.partitions % 2 == 0 && shape.dims[dims[k]] % 2 == 0 && r.pick(0, 1) ? 2 : 1;
    t.block_size = r.pick(1, 3);
    t.padding_multiple = t.block_size * r.pick(1, 2);
    t.shard_padding_multiple = r.pick(1, 3);
    t.padding = r.pick(0, 3) == 0 ? Padding::Reject : Padding::Zero;
    if (r.pick(0, 3) == 0) t.tile_stride = static_cast<std::uint16_t>(r.pick(1, 8));
    tiles *= t.partitions;
    axes.push_back(t);
  }
  return make_layout(row_major_order(), static_cast<std::uint16_t>(tiles), std::move(axes), replicas);
}

TEST(ConversionTrafficOracle, RandomLayoutsAgreeWithThePlainDefinition) {
  Random r{std::mt19937(20250301)};
  const Precision precisions[] = {f8(), f16(), f32()};
  int compared = 0;
  int linear = 0;
  int replicated = 0;
  for (int round = 0; round < 6000; ++round) {
    TensorShape shape;
    // One round in thirteen uses a scalar shape; the others have one to three dimensions.
    for (std::uint32_t j = 0, rank = r.pick(0, 12) == 0 ? 0 : r.pick(1, 3); j < rank; ++j) {
      shape.dims.push_back(r.pick(1, 9));
    }
    const Layout from = random_layout(r, shape);
    const Layout to = random_layout(r, shape);
    const Precision& precision = precisions[r.pick(0, 2)];
    SCOPED_TRACE(debug_string(shape) + " from " + debug_string(from) + " to " + debug_string(to));
    const auto sources = from.shard_extents(shape);
    const auto destinations = to.shard_extents(shape);
    const auto traffic = conversion_traffic(shape, precision, from, to);
    // conversion_traffic must give no result exactly when one of the layouts does not resolve.
    // Such rounds end here and do not count toward the floors below.
    if (!sources || !destinations) {
      EXPECT_FALSE(traffic.has_value());
      continue;
    }
    ASSERT_TRUE(traffic.has_value());
    EXPECT_EQ(debug_string(*traffic), debug_string(plain_traffic(*sources, *destinations, precision.element_size())));
    ++compared;
    // A round adds at most one to each counter, even when both of its layouts qualify.
    linear += from.tiling.is_linear() || to.tiling.is_linear();
    replicated += from.tiling.replicas > 1 || to.tiling.replicas > 1;
  }
  // Each kind of layout must be well represented for the comparison to mean anything.
  EXPECT_GT(compared, 1000);
  EXPECT_GT(linear, 200);
  EXPECT_GT(replicated, 500);
}

// Random boxes on a few tiles, overlapping and repeated: the same piece can
// then come from several destination groups and several source groups.
TEST(ConversionTrafficOracle, OverlappingShardsSendEachPieceOnce) {
  Random r{std::mt19937(11)};
  const auto random_shards = [&](std::uint32_t rank) {
    std::vector<TileExtents> shards;
    for (std::uint32_t entry = 0, n = r.pick(1, 7); entry < n; ++entry) {
      std::vector<ShardExtent> extents;
      for (std::uint16_t axis = 0; axis < rank; ++axis) {
        // The end may equal the start, so some boxes are empty and must yield no piece.
        const std::uint32_t start = r.pick(0, 5);
        const std::uint32_t end = r.pick(start, 7);
        extents.push_back(ShardExtent{axis, start, end, end});
      }
      // With only five tiles and up to seven entries, a tile often holds several shards, and the
      // copy made below may even land on the same tile again.
      shards.emplace_back(static_cast<std::uint16_t>(r.pick(0, 4)), std::move(extents));
      // Now and then a second tile holds the same shard.
      if (r.pick(0, 3) == 0) shards.emplace_back(static_cast<std::uint16_t>(r.pick(0, 4)), shards.back().second);
    }
    return shards;
  };
  for (int round = 0; round < 3000; ++round) {
    // Both sides share the rank. At rank 0 all shards are the same scalar and fall into one group.
    const std::uint32_t rank = r.pick(0, 2);
    const auto from = random_shards(rank);
    const auto to = random_shards(rank);
    SCOPED_TRACE(debug_string(from) + " to " + debug_string(to));
    EXPECT_EQ(debug_string(conversion_traffic(from, to, 2)), debug_string(plain_traffic(from, to, 2)));
  }
}

// Two pieces of nearly 2^64 bytes each: their total saturates, and what each
// tile receives must still be the piece it lacks, not the total less its own.
TEST(ConversionTrafficOracle, SaturatedTotalsKeepExactRemoteBytes) {
  // Each half holds 2 × (2^32 - 1) × 2^31 = 2^64 - 2^32 bytes, which still fits in 64 bits, while
  // the two together do not.
  const TensorShape shape{0xFFFF'FFFFu, 0x8000'0000u, 2};
  const Layout halves = make_layout(row_major_order(), 2, {cut(from_start(2), 2)});
  const Layout whole_on_both = make_layout(row_major_order(), 2, {}, 2);
  const auto traffic = conversion_traffic(shape, f16(), halves, whole_on_both);
  ASSERT_TRUE(traffic.has_value());
  const std::uint64_t half = 2ull * 0xFFFF'FFFFull * 0x8000'0000ull;
  EXPECT_EQ(traffic->maximum_destination_bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(traffic->maximum_local_bytes, half);
  // Subtracting the local half from the saturated total would give 2^32 - 1 bytes here instead of
  // 2^64 - 2^32.
  EXPECT_EQ(traffic->endpoints.incoming, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{half, 1}, {half, 1}}));
  EXPECT_EQ(*traffic, plain_traffic(*halves.shard_extents(shape), *whole_on_both.shard_extents(shape), 2));
}

}  // namespace

}  // namespace estimate_conversion_oracle_test
