// Parameter tile ownership: storage groups rotated to balance the busiest
// tile, and compact layouts for small parameters.

#include "zur-codegen/mid/ownership.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "estimate_test_support.hpp"

namespace ownership_test {

namespace {

using namespace estimate_test;
namespace ownership = zur_codegen::mid::ownership;
using zur_codegen::mid::LoweringError;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::PipelineConfig;

// `tiles` tiles of `bytes` F8 bytes each, on layout tiles 0 .. tiles - 1.
TensorType spread(std::uint16_t tiles, std::uint32_t bytes) { return tensor({tiles, bytes}, f8(), rows_over(tiles)); }

const std::map<MidValueId, std::uint32_t> kOnce;

TEST(AssignParameterTiles, TriesEvenlySpacedRotations) {
  // A heavy group on the low tiles, then a lighter one that only fits on
  // tiles the first leaves free. On 1,472 tiles the rotations tried are the
  // multiples of 12 (123 of them, the last 1,464); on 64 tiles all of them.
  struct Case {
    std::uint16_t tiles;
    std::uint16_t first;
    std::uint16_t second;
    std::uint16_t expected;
  };
  for (const Case c : {Case{1472, 100, 50, 108}, Case{1472, 1464, 1, 1464}, Case{1472, 1465, 1, 0},
                       Case{64, 10, 5, 10}, Case{64, 63, 1, 63}}) {
    ProgramBuilder b(c.tiles);
    const MidValueId heavy = b.value(spread(c.first, 1000));
    const MidValueId light = b.value(spread(c.second, 900));
    const std::vector<MidValueId> parameters{light, heavy};
    const auto changed = ownership::assign_parameter_tiles(b.program.values, parameters, kOnce, c.tiles);
    ASSERT_TRUE(changed) << c.tiles << " " << c.first;
    EXPECT_EQ(*changed, c.expected != 0);
    EXPECT_EQ(b.program.values[heavy.index].tile_offset, 0);
    EXPECT_EQ(b.program.values[light.index].tile_offset, c.expected) << c.tiles << " " << c.first;
  }
}

TEST(AssignParameterTiles, RotatesWholeStorageGroups) {
  ProgramBuilder b(64);
  const MidValueId heavy = b.value(spread(32, 1000));
  // Two parameters of one group (each 500 bytes on tiles 0 .. 15), and a
  // value sharing their storage that is not a parameter.
  const MidValueId first = b.value(spread(16, 500));
  const MidValueId second = b.value(spread(16, 500));
  const MidValueId alias = b.value(spread(16, 500));
  const MidValueId other = b.value(spread(16, 500), 5);
  b.program.values[second.index].storage_group = first;
  b.program.values[alias.index].storage_group = first;
  // A group over every tile with equal shares keeps rotation 0.
  const MidValueId uniform = b.value(spread(64, 10), 9);

  const std::vector<MidValueId> parameters{first, second, heavy, uniform};
  const auto changed = ownership::assign_parameter_tiles(b.program.values, parameters, kOnce, 64);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // The group weighs 1,000 per tile, as much as the heavy one: with equal
  // weights the smaller group id (the heavy one's) goes first, so the group
  // moves past it.
  EXPECT_EQ(b.program.values[heavy.index].tile_offset, 0);
  EXPECT_EQ(b.program.values[first.index].tile_offset, 32);
  EXPECT_EQ(b.program.values[second.index].tile_offset, 32);
  EXPECT_EQ(b.program.values[alias.index].tile_offset, 32);
  EXPECT_EQ(b.program.values[uniform.index].tile_offset, 0);
  EXPECT_EQ(b.program.values[other.index].tile_offset, 5);
}

TEST(AssignParameterTiles, CountsMultiplicities) {
  // Twice as heavy, the second parameter is placed first.
  ProgramBuilder b(8);
  const MidValueId a = b.value(spread(4, 100));
  const MidValueId c = b.value(spread(4, 60));
  const std::vector<MidValueId> parameters{a, c};
  const std::map<MidValueId, std::uint32_t> multiplicities{{c, 2}};
  ASSERT_TRUE(ownership::assign_parameter_tiles(b.program.values, parameters, multiplicities, 8));
  EXPECT_EQ(b.program.values[c.index].tile_offset, 0);
  EXPECT_EQ(b.program.values[a.index].tile_offset, 4);
}

TEST(AssignParameterTiles, NoParametersChangeNothing) {
  ProgramBuilder b(8);
  b.value(spread(4, 100), 3);
  const auto changed = ownership::assign_parameter_tiles(b.program.values, {}, kOnce, 8);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(b.program.values[0].tile_offset, 3);
}

TEST(AssignParameterTiles, RefusesLayoutsItCannotPlace) {
  struct Case {
    const char* name;
    TensorType type;
    const char* message;
  };
  const std::vector<Case> cases{
      {"more tiles than the program", tensor({2048, 4}, f16(), rows_over(2048)),
       "layout requires 2048 tiles but the graph has 1472"},
      {"no tiles", tensor({4}, f16(), make_layout(row_major_order(), 0, {})), "layout has an empty tile group"},
  };
  for (const Case& c : cases) {
    ProgramBuilder b(1472);
    const MidValueId fine = b.value(spread(4, 100), 7);
    const MidValueId bad = b.value(c.type);
    const std::vector<MidValueId> parameters{fine, bad};
    const auto changed = ownership::assign_parameter_tiles(b.program.values, parameters, kOnce, 1472);
    ASSERT_FALSE(changed) << c.name;
    EXPECT_EQ(changed.error().message(), c.message) << c.name;
    EXPECT_EQ(b.program.values[fine.index].tile_offset, 7) << c.name;
  }
  ProgramBuilder b(1472);
  const MidValueId too_wide = b.value(tensor({2048, 4}, f16(), rows_over(2048)));
  const std::vector<MidValueId> parameters{too_wide};
  const auto changed = ownership::assign_parameter_tiles(b.program.values, parameters, kOnce, 1472);
  ASSERT_FALSE(changed);
  const LoweringError expected{
      LoweringError::Layout{LayoutError{LayoutError::TileCapacity{.declared = 2048, .available = 1472}}}};
  EXPECT_EQ(changed.error(), expected);
}

AxisTiling linear_cut(std::uint16_t partitions, std::uint32_t block, Padding padding) {
  return cut(TensorAxis{TensorAxis::Linear{}}, partitions, block, std::nullopt, padding);
}

AxisTiling matrix_cut(std::uint16_t from_end_axis, std::uint16_t partitions, std::uint32_t block) {
  return cut(from_end(from_end_axis), partitions, block, std::nullopt, Padding::Zero);
}

TEST(CompactParameterLayout, SpreadsRowMajorParametersByTheirBytes) {
  struct Case {
    const char* name;
    std::uint32_t elements;
    std::uint16_t tiles;
    std::uint32_t block;
    std::uint32_t multiplicity;
    std::optional<std::uint16_t> partitions;
  };
  const PipelineConfig config(64);
  // 537,808 usable bytes per tile with the default budget and reservation.
  const std::vector<Case> cases{
      {"1,024 F16 elements on 64 tiles: one tile per 256 bytes", 1024, 64, 1, 1, 8},
      {"the same on 4 tiles", 1024, 4, 1, 1, 4},
      {"bytes beyond one tile need more tiles", 300'000, 64, 1, 1, 64},
      {"large: every tile offered", 1'000'000, 8, 1000, 1, 8},
      {"the tiles needed exceed the tiling", 1'000'000, 3, 1000, 1, std::nullopt},
      {"a block larger than a tile", 300'000, 64, 300'000, 1, std::nullopt},
      {"many copies: the tiles their bytes need", 10'000, 512, 1, 10'000, 385},
  };
  for (const Case& c : cases) {
    const TensorType parameter =
        tensor({c.elements}, f16(), make_layout(row_major_order(), c.tiles, {linear_cut(c.tiles, c.block, Padding::Zero)}));
    const auto compact = ownership::compact_parameter_layout(parameter, c.multiplicity, config);
    ASSERT_EQ(compact.has_value(), c.partitions.has_value()) << c.name;
    if (!compact) continue;
    const Layout expected =
        make_layout(row_major_order(), *c.partitions, {linear_cut(*c.partitions, c.block, Padding::Reject)});
    EXPECT_EQ(*compact, expected) << c.name;
  }
}

TEST(CompactParameterLayout, RefusesRowMajorTilingsOfOtherShapes) {
  const PipelineConfig config(64);
  const TensorType by_rows = tensor({64, 16}, f16(), rows_over(4));
  EXPECT_FALSE(ownership::compact_parameter_layout(by_rows, 1, config));
  const TensorType uncut = tensor({64, 16}, f16(), single_tile());
  EXPECT_FALSE(ownership::compact_parameter_layout(uncut, 1, config));
}

TEST(CompactParameterLayout, GivesMatrixParametersTheMatrixUnitOrder) {
  struct Case {
    const char* name;
    TensorType parameter;
    std::optional<Layout> expected;
  };
  const auto compact_layout = [](ElementOrder order, std::uint16_t rows, std::uint16_t columns,
                                 std::uint32_t row_block, std::uint32_t column_block,
                                 MemoryClass memory_class = MemoryClass::Zur21Standard) {
    return make_layout(std::move(order), static_cast<std::uint16_t>(rows * columns),
                       {matrix_cut(2, rows, row_block), matrix_cut(1, columns, column_block)}, 1, memory_class);
  };
  // On 64 tiles a 128 x 256 matrix in 16 x 16 blocks is 8 x 16 blocks; four
  // row partitions by sixteen column ones give the smallest tiles (two blocks)
  // with the least total and the fewest row partitions.
  const std::vector<Case> cases{
      {"F16 block-major matrix", tensor({128, 256}, f16(), single_tile(block_matrix(64, 16))),
       compact_layout(amp(AmpOrder::TransposedLeft), 4, 16, 16, 16)},
      {"F8 block-major matrix takes 32-row blocks", tensor({128, 256}, f8(), single_tile(block_matrix(64, 16))),
       compact_layout(amp(AmpOrder::TransposedLeft), 4, 16, 32, 16)},
      {"F32 transposed block-major keeps its memory class",
       tensor({2, 128, 64}, f32(), single_tile(block_transposed(64, 16), MemoryClass::Zur21Interleaved)),
       compact_layout(amp(AmpOrder::Left), 8, 8, 16, 8, MemoryClass::Zur21Interleaved)},
      {"AMP output rows of one", tensor({4, 32}, f16(), single_tile(amp(AmpOrder::Output))),
       compact_layout(amp(AmpOrder::Output), 4, 2, 1, 16)},
      {"rank one", tensor({128}, f16(), single_tile(block_matrix(64, 16))), std::nullopt},
      {"the largest tile does not fit the budget", tensor({4096, 4096}, f32(), single_tile(amp(AmpOrder::Left))),
       std::nullopt},
  };
  const PipelineConfig config(64);
  for (const Case& c : cases) {
    EXPECT_EQ(ownership::compact_parameter_layout(c.parameter, 1, config), c.expected) << c.name;
  }
}

}  // namespace

}  // namespace ownership_test
