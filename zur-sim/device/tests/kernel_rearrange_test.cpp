// Rearranges and unpacks over batches of F16 matrices, checked against the
// compiler's byte traversal of the same shard: the storage position of every
// (matrix, row, column) comes from the compiler's logical byte spans, so the
// batch placement of each order is checked as well. Padded row and column
// extents read and write 0 in their padding.
#include "zur-sim/device/natives/kernels/rearrange.hpp"

#include <gtest/gtest.h>

#include "zur-codegen/storage/logical_byte_spans.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-sim/device/tests/kernel_test_data.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

namespace layout = zur_codegen::mid::layout;
using testing::random_halves;

// Pairs the kernel's name for an order with the compiler's name for the same order. The two must
// describe one layout, because the compiler's side produces the expected positions. The shape
// literals below read batch, logical rows, physical rows, logical columns, physical columns, so
// {3, 10, 16, 24, 32} is three 10 x 24 matrices, each stored as 16 x 32.
struct OrderCase {
  const char* name;
  MatrixOrder ours;
  layout::ElementOrder compiler;
  MatrixBatch shape;
};

layout::ElementOrder amp(layout::AmpOrder role) { return {layout::ElementOrder::Amp{role}}; }
// rb and cb must repeat the block sizes given to the kernel's BlockMajorOrder in the same case, or
// the two layouts differ.
layout::ElementOrder block_major(bool transposed, std::uint16_t rb, std::uint16_t cb) {
  return transposed ? layout::ElementOrder{layout::ElementOrder::BlockMajor{{layout::BlockMajorOrder::TransposedMatrix{rb, cb}}}}
                    : layout::ElementOrder{layout::ElementOrder::BlockMajor{{layout::BlockMajorOrder::Matrix{rb, cb}}}};
}

// The storage position (in elements) of every element of the physical
// matrices, indexed row-major by (matrix, row, column).
std::vector<std::uint32_t> compiler_positions(const layout::ElementOrder& order, const MatrixBatch& shape) {
  // One tile and one replica put the whole batch in a single shard, so a span's offset counts from
  // the start of the same buffer the kernel reads or writes.
  const layout::TensorFormat format{{layout::Precision::F16{}}, {order, {.tile_count = 1, .replicas = 1, .axes = {}}, {}}};
  const std::vector<layout::ShardExtent> extents = {{0, 0, shape.batch, shape.batch},
                                                    {1, 0, shape.physical_rows, shape.physical_rows},
                                                    {2, 0, shape.physical_columns, shape.physical_columns}};
  const auto spans = zur_codegen::storage::logical_byte_spans({format, extents}, extents);
  EXPECT_TRUE(spans.has_value());
  std::vector<std::uint32_t> out;
  for (const auto& span : *spans) {
    // Spans are taken in logical order, so appending makes the index in `out` the row-major
    // element number. Offsets and lengths are in bytes and an F16 takes two: a span at offset 64
    // of length 4 adds positions 32 and 33.
    for (std::uint32_t b = 0; b < span.length; b += 2) out.push_back((span.offset + b) / 2);
  }
  // Padding elements need a position too, since the callers look up every physical element.
  EXPECT_EQ(out.size(), std::size_t{shape.batch} * shape.physical_rows * shape.physical_columns);
  return out;
}

TEST(KernelRearrangeTest, RowMajorIntoEveryTargetOrder) {
  const OrderCase cases[] = {
      {"Amp(Left)", AmpRole::Left, amp(layout::AmpOrder::Left), {1, 16, 16, 64, 64}},
      // The assembly routine's shape (even logical columns) and the worklet's (odd).
      {"Amp(Left) padded columns", AmpRole::Left, amp(layout::AmpOrder::Left), {1, 20, 20, 30, 32}},
      {"Amp(Left) odd columns", AmpRole::Left, amp(layout::AmpOrder::Left), {1, 20, 20, 31, 32}},
      {"Amp(Left) batch, padded rows", AmpRole::Left, amp(layout::AmpOrder::Left), {3, 10, 16, 24, 32}},
      {"Amp(TransposedRight)", AmpRole::TransposedRight, amp(layout::AmpOrder::TransposedRight), {1, 64, 64, 16, 16}},
      {"Amp(TransposedRight) padded rows", AmpRole::TransposedRight, amp(layout::AmpOrder::TransposedRight),
       {2, 10, 64, 20, 32}},
      {"block-major", BlockMajorOrder{false, 64, 16}, block_major(false, 64, 16), {1, 64, 64, 48, 48}},
      {"block-major batch, padded", BlockMajorOrder{false, 32, 16}, block_major(false, 32, 16), {2, 50, 64, 30, 32}},
  };
  for (const OrderCase& c : cases) {
    const MatrixBatch& s = c.shape;
    // The input is packed to the logical extents and has no padding, while the output below has
    // the physical extents.
    const auto input = random_halves(std::size_t{s.batch} * s.logical_rows * s.logical_columns, 100);
    // The nonzero fill exposes padding that the kernel leaves unwritten, which a zeroed buffer
    // would hide.
    std::vector<std::uint16_t> out(std::size_t{s.batch} * s.physical_rows * s.physical_columns, 0xBEEF);
    ASSERT_TRUE(rearrange_f16(input, out, c.ours, s).has_value()) << c.name;
    const auto positions = compiler_positions(c.compiler, s);
    for (std::uint32_t m = 0; m < s.batch; ++m) {
      for (std::uint32_t r = 0; r < s.physical_rows; ++r) {
        for (std::uint32_t col = 0; col < s.physical_columns; ++col) {
          // Position lookup uses the physical extents and the input index the logical ones. For
          // {3, 10, 16, 24, 32}, element (1, 2, 3) is entry (1 * 16 + 2) * 32 + 3 = 579 of the
          // positions but (1 * 10 + 2) * 24 + 3 = 291 of the input.
          const std::uint32_t p = positions[(std::size_t{m} * s.physical_rows + r) * s.physical_columns + col];
          const bool inside = r < s.logical_rows && col < s.logical_columns;
          const std::uint16_t want =
              inside ? input[(std::size_t{m} * s.logical_rows + r) * s.logical_columns + col] : 0;
          ASSERT_EQ(out[p], want) << c.name << " (" << m << ", " << r << ", " << col << ")";
        }
      }
    }
  }
}

// Here both buffers have the physical extents, so the row-major output index is also the index
// into the compiler's positions.
TEST(KernelRearrangeTest, EverySourceOrderUnpacksIntoRowMajor) {
  const OrderCase cases[] = {
      {"Amp(Output)", AmpRole::Output, amp(layout::AmpOrder::Output), {1, 16, 16, 32, 32}},
      {"Amp(Output) batch, padded", AmpRole::Output, amp(layout::AmpOrder::Output), {2, 12, 16, 20, 32}},
      {"Amp(TransposedLeft)", AmpRole::TransposedLeft, amp(layout::AmpOrder::TransposedLeft), {1, 64, 64, 16, 16}},
      {"Amp(TransposedLeft) batch, padded", AmpRole::TransposedLeft, amp(layout::AmpOrder::TransposedLeft),
       {3, 40, 48, 10, 24}},
      {"block-major", BlockMajorOrder{false, 32, 16}, block_major(false, 32, 16), {1, 64, 64, 32, 32}},
      {"block-major transposed batch, padded", BlockMajorOrder{true, 32, 16}, block_major(true, 32, 16),
       {2, 40, 48, 60, 64}},
  };
  for (const OrderCase& c : cases) {
    const MatrixBatch& s = c.shape;
    const std::size_t count = std::size_t{s.batch} * s.physical_rows * s.physical_columns;
    // The source padding holds random values as well, so a zero in the output's padding shows that
    // unpacking clears it and does not copy it.
    const auto ordered = random_halves(count, 101);
    std::vector<std::uint16_t> out(count, 0xBEEF);
    ASSERT_TRUE(unpack_f16(ordered, out, c.ours, s).has_value()) << c.name;
    const auto positions = compiler_positions(c.compiler, s);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t col = i % s.physical_columns;
      // The modulo drops the matrix number, which the padding test does not need. For {2, 12, 16,
      // 20, 32}, i = 900 gives column 4 and row 28 % 16 = 12, which is past the 12 logical rows,
      // so 0 is expected.
      const std::uint32_t r = (i / s.physical_columns) % s.physical_rows;
      const bool inside = r < s.logical_rows && col < s.logical_columns;
      ASSERT_EQ(out[i], inside ? ordered[positions[i]] : 0) << c.name << " element " << i;
    }
  }
}

TEST(KernelRearrangeTest, RefusesShapesTheOrderCannotHold) {
  // 4096 elements exceed what each shape below needs, so a refusal with the full buffers comes
  // from the shape and not from a short span.
  std::vector<std::uint16_t> in(4096);
  std::vector<std::uint16_t> out(4096);
  // Columns not whole groups, rows not whole blocks, logical beyond physical.
  EXPECT_FALSE(rearrange_f16(in, out, AmpRole::Left, {1, 8, 8, 20, 20}).has_value());
  // 32 physical rows fill only half of a 64-row block.
  EXPECT_FALSE(rearrange_f16(in, out, BlockMajorOrder{false, 64, 16}, {1, 32, 32, 16, 16}).has_value());
  // 20 logical rows do not fit in 16 physical rows.
  EXPECT_FALSE(unpack_f16(in, out, AmpRole::Output, {1, 20, 16, 16, 16}).has_value());
  // This one is about the buffer: the shape needs 16 * 16 = 256 output elements and the span
  // offers 100.
  EXPECT_FALSE(rearrange_f16(in, std::span(out).first(100), AmpRole::Left, {1, 16, 16, 16, 16}).has_value());
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
