/*
 * Pins down what the layout factories build by comparing them with expectations written out by
 * hand. Most tests walk a table of cases: a factory makes a Layout, the layout is resolved against
 * a shape or asked for its shard extents, and the result is compared tile by tile or as a whole.
 * Small helpers build element orders, turn a resolved layout back into partition numbers, and
 * derive variants of a layout by changing one field. The later tests use these variants to check
 * which layouts FP8 casts and producers may use, with an empty optional standing for no such
 * layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {
// Internal linkage: other test files may print these types their own way.
[[maybe_unused]] static void PrintTo(const Layout& layout, std::ostream* out) {
  *out << zur_common::debug_string(layout);
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of the
// type it prints. It is reached only through templates, hence the maybe_unused mark.
[[maybe_unused]] static void PrintTo(const PanelShape& shape, std::ostream* out) {
  *out << zur_common::debug_string(shape);
}
}  // namespace zur_codegen::mid::layout

namespace layout_factories_test {

namespace {

using namespace layout_fixtures;
using zur_codegen::graph::TensorShape;
using zur_codegen::mid::resolved::ResolvedLayout;

using Extents = std::vector<ShardExtent>;
using Partitions = std::vector<std::uint32_t>;

ElementOrder amp_order(AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }
// The column block defaults to 16, so matrix(64) means blocks of 64 by 16. Cases that need another
// column block pass it explicitly.
ElementOrder matrix(std::uint16_t row_block, std::uint16_t column_block = 16) {
  return ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{row_block, column_block}}}};
}
// Takes the row block first, just like matrix; the arguments are not swapped for the transposed
// order.
ElementOrder transposed_matrix(std::uint16_t row_block, std::uint16_t column_block = 16) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{row_block, column_block}}}};
}
const ElementOrder kRowMajor{ElementOrder::RowMajor{}};

const Precision kF8{Precision::F8F143{-3}};
const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

// Reports a failed resolve without ending the test, then returns a default ResolvedLayout so the
// caller can go on. The streamed error text is evaluated only when the check fails, so error() is
// not called on a success.
ResolvedLayout resolve_ok(const Layout& layout, const TensorShape& shape) {
  auto resolved = layout.resolve(shape);
  EXPECT_TRUE(resolved.has_value()) << resolved.error().message() << " for " << zur_common::debug_string(layout);
  return resolved.value_or(ResolvedLayout{});
}

// The partition a tile holds along each dimension, read off the resolved layout.
Partitions partitions_of(const ResolvedLayout& resolved, std::uint32_t tile) {
  // Divides the tile number by the stride of the axis and wraps at its number of partitions. With
  // strides 2 and 1 on a 3 by 2 grid, tile 5 gives (5 / 2) % 3 = 2 and (5 / 1) % 2 = 1. Tiles that
  // differ only by replica come out equal. Strides and extent lists must not be zero or empty,
  // since both are divisors.
  Partitions out;
  for (const auto& axis : resolved.axes) out.push_back((tile / axis.stride) % axis.extents.size());
  return out;
}

// Turns either outcome into text, so a test that expects an error message sees a plain string
// mismatch if the layout resolves after all.
std::string resolve_text(const Layout& layout, const TensorShape& shape) {
  auto resolved = layout.resolve(shape);
  return resolved ? std::string("resolved") : resolved.error().message();
}

// The unqualified names come from layout_fixtures and the qualified ones from Layout. Keeping them
// equal means a test that builds on the hand-made fixtures is also testing what the factories
// return.
TEST(LayoutFactories, HandBuiltFixturesMatchTheFactories) {
  for (std::uint16_t tiles : {1, 4, 1472}) {
    for (std::uint16_t block : {16, 64}) {
      EXPECT_EQ(amp_left(block, tiles), Layout::amp_left(block, tiles));
      EXPECT_EQ(block_major_matrix(block, tiles), Layout::block_major_matrix(block, tiles));
    }
  }
}

// Every factory's tile numbering: for each tile, the partition it holds along
// each dimension of a shape the layout resolves against, and its order and
// memory class.
struct MappingCase {
  std::string name;
  Layout layout;
  // Its rank must fit the factory, and its extents must be divisible where the layout rejects
  // padding.
  TensorShape shape;
  ElementOrder order;
  MemoryClass memory_class;
  // Returns one entry for each dimension of shape, with 0 for a dimension that is not cut, because
  // the result is compared with partitions_of as a whole vector.
  std::function<Partitions(std::uint32_t)> expected;
};

TEST(LayoutFactories, TileMapping) {
  constexpr auto standard = MemoryClass::Zur21Standard;
  constexpr auto interleaved = MemoryClass::Zur21Interleaved;
  // A 3 × 2 grid on 6 tiles; columns in blocks of 16, two blocks per column partition.
  const auto row_major_grid = [](std::uint32_t t) { return Partitions{t / 2, t % 2}; };
  // Rows advance fastest here. Tile 4 is row 1, column 1, while the row-major grid above puts it
  // at row 2, column 0.
  const auto column_major_grid = [](std::uint32_t t) { return Partitions{t % 3, t / 3}; };
  // Wraps a grid and swaps its two results, for factories whose shape lists columns before rows.
  // Row-major tile 4 is {2, 0}, so the wrapped grid gives {0, 2}. The grid is captured by value,
  // which lets the returned lambda outlive this call.
  const auto transposed = [](auto grid) {
    return [grid](std::uint32_t t) {
      Partitions p = grid(t);
      return Partitions{p[1], p[0]};
    };
  };
  // Shapes are picked to divide evenly: {6, 64} on a 3 by 2 grid gives 2 rows and 32 columns to a
  // tile. Replicas show as repeated partitions. In amp_left_parallel_grid tiles 6 and 7 both hold
  // {1, 1}, as the replica is fastest there, while in block_major_matrix_storage it is tiles 5 and
  // 7, as the column comes first.
  const std::vector<MappingCase> cases = {
      {"amp_left", Layout::amp_left(64, 4), {1, 4, 64}, amp_order(AmpOrder::Left), standard,
       [](std::uint32_t t) { return Partitions{0, t, 0}; }},
      {"block_major_matrix", Layout::block_major_matrix(64, 4), {1, 64, 256}, matrix(64), standard,
       [](std::uint32_t t) { return Partitions{0, 0, t}; }},
      {"amp_output_grid", Layout::amp_output_grid(16, 6, 3, 2, false), {6, 64}, amp_order(AmpOrder::Output),
       interleaved, row_major_grid},
      {"amp_output_grid column-major", Layout::amp_output_grid(16, 6, 3, 2, true), {6, 64},
       amp_order(AmpOrder::Output), interleaved, column_major_grid},
      {"amp_output_grid compact", Layout::amp_output_grid(64, 8, 8, 1, true), {8, 64}, amp_order(AmpOrder::Output),
       interleaved, [](std::uint32_t t) { return Partitions{t, 0}; }},
      {"amp_left_result_grid", Layout::amp_left_result_grid(16, 6, 3, 2, false), {6, 64},
       amp_order(AmpOrder::Left), interleaved, row_major_grid},
      {"amp_left_result_grid column-major", Layout::amp_left_result_grid(16, 6, 3, 2, true), {6, 64},
       amp_order(AmpOrder::Left), interleaved, column_major_grid},
      {"amp_transposed_output_grid", Layout::amp_transposed_output_grid(16, 6, 3, 2, false), {64, 6},
       amp_order(AmpOrder::TransposedOutput), interleaved, transposed(row_major_grid)},
      {"amp_transposed_output_grid column-major", Layout::amp_transposed_output_grid(16, 6, 3, 2, true), {64, 6},
       amp_order(AmpOrder::TransposedOutput), interleaved, transposed(column_major_grid)},
      {"amp_transposed_left_result_grid", Layout::amp_transposed_left_result_grid(16, 6, 3, 2, false), {64, 6},
       amp_order(AmpOrder::TransposedLeft), interleaved, transposed(row_major_grid)},
      {"amp_transposed_left_result_grid column-major", Layout::amp_transposed_left_result_grid(16, 6, 3, 2, true),
       {64, 6}, amp_order(AmpOrder::TransposedLeft), interleaved, transposed(column_major_grid)},
      // 3 row partitions, 2 replicas, 2 inner partitions: replica, then inner, then row.
      {"amp_left_parallel_grid", Layout::amp_left_parallel_grid(16, 12, 3, 2, 2), {6, 64},
       amp_order(AmpOrder::Left), standard, [](std::uint32_t t) { return Partitions{t / 4, (t / 2) % 2}; }},
      {"amp_transposed_left_parallel_grid", Layout::amp_transposed_left_parallel_grid(16, 12, 3, 2, 2), {64, 6},
       amp_order(AmpOrder::TransposedLeft), standard,
       [](std::uint32_t t) { return Partitions{(t / 2) % 2, t / 4}; }},
      // 2 column partitions, 3 row partitions, 2 replicas: column, then replica, then row.
      {"block_major_matrix_storage", Layout::block_major_matrix_storage(16, 32, 2, 3, 2, interleaved), {48, 128},
       matrix(16), interleaved, [](std::uint32_t t) { return Partitions{t / 4, t % 2}; }},
      {"transposed_block_major_matrix_storage",
       Layout::transposed_block_major_matrix_storage(16, 32, 2, 3, 2, standard), {128, 48}, transposed_matrix(16),
       standard, [](std::uint32_t t) { return Partitions{t % 2, t / 4}; }},
      // 2 outer partitions, 3 row partitions: outer fastest.
      {"attention_key", Layout::attention_key(2, 3), {2, 192, 16}, amp_order(AmpOrder::TransposedRight), standard,
       [](std::uint32_t t) { return Partitions{t % 2, t / 2, 0}; }},
      {"attention_output", Layout::attention_output(2, 3), {2, 3, 16}, kRowMajor, standard,
       [](std::uint32_t t) { return Partitions{t % 2, t / 2, 0}; }},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout.order, c.order);
    EXPECT_EQ(c.layout.memory_class, c.memory_class);
    const ResolvedLayout resolved = resolve_ok(c.layout, c.shape);
    // Covers the whole tile count, replicas included, so a wrong replica stride is caught as well
    // as a wrong partition order.
    for (std::uint32_t tile = 0; tile < c.layout.tiling.tile_count; ++tile) {
      EXPECT_EQ(partitions_of(resolved, tile), c.expected(tile)) << "tile " << tile;
    }
  }
}

TEST(LayoutFactories, AmpOutputGridForms) {
  // Compact parameters build the compact list whatever the column order.
  const std::vector<AxisTiling> compact = {cut(from_end(2), 8, 1, Padding::Reject),
                                           cut(from_end(1), 1, 64, Padding::Zero)};
  // Both column orders must give the same axis list. With a single column partition the tile
  // number is simply the row partition, so the flag has nothing to change.
  for (bool column_major : {false, true}) {
    EXPECT_EQ(Layout::amp_output_grid(64, 8, 8, 1, column_major).tiling.axes, compact);
  }
  // Any other block, column count or row count gives the general form.
  for (const Layout& layout : {Layout::amp_output_grid(32, 8, 8, 1, false), Layout::amp_output_grid(64, 8, 4, 1, false),
                               Layout::amp_output_grid(64, 16, 8, 2, false)}) {
    // The first axis is enough to tell the forms apart: the compact list starts with the rows,
    // from_end(2), and the general one with the columns, from_end(1). The three layouts above each
    // change a different parameter: the block, the row count, and the column count with its tiles.
    EXPECT_EQ(layout.tiling.axes.front().axis, from_end(1)) << zur_common::debug_string(layout);
  }

  // 16 tiles in an 8 × 2 grid: tile 3 is row 1, column 1, or row 3, column 0 column-major.
  const TensorShape shape{8, 128};
  // The shape gives a tile one row and one 64-wide column block, so both grids resolve without
  // padding.
  EXPECT_EQ(partitions_of(resolve_ok(Layout::amp_output_grid(64, 16, 8, 2, false), shape), 3), (Partitions{1, 1}));
  EXPECT_EQ(partitions_of(resolve_ok(Layout::amp_output_grid(64, 16, 8, 2, true), shape), 3), (Partitions{3, 0}));

  // The left-result grid differs from the output grid only in its order.
  Layout left = Layout::amp_left_result_grid(64, 8, 8, 1, false);
  EXPECT_EQ(left.order, amp_order(AmpOrder::Left));
  EXPECT_EQ(left.memory_class, MemoryClass::Zur21Interleaved);
  // Overwriting the order after it has been checked lets a single equality compare the remaining
  // fields, tiling included. The parameters are the compact ones, so the compact form is covered
  // for the left result too.
  left.order = amp_order(AmpOrder::Output);
  EXPECT_EQ(left, Layout::amp_output_grid(64, 8, 8, 1, false));
}

// Exact shards, padding included, where the factories pad.
TEST(LayoutFactories, Padding) {
  {  // Seven rows over three tiles (3, 2, 2); the last dimension padded to the block.
    // An extent reads as dimension, begin, end of the data and end with padding, counted from the
    // start of the dimension. The last tile's {1, 5, 7, 7} is rows 5 and 6 with no padding.
    auto tiles = Layout::amp_left(64, 3).shard_extents({1, 7, 40});
    ASSERT_TRUE(tiles.has_value());
    EXPECT_EQ((*tiles)[0].second, (Extents{{0, 0, 1, 1}, {1, 0, 3, 3}, {2, 0, 40, 64}}));
    EXPECT_EQ((*tiles)[2].second, (Extents{{0, 0, 1, 1}, {1, 5, 7, 7}, {2, 0, 40, 64}}));
  }
  {  // Columns padded to whole 64-wide blocks, rows to the row block.
    // The 100 columns split at a block boundary into 64 and 36, and the second part is padded from
    // 100 to 128. The 50 rows are padded to two blocks of 32.
    auto tiles = Layout::block_major_matrix(32, 2).shard_extents({1, 50, 100});
    ASSERT_TRUE(tiles.has_value());
    EXPECT_EQ((*tiles)[0].second, (Extents{{0, 0, 1, 1}, {1, 0, 50, 64}, {2, 0, 64, 64}}));
    EXPECT_EQ((*tiles)[1].second, (Extents{{0, 0, 1, 1}, {1, 0, 50, 64}, {2, 64, 100, 128}}));
  }
  {  // Attention keys: rows in blocks of 64, the last dimension padded to 16.
    // Tile 1 holds the second outer index. Its 19 rows are padded to one block of 64, and the 72
    // elements of the last dimension to 80, five times 16.
    auto tiles = Layout::attention_key(2, 1).shard_extents({2, 19, 72});
    ASSERT_TRUE(tiles.has_value());
    EXPECT_EQ((*tiles)[1].second, (Extents{{0, 1, 2, 2}, {1, 0, 19, 64}, {2, 0, 72, 80}}));
  }
}

TEST(LayoutFactories, TileCountsBeyondSixteenBits) {
  const Layout storage = Layout::block_major_matrix_storage(16, 32, 2, 3, 2, MemoryClass::Zur21Standard);
  // 2 column partitions times 3 row partitions times 2 replicas.
  EXPECT_EQ(storage.tiling.tile_count, 12);
  EXPECT_EQ(storage.tiling.replicas, 2);
  const ResolvedLayout resolved = resolve_ok(storage, {48, 128});
  // The column partition takes two tiles, so the second replica starts at tile 2 and repeats what
  // tile 0 holds.
  EXPECT_EQ(partitions_of(resolved, 0), partitions_of(resolved, 2));

  // Storage overflows to an empty tile group, attention to a count that cannot match.
  const Layout huge_storage = Layout::block_major_matrix_storage(16, 16, 300, 300, 1, MemoryClass::Zur21Standard);
  // 300 times 300 is 90000, which does not fit in sixteen bits. The count becomes 0 and does not
  // wrap to a smaller number that could pass for a real one.
  EXPECT_EQ(huge_storage.tiling.tile_count, 0);
  // The shape is cut evenly into 300 blocks of 16 both ways, so the tile count is the one thing
  // left to complain about.
  EXPECT_EQ(resolve_text(huge_storage, {300 * 16, 300 * 16}), "layout has an empty tile group");
  const Layout huge_key = Layout::attention_key(300, 300);
  // Here the count is held at the largest sixteen-bit value. Resolving then compares it with the
  // 90000 tiles the axes imply, so this overflow also ends as an error, though with a different
  // message.
  EXPECT_EQ(huge_key.tiling.tile_count, 65535);
  EXPECT_EQ(resolve_text(huge_key, {300, 300 * 64, 16}), "layout declares 65535 tiles but its tiling implies 90000");
  EXPECT_EQ(Layout::attention_output(300, 300).tiling.tile_count, 65535);
  EXPECT_EQ(Layout::block_major_matrix_storage(16, 16, 255, 257, 1, MemoryClass::Zur21Standard).tiling.tile_count,
            65535);  // exactly 65,535 still fits
  EXPECT_EQ(Layout::transposed_block_major_matrix_storage(16, 16, 256, 256, 1, MemoryClass::Zur21Standard)
                .tiling.tile_count,
            0);  // exactly 65,536
}

TEST(LayoutFactories, GemmOutputGroup) {
  // Where a group is returned it equals the row block. Row blocks 16, 32 and 32768 are accepted,
  // while 48, 8 and 0 give none. The column block counts too: 32 by 16 gives 32, but 32 by 32
  // gives none. Orders that are not block-major have no group.
  const struct {
    ElementOrder order;
    std::optional<std::uint16_t> group;
  } cases[] = {
      {matrix(32), 32},
      {transposed_matrix(16), 16},
      {matrix(32768), 32768},
      {matrix(48), std::nullopt},
      {matrix(8), std::nullopt},
      {matrix(0), std::nullopt},
      {matrix(32, 32), std::nullopt},
      {transposed_matrix(64, 8), std::nullopt},
      {kRowMajor, std::nullopt},
      {amp_order(AmpOrder::Output), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.order.gemm_output_group(), c.group) << zur_common::debug_string(c.order);
  }
}

TEST(LayoutFactories, ExchangePanelShape) {
  // A typed empty optional, because the table and the comparison with an optional result both need
  // the type.
  const std::optional<PanelShape> none;
  // The 32 by 16 and 16 by 32 shapes are expected for F8 alone. F16 uses the square one wherever
  // the order has a panel at all, so transposing an order changes its F8 panel but not its F16
  // panel.
  const PanelShape tall{32, 16};
  const PanelShape wide{16, 32};
  const PanelShape square{16, 16};
  const struct {
    ElementOrder order;
    std::optional<PanelShape> f8, f16;
  } cases[] = {
      {kRowMajor, none, none},
      {matrix(64), tall, square},
      {transposed_matrix(64), wide, square},
      {amp_order(AmpOrder::Left), wide, square},
      {amp_order(AmpOrder::TransposedLeft), tall, square},
      {amp_order(AmpOrder::TransposedRight), wide, square},
      {amp_order(AmpOrder::Output), none, none},
      {amp_order(AmpOrder::TransposedOutput), none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zur_common::debug_string(c.order));
    // The tiling stays that of a left operand in each case and just the order is replaced, so the
    // expected shapes follow from precision and order.
    Layout layout = Layout::amp_left(64, 4);
    layout.order = c.order;
    // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
    // at the comma inside the braces.
    EXPECT_EQ((TensorFormat{kF8, layout}.exchange_panel_shape()), c.f8);
    EXPECT_EQ((TensorFormat{kF16, layout}.exchange_panel_shape()), c.f16);
    // F32 has no column in the table, since it is expected to have no exchange panel for any order
    // listed.
    EXPECT_EQ((TensorFormat{kF32, layout}.exchange_panel_shape()), none);
  }
}

// Works on its own copy, so the constants passed in by the tests stay as they are.
Layout with_order(Layout layout, ElementOrder order) {
  layout.order = std::move(order);
  return layout;
}

// The index selects an entry of the tiling's axis list, not a tensor dimension. The last dimension
// is entry 1 in amp_left but entry 0 in amp_left_parallel_grid. The index is not checked, so the
// entry must exist.
Layout with_shard_padding(Layout layout, std::size_t axis_tiling, std::uint32_t multiple) {
  layout.tiling.axes[axis_tiling].shard_padding_multiple = multiple;
  return layout;
}

TEST(LayoutFactories, Fp8CastLayout) {
  // Left operand whose last dimension is cut in three partitions of 16-wide blocks.
  const Layout split_left = Layout::amp_left_parallel_grid(16, 3, 1, 1, 3);
  // Cuts the rows alone, so the tiling has no entry for the last dimension. That is why it serves
  // below both as a plain row-major layout and, with a left order, as a case that has no cast
  // layout.
  const Layout rows_only = row_major(4, 1, {cut(from_end(2), 4, 1, Padding::Reject)});
  const Layout transposed_left = Layout::amp_transposed_left_parallel_grid(16, 1, 1, 1, 1);
  const struct {
    std::string name;
    Layout layout;
    TensorShape shape;
    // Either the same layout, the layout with a larger shard padding, or none. Block-major row
    // blocks of 64 and 96 are kept, being multiples of 32, and 48 is not. In the left order, 176
    // columns are 11 blocks of 16, shared as 4, 4 and 3; the 48-wide tail can be padded to 64.
    // With 144 columns the first shard is 48 wide as well, and padding there would fall before
    // later data.
    std::optional<Layout> expected;
  } cases[] = {
      {"row-major", rows_only, {4, 7}, rows_only},
      {"output", Layout::amp_output_grid(16, 6, 3, 2, false), {6, 8}, Layout::amp_output_grid(16, 6, 3, 2, false)},
      {"transposed output", Layout::amp_transposed_output_grid(16, 1, 1, 1, false), {1},
       Layout::amp_transposed_output_grid(16, 1, 1, 1, false)},
      {"block-major 64", Layout::block_major_matrix(64, 2), {1, 64, 128}, Layout::block_major_matrix(64, 2)},
      {"block-major 48", Layout::block_major_matrix(48, 2), {1, 48, 128}, std::nullopt},
      {"transposed block-major 96",
       Layout::transposed_block_major_matrix_storage(96, 16, 1, 1, 1, MemoryClass::Zur21Standard), {7, 5},
       Layout::transposed_block_major_matrix_storage(96, 16, 1, 1, 1, MemoryClass::Zur21Standard)},
      {"key of whole panels", Layout::attention_key(1, 1), {1, 64, 64}, Layout::attention_key(1, 1)},
      {"key of 48 columns", Layout::attention_key(1, 1), {1, 64, 48}, std::nullopt},
      {"key that does not resolve", Layout::attention_key(1, 1), {64, 64}, std::nullopt},
      {"transposed left of 64 rows", transposed_left, {64, 8}, transposed_left},
      {"transposed left of 48 rows", transposed_left, {48, 8}, std::nullopt},
      {"transposed left of rank 1", with_order(row_major(1, 1, {}), amp_order(AmpOrder::TransposedLeft)), {64},
       std::nullopt},
      {"left of whole panels", Layout::amp_left(64, 4), {1, 4, 64}, Layout::amp_left(64, 4)},
      // Shards 64, 64, 48: only the tail lacks whole panels, so its shard padding grows.
      {"left with a short tail", split_left, {4, 176}, with_shard_padding(split_left, 0, 32)},
      // Shards 48, 48, 48: a shard before the tail is not whole panels.
      {"left with short shards", split_left, {4, 144}, std::nullopt},
      // One 40-wide shard is its own tail.
      {"left of one short shard", Layout::amp_left(8, 4), {1, 4, 40},
       with_shard_padding(Layout::amp_left(8, 4), 1, 32)},
      {"left with the last dimension uncut", with_order(rows_only, amp_order(AmpOrder::Left)), {4, 40},
       std::nullopt},
      {"left of rank 0", with_order(row_major(1, 1, {}), amp_order(AmpOrder::Left)), {}, std::nullopt},
      {"left with a linear tiling", with_order(row_major(2, 1, {cut(linear(), 1, 64, Padding::Reject)}),
                                                amp_order(AmpOrder::Left)),
       {4, 64}, std::nullopt},
  };
  // The source precision is F16 throughout, so the differences between results come from layout
  // and shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorType type{c.shape, TensorFormat{kF16, c.layout}};
    EXPECT_EQ(type.fp8_cast_layout(), c.expected);
  }

  // The grown shard padding makes the tail a whole panel.
  const Layout grown = with_shard_padding(split_left, 0, 32);
  // Resolves the widened layout itself, to show that the changed field has the intended effect on
  // the shards and not just that it was set.
  auto tiles = grown.shard_extents({4, 176});
  ASSERT_TRUE(tiles.has_value());
  EXPECT_EQ((*tiles)[2].second.back(), (ShardExtent{1, 128, 176, 192}));
  // A larger shard padding is kept (40 pads to 48, still not whole panels).
  const Layout coarse = with_shard_padding(Layout::amp_left(8, 4), 1, 48);
  EXPECT_EQ((TensorType{{1, 4, 40}, TensorFormat{kF16, coarse}}.fp8_cast_layout()), coarse);
}

TEST(LayoutFactories, Fp8ProducerLayout) {
  // Row-major, rank 2, last dimension cut in two shards of 20 elements.
  const Layout rows = row_major(2, 1, {cut(from_end(1), 2, 4, Padding::Zero)});
  // Each shard holds 20 elements, so a shard padding of 32 fills it up to one panel width. The
  // axis list is otherwise untouched, and tiles keep the elements they had.
  const Layout rows_as_left = with_order(with_shard_padding(rows, 0, 32), amp_order(AmpOrder::Left));
  // Row-major with the last dimension uncut (40 elements).
  const Layout uncut = row_major(2, 1, {cut(from_start(0), 2, 1, Padding::Reject)});
  Layout uncut_as_left = with_order(uncut, amp_order(AmpOrder::Left));
  // With the last dimension uncut there is no axis entry that could carry the shard padding, so
  // one with a single partition is expected at the end of the list. Layouts are compared whole, so
  // its place and the values of its fields matter.
  uncut_as_left.tiling.axes.push_back(AxisTiling{.axis = from_end(1),
                                                 .partitions = 1,
                                                 .padding_groups = 1,
                                                 .block_size = 1,
                                                 .padding_multiple = 1,
                                                 .shard_padding_multiple = 32,
                                                 .padding = Padding::Zero,
                                                 .tile_stride = std::nullopt});
  const Layout block_major = Layout::block_major_matrix(64, 2);
  // Builds the consumer's format on one fixed tiling, so precision and order are what vary between
  // targets.
  const auto target = [](Precision precision, ElementOrder order) {
    return TensorFormat{precision, with_order(Layout::amp_left(64, 2), std::move(order))};
  };
  const struct {
    std::string name;
    Layout layout;
    TensorShape shape;
    TensorFormat target;
    // Row-major data may take the left order when the consumer reads column panels. A transposed
    // block-major target counts for F16 but not for F32, which has no exchange panel in that
    // order, while a left operand counts for F32 too. With 128 columns the shards are 64 wide and
    // the padding stays as it was; with 42, not a multiple of 4, there is no layout. Block-major
    // stays as it is for the same order or for row panels, and a row block of 48 gives none even
    // when the target matches.
    std::optional<Layout> expected;
  } cases[] = {
      {"row-major for row-major", rows, {8, 40}, target(kF32, kRowMajor), rows},
      {"row-major for column panels", rows, {8, 40}, target(kF16, transposed_matrix(64)), rows_as_left},
      {"row-major for row panels", rows, {8, 40}, target(kF16, matrix(64)), std::nullopt},
      {"row-major for an F32 consumer", rows, {8, 40}, target(kF32, transposed_matrix(64)), std::nullopt},
      {"row-major for an F32 left operand", rows, {8, 40}, target(kF32, amp_order(AmpOrder::Left)), rows_as_left},
      {"row-major for an output", rows, {8, 40}, target(kF8, amp_order(AmpOrder::Output)), std::nullopt},
      {"row-major with whole panels", rows, {8, 128}, target(kF16, amp_order(AmpOrder::Left)),
       with_order(rows, amp_order(AmpOrder::Left))},
      {"row-major with the last dimension uncut", uncut, {8, 40}, target(kF8, amp_order(AmpOrder::TransposedRight)),
       uncut_as_left},
      {"row-major with rows of 42", uncut, {8, 42}, target(kF16, amp_order(AmpOrder::Left)), std::nullopt},
      {"row-major of rank 1", row_major(1, 1, {}), {40}, target(kF16, amp_order(AmpOrder::Left)), std::nullopt},
      {"block-major for the same order", block_major, {1, 64, 128}, target(kF32, matrix(64)), block_major},
      {"block-major for row panels", block_major, {1, 64, 128}, target(kF8, amp_order(AmpOrder::TransposedLeft)),
       block_major},
      {"block-major for column panels", block_major, {1, 64, 128}, target(kF16, amp_order(AmpOrder::Left)),
       std::nullopt},
      {"block-major for another row block", block_major, {1, 64, 128}, target(kF32, matrix(32)), std::nullopt},
      {"block-major for row-major", block_major, {1, 64, 128}, target(kF16, kRowMajor), std::nullopt},
      {"without an FP8 cast", Layout::block_major_matrix(48, 2), {1, 48, 128}, target(kF16, matrix(48)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The producer is given as F16, the type whose layout is to be reused for FP8, while the
    // consumer's precision is carried separately by the target.
    const TensorType type{c.shape, TensorFormat{kF16, c.layout}};
    // The target's shape is not passed, so the answer has to come from the producer's own type and
    // the consumer's format.
    EXPECT_EQ(type.fp8_producer_layout(c.target), c.expected);
  }
}

}  // namespace

}  // namespace layout_factories_test
