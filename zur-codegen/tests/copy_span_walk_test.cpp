/*
 * Checks the walk that pairs the bytes of two span lists in order and reports each contiguous
 * piece as source offset, destination offset and length. Span boundaries need not line up, but the
 * totals must agree and offsets must stay within 32 bits. The walk helper records the reported
 * pieces next to the final result, so the tests can see what was reported before an error.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"

namespace {

using zur_codegen::low::copy::for_each_copy_span;
using zur_codegen::storage::ByteSpan;
using zur_codegen::storage::StorageError;
using zur_codegen::storage::traversal::ByteTraversal;
using zur_codegen::storage::traversal::Node;

using Spans = std::vector<ByteSpan>;
using Piece = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

struct Walk {
  std::vector<Piece> pieces;
  std::expected<void, StorageError> result;
};

// The pieces survive a failure, which lets the tests count the callbacks made before it.
Walk walk(const Spans& source, const Spans& destination) {
  Walk w;
  w.result = for_each_copy_span(
      source, destination, [&](std::uint32_t s, std::uint32_t d, std::uint32_t n) { w.pieces.emplace_back(s, d, n); });
  return w;
}

// In the third case the first piece is 3 bytes, the shorter of 3 and 4. One destination byte is
// left and takes source byte 20; the remaining four go from 21 to 8.
TEST(CopySpanWalk, PairsBytesInLockstep) {
  struct Case {
    const char* name;
    Spans source;
    Spans destination;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"both empty", {}, {}, {}},
      {"one span onto two", {{0, 8}}, {{0, 4}, {16, 4}}, {{0, 0, 4}, {4, 16, 4}}},
      {"pieces end where either side ends", {{10, 3}, {20, 5}}, {{0, 4}, {8, 4}}, {{10, 0, 3}, {20, 3, 1}, {21, 8, 4}}},
      {"zero-length spans are skipped",
       {{0, 0}, {4, 4}, {9, 0}, {12, 2}},
       {{0, 0}, {100, 6}, {200, 0}},
       {{4, 100, 4}, {12, 104, 2}}},
      {"only empty spans", {{3, 0}}, {}, {}},
  };
  for (const Case& c : cases) {
    const Walk w = walk(c.source, c.destination);
    EXPECT_TRUE(w.result) << c.name;
    EXPECT_EQ(w.pieces, c.pieces) << c.name;
  }
}

// An error does not undo earlier callbacks. In the source wrap case the 16-byte piece is reported,
// and then 0xFFFFFFF0 + 16 leaves the 32-bit range, so the walk fails although no bytes remain.
TEST(CopySpanWalk, RefusesUnevenSidesAndOffsetsPast32Bits) {
  struct Case {
    const char* name;
    Spans source;
    Spans destination;
    StorageError error;
    std::size_t pieces;
  };
  const Case cases[] = {
      {"source left over", {{0, 8}}, {{0, 4}}, StorageError::invalid_view(), 1},
      {"destination left over", {{0, 4}}, {{0, 4}, {8, 1}}, StorageError::invalid_view(), 1},
      {"nothing against something", {}, {{0, 1}}, StorageError::invalid_view(), 0},
      {"source offset wraps", {{0xFFFFFFF0u, 16}}, {{0, 16}}, StorageError::overflow(), 1},
      {"destination offset wraps", {{0, 4}, {8, 4}}, {{0xFFFFFFFCu, 8}}, StorageError::overflow(), 1},
  };
  for (const Case& c : cases) {
    const Walk w = walk(c.source, c.destination);
    // Calling error() on a result that holds a value is undefined, so the test has to stop here.
    ASSERT_FALSE(w.result) << c.name;
    EXPECT_EQ(w.result.error(), c.error) << c.name;
    EXPECT_EQ(w.pieces.size(), c.pieces) << c.name;
  }
}

TEST(CopySpanWalk, WalksSpanIterators) {
  // Four bytes repeated three times at a stride of 8 start at 0, 8 and 16; together they fill the
  // 12 destination bytes.
  const ByteTraversal source{{Node{Node::Repeat{std::make_shared<const Node>(Node{Node::Span{4}, 0}), 3, 8}, 0}}};
  const ByteTraversal destination{{Node{Node::Span{12}, 100}}};
  std::vector<Piece> pieces;
  auto result =
      for_each_copy_span(source.spans(), destination.spans(),
                         [&](std::uint32_t s, std::uint32_t d, std::uint32_t n) { pieces.emplace_back(s, d, n); });
  ASSERT_TRUE(result);
  EXPECT_EQ(pieces, (std::vector<Piece>{{0, 100, 4}, {8, 104, 4}, {16, 108, 4}}));
}

}  // namespace
