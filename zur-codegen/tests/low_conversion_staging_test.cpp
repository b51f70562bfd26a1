// The row-major restaging of matrix-unit left-order sources before a
// conversion's exchange: exactly the left-order shards that send to another
// tile get a row-major copy on their own tile, and every pair reading such a
// shard reads the copy; any other source order, and a left-order shard that
// only feeds its own tile, is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "low_builder_test_support.hpp"
#include "zur-codegen/low/expand/conversion/stage_amp_left_sources.hpp"
#include "zur-codegen/low/expand/ownership/copy_regions.hpp"

namespace low_conversion_staging_test {

namespace {

using namespace builder_test;
namespace conversion = zur_codegen::low::expand::conversion;
using zur_codegen::low::expand::mapping::ViewPair;
using zur_codegen::low::expand::ownership::CopyRegions;

constexpr std::uint32_t kSource = 0;
constexpr std::uint32_t kDestination = 1;

struct StagingCase {
  std::string name;
  layout::ElementOrder source_order;
  // Per source shard (columns [16k, 16k + 16) of a 32 x 32 value): its tile.
  std::vector<std::uint16_t> source_tiles;
  // Per destination shard (rows [16k, 16k + 16), all columns): its tile.
  std::vector<std::uint16_t> destination_tiles;
  // Source shards (by position) expected to be restaged.
  std::set<std::size_t> restaged;
};

TEST(StageAmpLeftSources, RestagesExactlyTheLeftOrderShardsThatSendAway) {
  const layout::ElementOrder left = storage_test::amp(layout::AmpOrder::Left);
  const std::vector<StagingCase> cases = {
      {"left order, every shard sends away", left, {0, 1}, {2, 3}, {0, 1}},
      {"left order, one shard also keeps a piece", left, {0, 1}, {0, 2}, {0, 1}},
      {"left order, one shard only feeds its own tile", left, {0, 1}, {1, 1}, {0}},
      {"left order, everything stays on its tile", left, {0, 0}, {0, 0}, {}},
      {"row-major order", storage_test::row_major(), {0, 1}, {2, 3}, {}},
      {"block-major order", storage_test::block_major(16, 16), {0, 1}, {2, 3}, {}},
      {"transposed left order", storage_test::amp(layout::AmpOrder::TransposedLeft), {0, 1}, {2, 3}, {}},
  };
  for (const StagingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder = empty_builder(4);
    std::vector<lg::BlockValueId> sources;
    for (std::size_t k = 0; k < c.source_tiles.size(); ++k) {
      const auto start = static_cast<std::uint32_t>(16 * k);
      sources.push_back(add_value_shard(builder, kSource, tensor(storage_test::f16(), c.source_order, {32, 32}),
                                        extents({{0, 32, 32}, {start, start + 16, start + 16}}), c.source_tiles[k]));
    }
    std::vector<lg::BlockValueId> destinations;
    for (std::size_t k = 0; k < c.destination_tiles.size(); ++k) {
      const auto start = static_cast<std::uint32_t>(16 * k);
      destinations.push_back(add_value_shard(builder, kDestination, f16_rows({32, 32}),
                                             extents({{start, start + 16, start + 16}, {0, 32, 32}}),
                                             c.destination_tiles[k]));
    }
    std::vector<ViewPair> pairs;
    CopyRegions regions(builder.values, sources);
    for (const lg::BlockValueId d : destinations) {
      const lg::BlockValue& shard = builder.values[d.index];
      for (auto& piece : regions.intersections(shard.extents, shard.tile)) {
        pairs.push_back(ViewPair{lg::ShardView{piece.shard, piece.extents}, lg::ShardView{d, piece.extents}});
      }
    }
    ASSERT_EQ(pairs.size(), c.source_tiles.size() * c.destination_tiles.size());
    const std::vector<ViewPair> before = pairs;
    const std::size_t shards_before = builder.values.size();

    std::vector<lg::BlockOperation> operations;
    const auto staged = conversion::stage_amp_left_sources(builder, pairs, operations);
    ASSERT_TRUE(staged.has_value()) << text(staged.error());

    ASSERT_EQ(builder.values.size(), shards_before + c.restaged.size());
    // The staging shard of each restaged source, in the order the pairs first
    // send from it to another tile.
    std::map<std::uint32_t, lg::BlockValueId> staging_of;
    std::size_t next = shards_before;
    for (const ViewPair& pair : before) {
      if (builder.values[pair.source.shard.index].tile == builder.values[pair.destination.shard.index].tile) continue;
      const auto position = static_cast<std::size_t>(
          std::find(sources.begin(), sources.end(), pair.source.shard) - sources.begin());
      if (!c.restaged.contains(position) || staging_of.contains(pair.source.shard.index)) continue;
      staging_of.emplace(pair.source.shard.index, lg::BlockValueId{static_cast<std::uint32_t>(next++)});
    }
    ASSERT_EQ(staging_of.size(), c.restaged.size());
    for (const auto& [source, staging] : staging_of) {
      const lg::BlockValue& original = builder.values[source];
      const lg::BlockValue& copy = builder.values[staging.index];
      EXPECT_EQ(copy.tile, original.tile);
      EXPECT_EQ(copy.extents, original.extents);
      EXPECT_EQ(copy.tensor_type.shape, original.tensor_type.shape);
      EXPECT_EQ(copy.tensor_type.format.precision, original.tensor_type.format.precision);
      EXPECT_EQ(copy.tensor_type.format.layout.order, storage_test::row_major());
      EXPECT_TRUE(std::holds_alternative<lg::ShardDefinition::Staging>(copy.definition.value));
    }
    // Every staging shard is filled whole by copies on its own tile.
    std::map<std::uint32_t, std::uint64_t> copied_bytes;
    for (const lg::BlockOperation& operation : operations) {
      const auto* copy = std::get_if<lg::BlockOperation::Copy>(&operation.value);
      ASSERT_NE(copy, nullptr);
      const auto& moved = builder.copies.at(copy->copy.index);
      EXPECT_EQ(copy->tile, builder.values[moved.source.index].tile);
      EXPECT_EQ(builder.values[moved.destination.index].tile, copy->tile);
      EXPECT_TRUE(staging_of.contains(moved.source.index));
      std::uint64_t bytes = moved.bytes;
      if (const auto* strided = std::get_if<zur_codegen::low::copy::CopyPattern::Strided>(&moved.pattern.value)) {
        bytes = std::uint64_t{strided->rows} * strided->row_bytes;
      }
      copied_bytes[moved.destination.index] += bytes;
    }
    EXPECT_EQ(copied_bytes.size(), c.restaged.size());
    for (const auto& [destination, bytes] : copied_bytes) EXPECT_EQ(bytes, 32u * 16u * 2u);

    // The pairs are the same but for the restaged sources.
    ASSERT_EQ(pairs.size(), before.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      ViewPair expected = before[i];
      if (const auto at = staging_of.find(expected.source.shard.index); at != staging_of.end()) {
        expected.source.shard = at->second;
      }
      EXPECT_EQ(pairs[i], expected) << "pair " << i;
    }
  }
}

}  // namespace

}  // namespace low_conversion_staging_test
