// The logical elements of one shard and their byte offsets, against a
// brute-force walk of the shard's storage positions through the storage
// coordinate maps.
#include "quorvel/diagnostic/shard_elements.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quorvel/tests/diagnostic_test_support.hpp"
#include "zur-codegen/storage/matrix_coordinates.hpp"

namespace diagnostic_shard_elements_test {

namespace {

using namespace quorvel_diagnostic_test;
using quorvel::diagnostic::ShardElement;

// Every storage position of a shard whose leading axis holds one index, mapped
// back to (row, column) by the element order, padding dropped.
std::vector<ShardElement> brute_force(const quorvel::diagnostic::DiagnosticTensor& t,
                                      const quorvel::diagnostic::DiagnosticShard& s) {
  // Extents are indexed by axis: 0 is the leading axis, 1 the rows, 2 the columns. The physical
  // sizes include padding, since padding takes up storage positions as well.
  const auto& rows = s.extents[1];
  const auto& columns = s.extents[2];
  const std::uint32_t physical_rows = rows.physical_end - rows.start;
  const std::uint32_t physical_columns = columns.physical_end - columns.start;
  const std::uint32_t width = t.precision.element_size();
  const ElementOrder& order = s.tensor_type.format.layout.order;
  std::vector<ShardElement> out;
  // p counts elements in storage order, not bytes. Rows {1, 4, 5} and columns {2, 7, 9} give 4 * 7
  // = 28 positions.
  for (std::uint32_t p = 0; p < physical_rows * physical_columns; ++p) {
    // Row-major is the default; the two branches below replace the coordinate for the other
    // orders.
    zur_codegen::storage::MatrixCoordinate c{p / physical_columns, p % physical_columns};
    if (const auto* a = std::get_if<ElementOrder::Amp>(&order.value)) {
      // Dereferenced without a check, so a shard passed here must have physical sizes its order
      // accepts. The rejected size is tested separately, without this walk.
      c = *zur_codegen::storage::amp_matrix_coordinates(a->order, t.precision, physical_rows, physical_columns, p);
    } else if (const auto* b = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
      c = *zur_codegen::storage::block_major_matrix_coordinates(b->order, t.precision, physical_rows, physical_columns, p);
    }
    // c is relative to the shard's start, so it is compared with the logical lengths, not with the
    // absolute ends. In the 28-position example 3 rows of 5 columns remain, 15 elements.
    if (c.row >= rows.logical_end - rows.start || c.column >= columns.logical_end - columns.start) continue;
    // Row-major index in the whole tensor, widened to 64 bits before the first multiplication. For
    // shape {2, 5, 7} and starts 1, 1, 2, position 0 gives (1 * 5 + 1) * 7 + 2 = 44. Position 8 is
    // row 1, column 1 of the shard: index 52, at byte offset 32 for F32.
    const std::uint64_t index =
        (std::uint64_t{s.extents[0].start} * t.shape[1] + rows.start + c.row) * t.shape[2] + columns.start + c.column;
    out.push_back({index, p * width});
  }
  return out;
}

TEST(DiagnosticShardElements, EveryOrderAndPrecisionAgainstTheStorageMaps) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> shape;
    Precision precision;
    ElementOrder order;
    std::vector<Span3> axes;
  };
  // Each axis triple is start, logical end, physical end. A new case must keep one index on the
  // leading axis, because brute_force reads only that axis's start. Cases with a nonzero start
  // catch an index computed relative to the shard, and those whose physical end lies past the
  // logical end catch padding reported as elements.
  const Case cases[] = {
      {"row-major F32, partial and padded", {2, 5, 7}, f32(), row_major(), {{1, 2, 2}, {1, 4, 5}, {2, 7, 9}}},
      {"row-major F8F143, mostly padding", {1, 2, 1}, f8(), row_major(), {{0, 1, 1}, {0, 2, 2}, {0, 1, 256}}},
      {"AMP left F16, 72 of 80 columns", {1, 32, 72}, f16(), amp(AmpOrder::Left), {{0, 1, 1}, {16, 32, 32}, {0, 72, 80}}},
      {"AMP left F8F143, whole", {1, 16, 64}, f8(), amp(AmpOrder::Left), {{0, 1, 1}, {0, 16, 16}, {0, 64, 64}}},
      {"AMP output F32, partial", {1, 32, 48}, f32(), amp(AmpOrder::Output), {{0, 1, 1}, {16, 32, 32}, {16, 48, 48}}},
      {"AMP output F16, padded rows", {1, 14, 32}, f16(), amp(AmpOrder::Output), {{0, 1, 1}, {0, 14, 16}, {0, 32, 32}}},
      {"AMP transposed right F16", {1, 64, 80}, f16(), amp(AmpOrder::TransposedRight), {{0, 1, 1}, {0, 64, 64}, {16, 80, 80}}},
      {"AMP transposed right F8F143, padded rows", {1, 30, 64}, f8(2), amp(AmpOrder::TransposedRight),
       {{0, 1, 1}, {0, 30, 32}, {0, 64, 64}}},
      {"block-major F16, whole", {1, 64, 80}, f16(), block_major(64, 16), {{0, 1, 1}, {0, 64, 64}, {0, 80, 80}}},
      {"block-major F8F143, 72 of 80 columns", {1, 64, 72}, f8(), block_major(64, 16), {{0, 1, 1}, {0, 64, 64}, {0, 72, 80}}},
      {"block-major F32, second row block", {1, 128, 32}, f32(), block_major(64, 16), {{0, 1, 1}, {64, 128, 128}, {0, 32, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = shard(c.shape, c.precision, c.order, c.axes);
    const auto t = tensor(c.shape, c.precision, {s}, std::nullopt, 0);
    auto expected = brute_force(t, s);
    auto got = quorvel::diagnostic::shard_elements(t, s);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The result is checked as returned and only the expected list is sorted, so shard_elements
    // itself has to deliver ascending offsets; the equality below compares entry by entry.
    EXPECT_TRUE(std::ranges::is_sorted(*got, {}, &ShardElement::offset));
    std::ranges::sort(expected, {}, &ShardElement::offset);
    ASSERT_EQ(got->size(), expected.size());
    EXPECT_TRUE(*got == expected);
  }
}

// The 24 columns are one group of 16 and a remainder of 8, so shard_elements must return an error,
// whose message has to equal that of the storage layer's own amp_block error.
TEST(DiagnosticShardElements, StorageErrorsPassThroughUnchanged) {
  // AMP left F16 needs whole 16-column groups.
  const auto s = shard({1, 16, 24}, f16(), amp(AmpOrder::Left), {{0, 1, 1}, {0, 16, 16}, {0, 24, 24}});
  auto got = quorvel::diagnostic::shard_elements(tensor({1, 16, 24}, f16(), {s}, std::nullopt, 0), s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            zur_codegen::storage::StorageError::amp_block(AmpOrder::Left).message());
}

}  // namespace

}  // namespace diagnostic_shard_elements_test
