/*
 * Checks the functions that turn a storage position into a row and column, for AMP and block-major
 * element orders. Hand-worked positions come first, then shapes that must be refused with a
 * particular error. The last test walks through all positions of several small shapes and feeds
 * each coordinate to element_position, which computes the opposite direction, so the two formulas
 * have to agree.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/storage/matrix_coordinates.hpp"

namespace storage_matrix_coordinates_test {

namespace {

using namespace storage_test;
using zur_codegen::storage::amp_matrix_coordinates;
using zur_codegen::storage::block_major_matrix_coordinates;
using zur_codegen::storage::MatrixCoordinate;
using zur_codegen::storage::StorageError;

BlockMajorOrder matrix(std::uint16_t rb, std::uint16_t cb) { return BlockMajorOrder{BlockMajorOrder::Matrix{rb, cb}}; }
BlockMajorOrder transposed(std::uint16_t rb, std::uint16_t cb) {
  return BlockMajorOrder{BlockMajorOrder::TransposedMatrix{rb, cb}};
}

TEST(MatrixCoordinates, Examples) {
  struct Case {
    std::uint32_t position;
    MatrixCoordinate expected;
  };
  // AMP transposed right, F16, 64 x 80.
  for (const Case& c : {Case{0, {0, 0}}, Case{1, {0, 1}}, Case{16, {1, 0}}, Case{256, {0, 16}}}) {
    EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedRight, f16(), 64, 80, c.position), c.expected) << c.position;
  }
  // AMP output: a group of 16 columns is stored 0, 1, 8, 9, 2, ...
  for (const Case& c : {Case{2, {0, 8}}, Case{4, {0, 2}}, Case{16, {1, 0}}}) {
    EXPECT_EQ(amp_matrix_coordinates(AmpOrder::Output, f16(), 16, 32, c.position), c.expected) << c.position;
  }
  // Block-major 64 x 16 blocks, F16, 64 x 80.
  for (const Case& c : {Case{0, {0, 0}}, Case{1, {1, 0}}, Case{16, {0, 1}}, Case{256, {16, 0}}}) {
    EXPECT_EQ(block_major_matrix_coordinates(matrix(64, 16), f16(), 64, 80, c.position), c.expected) << c.position;
  }
  // The transposed form exchanges rows and columns.
  EXPECT_EQ(block_major_matrix_coordinates(transposed(64, 16), f16(), 80, 64, 1), (MatrixCoordinate{0, 1}));
  EXPECT_EQ(block_major_matrix_coordinates(transposed(64, 16), f16(), 80, 64, 256), (MatrixCoordinate{0, 16}));
}

TEST(MatrixCoordinates, RefuseShapesThatDoNotFitTheirBlocks) {
  struct Case {
    std::string name;
    std::expected<MatrixCoordinate, StorageError> result;
    StorageError expected;
  };
  // A group is 32 bytes: 32 elements at F8, 16 at F16, 8 at F32. Output groups are 16 columns even
  // at F32, so 8 columns fail there. Groups of 2^27 x 32 and 2^28 x 16 elements both reach 2^32
  // and are refused even for position 0. The transposed (24, 16) case swaps its shape to 48 x 16:
  // 24 divides 48 but is no multiple of the 16-element group.
  const Case cases[] = {
      {"left columns", amp_matrix_coordinates(AmpOrder::Left, f16(), 16, 24, 0),
       StorageError::amp_block(AmpOrder::Left)},
      {"transposed left rows names Left", amp_matrix_coordinates(AmpOrder::TransposedLeft, f8(), 16, 64, 0),
       StorageError::amp_block(AmpOrder::Left)},
      {"transposed right", amp_matrix_coordinates(AmpOrder::TransposedRight, f16(), 24, 16, 0),
       StorageError::invalid_view()},
      {"output columns", amp_matrix_coordinates(AmpOrder::Output, f32(), 16, 8, 0),
       StorageError::amp_block(AmpOrder::Output)},
      {"transposed output rows names Output", amp_matrix_coordinates(AmpOrder::TransposedOutput, f32(), 8, 16, 0),
       StorageError::amp_block(AmpOrder::Output)},
      {"left group past 2^32", amp_matrix_coordinates(AmpOrder::Left, f8(), 0x08000000, 32, 0),
       StorageError::overflow()},
      {"output group past 2^32", amp_matrix_coordinates(AmpOrder::Output, f16(), 0x10000000, 16, 0),
       StorageError::overflow()},
      {"zero rows", amp_matrix_coordinates(AmpOrder::Left, f16(), 0, 16, 0), StorageError::invalid_view()},
      {"zero columns", amp_matrix_coordinates(AmpOrder::TransposedRight, f16(), 16, 0, 0),
       StorageError::invalid_view()},
      {"zero output columns", amp_matrix_coordinates(AmpOrder::Output, f16(), 16, 0, 3), StorageError::invalid_view()},
      {"block rows", block_major_matrix_coordinates(matrix(64, 16), f16(), 48, 16, 0),
       StorageError::block_major_block(matrix(64, 16))},
      {"row block below the group", block_major_matrix_coordinates(matrix(16, 16), f8(), 32, 16, 0),
       StorageError::block_major_block(matrix(16, 16))},
      {"zero block", block_major_matrix_coordinates(matrix(0, 16), f16(), 32, 16, 0),
       StorageError::block_major_block(matrix(0, 16))},
      {"transposed reports its Matrix twin", block_major_matrix_coordinates(transposed(24, 16), f16(), 16, 48, 0),
       StorageError::block_major_block(matrix(24, 16))},
      {"zero block-major columns", block_major_matrix_coordinates(matrix(16, 16), f16(), 32, 0, 0),
       StorageError::invalid_view()},
  };
  for (const Case& c : cases) {
    // Calling error() on a result that holds a value is undefined behaviour, so the test has to
    // stop here first.
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error(), c.expected) << c.name;
  }
}

// Every position maps to a distinct in-range coordinate whose storage
// position, by the element order's own formula, is that position again.
TEST(MatrixCoordinates, InvertTheStorageOrder) {
  struct Shape {
    ElementOrder order;
    std::uint32_t rows;
    std::uint32_t columns;
  };
  const Precision precisions[] = {f8(-3), f16(), f32()};
  for (const Precision& precision : precisions) {
    const std::uint32_t g = 32 / precision.element_size();
    // Sides that must fill groups are multiples of g, which is 32, 16 and 8 for the three
    // precisions, or 16 and 32 where those suit all of them. Unconstrained sides get odd lengths
    // such as 5 or 3, and the block-major shapes span several blocks both ways.
    const std::vector<Shape> shapes = {
        {amp(AmpOrder::Left), 5, 2 * g},
        {amp(AmpOrder::TransposedLeft), 2 * g, 3},
        {amp(AmpOrder::TransposedRight), 32, 2 * g},
        {amp(AmpOrder::Output), 3, 32},
        {amp(AmpOrder::TransposedOutput), 32, 5},
        {block_major(static_cast<std::uint16_t>(2 * g), 16), 4 * g, 48},
        {block_major(static_cast<std::uint16_t>(g), 3), 2 * g, 9},
        {transposed_block_major(static_cast<std::uint16_t>(g), 8), 16, 2 * g},
    };
    for (const Shape& shape : shapes) {
      const std::string name = zur_common::debug_string(shape.order) + " " + zur_common::debug_string(precision);
      std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
      for (std::uint32_t p = 0; p < shape.rows * shape.columns; ++p) {
        std::expected<MatrixCoordinate, StorageError> at;
        if (const auto* a = std::get_if<ElementOrder::Amp>(&shape.order.value)) {
          at = amp_matrix_coordinates(a->order, precision, shape.rows, shape.columns, p);
        } else {
          at = block_major_matrix_coordinates(std::get<ElementOrder::BlockMajor>(shape.order.value).order, precision,
                                              shape.rows, shape.columns, p);
        }
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a good result.
        ASSERT_TRUE(at) << name << " " << at.error().message();
        ASSERT_LT(at->row, shape.rows) << name << " position " << p;
        ASSERT_LT(at->column, shape.columns) << name << " position " << p;
        seen.insert({at->row, at->column});
        // The round trip catches a mapping that stays in range and hits distinct cells but visits
        // them in the wrong order.
        ASSERT_EQ(element_position(shape.order, g, {shape.rows, shape.columns}, {at->row, at->column}), p)
            << name << " position " << p;
      }
      // With all coordinates in range, rows * columns distinct ones mean that no cell was missed.
      EXPECT_EQ(seen.size(), shape.rows * shape.columns) << name;
    }
  }
}

}  // namespace

}  // namespace storage_matrix_coordinates_test
