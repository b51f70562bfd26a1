/*
 * Checks which byte ranges of a destination shard remain unwritten after a set of copies and
 * therefore need clearing. A test row describes a destination and the views written into it;
 * uncovered() turns the views into copy mappings and returns either {offset, size} pairs or an
 * error. Ranges are widened to 8-byte boundaries, so one may include bytes that a mapping writes,
 * and a clear made after the copies would erase those.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/low/copy/uncovered_copy_bytes.hpp"

namespace low_uncovered_copy_bytes_test {

namespace {

using namespace storage_test;
using zur_codegen::low::copy::CopyMapping;
using zur_codegen::low::copy::uncovered_copy_bytes;
using zur_codegen::storage::StorageError;

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Extents [start, logical_end) padded to physical_end, per axis.
Extents padded(std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> ranges) {
  Extents out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, logical_end, physical_end] = ranges[i];
    // The position in the list becomes the axis number, so callers give the ranges in axis order,
    // starting with axis 0.
    out.push_back(ShardExtent{static_cast<std::uint16_t>(i), start, logical_end, physical_end});
  }
  return out;
}

struct Case {
  const char* name;
  TensorFormat format;
  Extents destination;
  // One view per copy, in the same coordinates as the destination. Views may overlap, and an empty
  // list means that nothing is written.
  std::vector<Extents> written;
  // Decides whether a view that reaches into the padding counts as having written it. When false,
  // bytes between the logical and physical ends stay uncovered even if the view includes them.
  bool covers_padding;
};

std::expected<Ranges, StorageError> uncovered(const Case& c) {
  // The source side of a mapping is not read; the destination view is.
  std::vector<CopyMapping> mappings;
  for (const Extents& view : c.written) mappings.push_back(CopyMapping{c.format, c.destination, view, view});
  return uncovered_copy_bytes(c.format, c.destination, mappings, c.covers_padding);
}

// A gap's start rounds down and its end rounds up to a multiple of 8, but not past the
// destination. With bytes 0 to 50 of 100 written, the gap 50 to 100 becomes 48 to 100, hence {48,
// 52}.
TEST(UncoveredCopyBytes, GapsWidenedToEightByteBoundaries) {
  const TensorFormat bytes = format(f8(), row_major());
  const TensorFormat half = format(f16(), row_major());
  // 4 rows of 6 logical and 8 physical F16 columns: 4 padding bytes per row.
  const Extents padded_rows = padded({{0, 4, 4}, {0, 6, 8}});
  struct Row {
    Case c;
    // Offset and size in bytes from the start of the shard's storage, not from the tensor's
    // origin. A shard over 100 to 164 with 100 to 132 written gives {32, 32}.
    Ranges clears;
  };
  // Joining happens after widening: gaps 10 to 14 and 20 to 64 become 8 to 16 and 16 to 64, which
  // touch and merge into {8, 56}. In the padded rows a row takes 16 bytes, of which 12 are
  // logical, so the padding at 12 to 16 widens to {8, 8} and repeats every 16 bytes.
  const Row rows[] = {
      {{"one mapping writes the first half", bytes, box({{0, 100}}), {box({{0, 50}})}, true}, {{48, 52}}},
      {{"no mappings clear everything", bytes, box({{0, 100}}), {}, true}, {{0, 100}}},
      {{"a fully written destination needs no clear", bytes, box({{0, 100}}), {box({{0, 100}})}, true}, {}},
      {{"an empty destination needs no clear", bytes, box({{0, 0}}), {}, true}, {}},
      {{"gaps at both ends", bytes, box({{0, 64}}), {box({{20, 40}})}, true}, {{0, 24}, {40, 24}}},
      {{"a gap reaching the previous widened one joins it", bytes, box({{0, 64}}), {box({{20, 30}})}, true},
       {{0, 64}}},
      {{"widened gaps that touch join", bytes, box({{0, 64}}), {box({{0, 10}}), box({{14, 20}})}, true}, {{8, 56}}},
      {{"widened gaps that do not touch stay apart", bytes, box({{0, 64}}), {box({{0, 10}}), box({{12, 30}})}, true},
       {{8, 8}, {24, 40}}},
      {{"overlapping mappings", bytes, box({{0, 40}}), {box({{0, 24}}), box({{8, 16}}), box({{16, 40}})}, true}, {}},
      {{"overlapping mappings as large as the whole still leave a gap", bytes, box({{0, 40}}),
        {box({{0, 20}}), box({{10, 30}})}, false},
       {{24, 16}}},
      {{"boxes tiling rows and columns exactly", half, box({{2, 6}, {0, 6}}),
        {box({{2, 4}, {0, 4}}), box({{2, 4}, {4, 6}}), box({{4, 6}, {0, 2}}), box({{4, 6}, {2, 6}})}, false},
       {}},
      {{"the same boxes but one", half, box({{2, 6}, {0, 6}}),
        {box({{2, 4}, {0, 4}}), box({{2, 4}, {4, 6}}), box({{4, 6}, {2, 6}})}, false},
       {{24, 16}}},
      {{"shard coordinates need not start at zero", bytes, box({{100, 164}}), {box({{100, 132}})}, true},
       {{32, 32}}},
      {{"a mapping reaching the physical end covers the padding", half, padded_rows, {padded_rows}, true}, {}},
      {{"without covers_padding the padding stays unwritten", half, padded_rows, {padded_rows}, false},
       {{8, 8}, {24, 8}, {40, 8}, {56, 8}}},
      {{"padded rows and columns without covers_padding", half, padded({{0, 3, 4}, {0, 6, 8}}),
        {padded({{0, 3, 4}, {0, 6, 8}})}, false},
       {{8, 8}, {24, 8}, {40, 24}}},
  };
  for (const Row& row : rows) {
    auto clears = uncovered(row.c);
    // The ranges can be read only on success, so an error ends the test here with its message.
    ASSERT_TRUE(clears) << row.c.name << ": " << clears.error().message();
    EXPECT_EQ(*clears, row.clears) << row.c.name;
  }
}

// Bad views and sizes beyond 32 bits must come back as errors, not as wrapped or clipped ranges.
TEST(UncoveredCopyBytes, Failures) {
  const TensorFormat bytes = format(f8(), row_major());
  struct Row {
    Case c;
    StorageError error;
    std::string message;
  };
  // The views 0 to 50 and 60 to 110 add up to exactly the 100 bytes of the destination, so
  // comparing totals alone would wrongly accept them. Both large destinations hold 2^32 bytes, one
  // more than a 32-bit size can express. In the last row the gap ends at 0xFFFFFFFA, and rounding
  // that up to a multiple of 8 would give 2^32.
  const Row rows[] = {
      {{"a span past the destination", bytes, box({{0, 100}}), {box({{0, 120}})}, true},
       StorageError::invalid_view(),
       "view extents are not a valid subset of the shard"},
      {{"views as large as the whole, one past its end", bytes, box({{0, 100}}), {box({{0, 50}}), box({{60, 110}})},
        false},
       StorageError::invalid_view(),
       "view extents are not a valid subset of the shard"},
      {{"a view on other axes", bytes, box({{0, 100}}), {box({{0, 10}, {0, 1}})}, true},
       StorageError::invalid_view(),
       "view extents are not a valid subset of the shard"},
      {{"a destination of 2^32 bytes", format(f32(), row_major()), box({{0, 1u << 30}}), {}, true},
       StorageError::overflow(),
       "tensor storage size overflowed"},
      {{"a destination of 2^32 bytes over two axes", bytes, box({{0, 65536}, {0, 65536}}), {}, true},
       StorageError::overflow(),
       "tensor storage size overflowed"},
      {{"a gap ending too close to 2^32 to widen", bytes, box({{0, 0xFFFFFFFFu}}),
        {box({{0xFFFFFFFAu, 0xFFFFFFFFu}})}, true},
       StorageError::overflow(),
       "tensor storage size overflowed"},
  };
  for (const Row& row : rows) {
    auto clears = uncovered(row.c);
    ASSERT_FALSE(clears) << row.c.name;
    EXPECT_EQ(clears.error(), row.error) << row.c.name;
    EXPECT_EQ(clears.error().message(), row.message) << row.c.name;
  }
}

}  // namespace

}  // namespace low_uncovered_copy_bytes_test
