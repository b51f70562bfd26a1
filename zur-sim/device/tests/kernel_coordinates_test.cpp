// The kernels' own coordinate maps against the compiler's storage geometry:
// every position of small and padded shards in every AMP role and block-major
// order, and the refusals of sizes that are not whole blocks.
#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"

#include <gtest/gtest.h>

#include "zur-codegen/storage/matrix_coordinates.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

namespace layout = zur_codegen::mid::layout;

// Walks two implementations of the same storage maps side by side: the kernels' own functions and
// the compiler's, which both turn a storage position into a row and a column. The two comparison
// tests use compiler_precision to restate the element type for the compiler, then step through
// positions 0 to rows × columns − 1 of several shapes. The later tests need no compiler: they hold
// the kernels' functions to coordinates written out by hand and to the error kinds of refused
// shapes. The return after the switch serves a value outside the three enumerators, which C++ lets
// an enum hold.
layout::Precision compiler_precision(ElementType type) {
  switch (type) {
    case ElementType::F8:
      return {layout::Precision::F8F143{-3}};
    case ElementType::F16:
      return {layout::Precision::F16{}};
    case ElementType::F32:
      return {layout::Precision::F32{}};
  }
  return {layout::Precision::F16{}};
}

constexpr ElementType kTypes[] = {ElementType::F8, ElementType::F16, ElementType::F32};

// Position 0 first settles whether both sides accept the shape at all, and the full walk follows
// where they do. A shape refused by one side alone fails the test, so the kernels may be neither
// more nor less lenient than the compiler here.
TEST(KernelCoordinatesTest, AmpRolesMatchTheCompilerAtEveryPosition) {
  const AmpRole roles[] = {AmpRole::Left, AmpRole::TransposedLeft, AmpRole::TransposedRight, AmpRole::Output,
                           AmpRole::TransposedOutput};
  const std::pair<std::uint32_t, std::uint32_t> shapes[] = {{32, 64}, {64, 32}, {16, 96}, {96, 16}, {48, 160}};
  // Counts the combinations that were really walked, out of 5 roles × 3 types × 5 shapes = 75.
  // Without it the test would also pass if both sides refused everything.
  int compared = 0;
  for (const AmpRole role : roles) {
    for (const ElementType type : kTypes) {
      for (const auto& [rows, columns] : shapes) {
        // The cast carries the number across, so AmpRole and AmpOrder have to give the same number
        // to the same order. Reordering one enum alone would compare different orders with each
        // other.
        const auto compiler_role = static_cast<layout::AmpOrder>(role);
        const auto first =
            zur_codegen::storage::amp_matrix_coordinates(compiler_role, compiler_precision(type), rows, columns, 0);
        const auto ours = amp_matrix_coordinates(role, type, rows, columns, 0);
        ASSERT_EQ(first.has_value(), ours.has_value()) << int(role) << " " << rows << "x" << columns;
        if (!ours) continue;
        for (std::uint32_t p = 0; p < rows * columns; ++p) {
          const auto expected =
              zur_codegen::storage::amp_matrix_coordinates(compiler_role, compiler_precision(type), rows, columns, p);
          const auto got = amp_matrix_coordinates(role, type, rows, columns, p);
          ASSERT_TRUE(got.has_value());
          ASSERT_EQ(got->row, expected->row) << int(role) << " " << rows << "x" << columns << " at " << p;
          ASSERT_EQ(got->column, expected->column) << int(role) << " " << rows << "x" << columns << " at " << p;
        }
        ++compared;
      }
    }
  }
  // Most role, type and shape combinations fit; the refusals are checked below.
  EXPECT_GT(compared, 40);
}

TEST(KernelCoordinatesTest, BlockMajorOrdersMatchTheCompilerAtEveryPosition) {
  struct Case {
    std::uint32_t row_block;
    std::uint32_t column_block;
    std::uint32_t rows;
    std::uint32_t columns;
  };
  // Rows and columns are whole multiples of the block, so none of these may be refused: 32 × 16
  // blocks in 128 × 48 make 4 by 3 blocks, and 64 × 8 blocks in 192 × 24 make 3 by 3.
  const Case cases[] = {{64, 16, 64, 80}, {32, 16, 128, 48}, {32, 32, 64, 64}, {128, 16, 128, 32}, {64, 8, 192, 24}};
  for (const bool transposed : {false, true}) {
    for (const ElementType type : kTypes) {
      for (const Case& c : cases) {
        // The transposed order keeps the block sizes and swaps the matrix instead. With 64 × 16
        // blocks the 64 × 80 case becomes 80 rows by 64 columns, where the 64 divides the columns
        // and the 16 the rows.
        const std::uint32_t rows = transposed ? c.columns : c.rows;
        const std::uint32_t columns = transposed ? c.rows : c.columns;
        const auto rb = static_cast<std::uint16_t>(c.row_block);
        const auto cb = static_cast<std::uint16_t>(c.column_block);
        const layout::BlockMajorOrder compiler_order =
            transposed ? layout::BlockMajorOrder{layout::BlockMajorOrder::TransposedMatrix{rb, cb}}
                       : layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{rb, cb}};
        const BlockMajorOrder order{transposed, c.row_block, c.column_block};
        ASSERT_TRUE(block_major_matrix_coordinates(order, type, rows, columns, 0).has_value());
        for (std::uint32_t p = 0; p < rows * columns; ++p) {
          const auto expected = zur_codegen::storage::block_major_matrix_coordinates(
              compiler_order, compiler_precision(type), rows, columns, p);
          const auto got = block_major_matrix_coordinates(order, type, rows, columns, p);
          ASSERT_TRUE(expected.has_value() && got.has_value());
          ASSERT_EQ(got->row, expected->row) << transposed << " " << rows << "x" << columns << " at " << p;
          ASSERT_EQ(got->column, expected->column) << transposed << " " << rows << "x" << columns << " at " << p;
        }
      }
    }
  }
}

TEST(KernelCoordinatesTest, WorkedPositions) {
  struct Case {
    std::uint32_t position;
    MatrixCoordinate amp_transposed_right;  // F16, 64 x 80
    MatrixCoordinate block_major;           // Matrix 64 x 16 blocks, F16, 64 x 80
  };
  // The two orders mirror each other at these positions. In the first, positions run along 16
  // columns and then down 16 rows, so position 16 starts row 1 and position 256 = 16 × 16 starts
  // column 16 of row 0. In the block-major order rows and columns change places, and 256 lands on
  // row 16 of column 0.
  const Case cases[] = {{0, {0, 0}, {0, 0}}, {1, {0, 1}, {1, 0}}, {16, {1, 0}, {0, 1}}, {256, {0, 16}, {16, 0}}};
  for (const Case& c : cases) {
    EXPECT_EQ(amp_matrix_coordinates(AmpRole::TransposedRight, ElementType::F16, 64, 80, c.position),
              c.amp_transposed_right);
    EXPECT_EQ(block_major_matrix_coordinates({false, 64, 16}, ElementType::F16, 64, 80, c.position), c.block_major);
  }
  // Columns are not stored in plain sequence here: position 2 jumps to column 8 and position 4
  // comes back to column 2 of the same row.
  EXPECT_EQ(amp_matrix_coordinates(AmpRole::Output, ElementType::F32, 16, 16, 2), (MatrixCoordinate{0, 8}));
  EXPECT_EQ(amp_matrix_coordinates(AmpRole::Output, ElementType::F32, 16, 16, 4), (MatrixCoordinate{0, 2}));
}

TEST(KernelCoordinatesTest, RefusesSizesThatAreNotWholeBlocks) {
  struct AmpCase {
    AmpRole role;
    ElementType type;
    std::uint32_t rows;
    std::uint32_t columns;
    ShapeError::Kind kind;
  };
  // The last two shapes multiply to exactly 2^32 (0x08000000 × 32 and 0x10000000 × 16). A 32-bit
  // product would wrap to 0, so they must be told apart from the empty matrices above them.
  const AmpCase amp_cases[] = {
      {AmpRole::Left, ElementType::F16, 4, 24, ShapeError::Kind::BlockShape},
      {AmpRole::Left, ElementType::F8, 4, 16, ShapeError::Kind::BlockShape},
      {AmpRole::TransposedLeft, ElementType::F32, 12, 8, ShapeError::Kind::BlockShape},
      {AmpRole::TransposedRight, ElementType::F16, 8, 16, ShapeError::Kind::BlockShape},
      {AmpRole::TransposedRight, ElementType::F16, 16, 8, ShapeError::Kind::BlockShape},
      {AmpRole::Output, ElementType::F32, 16, 8, ShapeError::Kind::BlockShape},
      {AmpRole::TransposedOutput, ElementType::F32, 8, 16, ShapeError::Kind::BlockShape},
      {AmpRole::Left, ElementType::F16, 0, 16, ShapeError::Kind::EmptyMatrix},
      {AmpRole::TransposedRight, ElementType::F16, 16, 0, ShapeError::Kind::EmptyMatrix},
      {AmpRole::Output, ElementType::F32, 0, 16, ShapeError::Kind::EmptyMatrix},
      {AmpRole::Left, ElementType::F8, 0x08000000, 32, ShapeError::Kind::Overflow},
      {AmpRole::Output, ElementType::F32, 0x10000000, 16, ShapeError::Kind::Overflow},
  };
  for (const AmpCase& c : amp_cases) {
    const auto got = amp_matrix_coordinates(c.role, c.type, c.rows, c.columns, 0);
    // The error may be read only when the result holds no value, so this check has to end the
    // test.
    ASSERT_FALSE(got.has_value()) << int(c.role) << " " << c.rows << "x" << c.columns;
    EXPECT_EQ(got.error().kind, c.kind) << int(c.role) << " " << c.rows << "x" << c.columns;
  }
  struct BlockCase {
    BlockMajorOrder order;
    std::uint32_t rows;
    std::uint32_t columns;
    ShapeError::Kind kind;
  };
  // A zero block size must be refused before it can serve as a divisor. 96 rows are one and a half
  // blocks of 64, and 40 columns are two and a half blocks of 16.
  const BlockCase block_cases[] = {
      {{false, 0, 16}, 64, 64, ShapeError::Kind::BlockShape},  {{false, 64, 0}, 64, 64, ShapeError::Kind::BlockShape},
      {{false, 64, 16}, 96, 64, ShapeError::Kind::BlockShape}, {{false, 64, 16}, 64, 40, ShapeError::Kind::BlockShape},
      {{false, 8, 16}, 64, 64, ShapeError::Kind::BlockShape},  // row block below the F16 group
      {{false, 64, 16}, 0, 64, ShapeError::Kind::EmptyMatrix},
  };
  for (const BlockCase& c : block_cases) {
    const auto got = block_major_matrix_coordinates(c.order, ElementType::F16, c.rows, c.columns, 0);
    ASSERT_FALSE(got.has_value()) << c.rows << "x" << c.columns;
    EXPECT_EQ(got.error().kind, c.kind) << c.rows << "x" << c.columns;
  }
  // The transposed form checks its blocks against the swapped sizes: 40 rows
  // are whole 16-column blocks of the transposed matrix only when they are 48.
  EXPECT_FALSE(block_major_matrix_coordinates({true, 64, 16}, ElementType::F16, 40, 64, 0).has_value());
  EXPECT_TRUE(block_major_matrix_coordinates({true, 64, 16}, ElementType::F16, 48, 64, 0).has_value());
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
