/*
 * Checks how a shard's format and extents turn into a byte count, an accepted or refused view, a
 * position-independent geometry and a list of byte spans. An extent holds axis, start, logical end
 * and physical end, and storage is sized by the physical end. Failures come back as StorageError
 * values in an expected, so the tests compare the error itself. The log test also installs a
 * global writer, which stays in place for tests that run after it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "storage_test_support.hpp"
#include "zur-codegen/storage/logical_byte_spans.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/view_geometry.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace storage_geometry_test {

namespace {

using namespace storage_test;
using zur_codegen::storage::logical_byte_spans;
using zur_codegen::storage::ShardStorage;
using zur_codegen::storage::storage_bytes;
using zur_codegen::storage::StorageError;
using zur_codegen::storage::validate_view;
using zur_codegen::storage::ViewGeometry;

TEST(StorageError, MessagesAndDebugForms) {
  struct Case {
    StorageError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {StorageError::wrong_shard(), "view does not refer to the supplied shard", "WrongShard"},
      {StorageError::invalid_view(), "view extents are not a valid subset of the shard", "InvalidView"},
      {StorageError::matrix_rank(), "matrix storage requires a tensor of rank at least two", "MatrixRank"},
      {StorageError::amp_block(AmpOrder::TransposedLeft),
       "AMP TransposedLeft storage dimensions are incompatible with its block shape",
       "AmpBlock { role: TransposedLeft }"},
      {StorageError::block_major_block(BlockMajorOrder{BlockMajorOrder::Matrix{64, 16}}),
       "block-major Matrix { row_block: 64, column_block: 16 } storage dimensions are incompatible with its block "
       "shape",
       "BlockMajorBlock { order: Matrix { row_block: 64, column_block: 16 } }"},
      {StorageError::overflow(), "tensor storage size overflowed", "Overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(zur_common::debug_string(c.error), c.debug);
  }
}

TEST(StorageBytes, CountsPhysicalElementsAndRefusesSizesPast32Bits) {
  const TensorFormat half = format(f16(), row_major());
  const Extents padded{{0, 0, 2, 3}, {1, 10, 14, 15}};  // 3 x 5 physical
  // 3 x 5 physical elements of 2 bytes make 30; the logical 2 x 4 would give only 16.
  EXPECT_EQ(storage_bytes(ShardStorage{half, padded}), 30u);
  // Without extents the tensor is a scalar: the empty product is 1 element, here of 4 bytes.
  EXPECT_EQ(storage_bytes(ShardStorage{format(f32(), row_major()), {}}), 4u);

  const Extents huge = box({{0, 65536}, {0, 32768}});  // 2^31 elements of 2 bytes
  // 2^31 elements times 2 bytes is 2^32, one more than 32 bits can hold. With one-byte elements
  // the same box still fits.
  EXPECT_EQ(storage_bytes(ShardStorage{half, huge}).error(), StorageError::overflow());
  EXPECT_EQ(storage_bytes(ShardStorage{format(f8(), row_major()), huge}), 0x80000000u);
  // This is close to 2^96 elements, too many even for 64 bits, so overflow has to be caught while
  // the extents are multiplied and not just in the final byte count.
  const Extents wrapping = box({{0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}});
  EXPECT_EQ(storage_bytes(ShardStorage{half, wrapping}).error().message(), "tensor storage size overflowed");
  // The physical end 4 lies before the start 8. An unsigned subtraction would wrap to a huge size,
  // so this counts as overflow too.
  const Extents backwards{{0, 8, 8, 4}};
  EXPECT_EQ(storage_bytes(ShardStorage{half, backwards}).error(), StorageError::overflow());
}

TEST(ValidateView, AcceptsSubBoxesAndRefusesEverythingElse) {
  const TensorFormat half = format(f16(), row_major());
  const Extents shard{{0, 4, 6, 8}, {1, 0, 10, 16}};
  const ShardStorage storage{half, shard};
  struct Case {
    const char* name;
    Extents view;
    bool valid;
  };
  // The shard's rows are [4, 6) logically and [4, 8) physically, its columns [0, 10) and [0, 16).
  // A view's logical end may reach into the padding, and a view may be empty, but start <= logical
  // end <= physical end must hold on each axis.
  const Case cases[] = {
      {"whole", shard, true},
      {"past the logical end, inside the physical end", {{0, 5, 8, 8}, {1, 0, 12, 16}}, true},
      {"empty", {{0, 6, 6, 6}, {1, 3, 3, 3}}, true},
      {"one extent fewer", {{0, 4, 6, 8}}, false},
      {"wrong axis", {{1, 4, 6, 8}, {1, 0, 10, 16}}, false},
      {"before the shard", {{0, 3, 6, 8}, {1, 0, 10, 16}}, false},
      {"logical end before start", {{0, 6, 5, 8}, {1, 0, 10, 16}}, false},
      {"physical end before logical end", {{0, 4, 7, 6}, {1, 0, 10, 16}}, false},
      {"past the physical end", {{0, 4, 6, 8}, {1, 0, 10, 17}}, false},
  };
  for (const Case& c : cases) {
    auto result = validate_view(storage, c.view);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(result.error(), StorageError::invalid_view()) << c.name;
    }
  }
}

TEST(ValidateView, LogsTheRefusedViewAtErrorLevel) {
  static std::ostringstream sink;  // outlives the test: the writer stays installed
  // A static stream keeps its text when the test is repeated in one process, and the parse below
  // reads the whole stream as one JSON value.
  sink.str("");
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Json}, &sink);
  const TensorFormat half = format(f16(), row_major());
  const Extents shard = box({{0, 4}});
  const Extents view = box({{2, 6}});
  ASSERT_FALSE(validate_view(ShardStorage{half, shard}, view));

  const auto event = zur_common::testing::JsonValue::parse(sink.str());
  EXPECT_EQ(event["level"], "ERROR");
  EXPECT_EQ(event["target"], "zur_codegen::storage");
  EXPECT_EQ(event["fields"]["message"], "tensor view falls outside its storage shard");
  EXPECT_EQ(event["fields"]["layout"], zur_common::debug_string(half.layout));
  EXPECT_EQ(event["fields"]["shard_extents"], "[ShardExtent { axis: 0, start: 0, logical_end: 4, physical_end: 4 }]");
  EXPECT_EQ(event["fields"]["view_extents"], "[ShardExtent { axis: 0, start: 2, logical_end: 6, physical_end: 6 }]");
}

TEST(ViewGeometry, RebasesOnTheShardAndIgnoresTiling) {
  const TensorFormat left = format(f16(), amp(AmpOrder::Left));
  TensorFormat other_tiling = left;
  other_tiling.layout.tiling.tile_count = 8;
  other_tiling.layout.memory_class = MemoryClass::Zur21Interleaved;

  // Subtracting the shard starts makes both pairs equal. Columns of a become 80 - 64 = 16, 90 - 64
  // = 26 and 96 - 64 = 32; rows of b become 34 - 32 = 2 and 36 - 32 = 4.
  const Extents shard_a{{0, 0, 16, 16}, {1, 64, 100, 128}};
  const Extents view_a{{0, 2, 4, 4}, {1, 80, 90, 96}};
  const Extents shard_b{{0, 32, 48, 48}, {1, 0, 36, 64}};
  const Extents view_b{{0, 34, 36, 36}, {1, 16, 26, 32}};
  auto a = ViewGeometry::create(ShardStorage{left, shard_a}, view_a);
  auto b = ViewGeometry::create(ShardStorage{other_tiling, shard_b}, view_b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Equal geometries must hash alike, or a hashed container would keep them as separate keys.
  EXPECT_EQ(std::hash<ViewGeometry>{}(*a), std::hash<ViewGeometry>{}(*b));
  EXPECT_EQ(a->shard_extents, (Extents{{0, 0, 16, 16}, {1, 0, 36, 64}}));
  EXPECT_EQ(a->view_extents, (Extents{{0, 2, 4, 4}, {1, 16, 26, 32}}));

  // The rows match those of view_b, but the columns start at 0 within the shard instead of 16.
  auto moved = ViewGeometry::create(ShardStorage{left, shard_b}, Extents{{0, 34, 36, 36}, {1, 0, 10, 16}});
  ASSERT_TRUE(moved);
  EXPECT_NE(*a, *moved);
  auto other_precision = ViewGeometry::create(ShardStorage{format(f32(), amp(AmpOrder::Left)), shard_a}, view_a);
  EXPECT_NE(*a, *other_precision);

  EXPECT_EQ(ViewGeometry::create(ShardStorage{left, shard_a}, Extents{view_a[0]}).error(),
            StorageError::invalid_view());
  // Column start 60 lies before the shard's start 64, so the rebased start would fall below zero.
  EXPECT_EQ(ViewGeometry::create(ShardStorage{left, shard_a}, Extents{{0, 0, 4, 4}, {1, 60, 90, 96}}).error(),
            StorageError::invalid_view());
  // Upper bounds are validate_view's task.
  EXPECT_TRUE(ViewGeometry::create(ShardStorage{left, shard_a}, Extents{{0, 0, 4, 400}, {1, 64, 90, 96}}));
}

TEST(LogicalByteSpans, FollowTheLogicalOrderOfTheView) {
  // Row 0, columns [0, 3) of an output-ordered 16 x 16 shard: columns 0 and 1
  // touch, column 2 sits after column 9.
  const TensorFormat output = format(f16(), amp(AmpOrder::Output));
  const Extents shard = box({{0, 16}, {0, 16}});
  // Spans are offset and length in bytes. Columns 0 and 1 merge into 4 bytes at 0; column 2 is
  // stored at position 4, hence at byte 8.
  EXPECT_EQ(logical_byte_spans(ShardStorage{output, shard}, box({{0, 1}, {0, 3}})),
            (std::vector<ByteSpan>{{0, 4}, {8, 2}}));
  // Two rows of an AMP-left shard: each row's second group of 16 columns lies
  // 512 bytes on, so logical order is not address order.
  const TensorFormat left = format(f16(), amp(AmpOrder::Left));
  EXPECT_EQ(logical_byte_spans(ShardStorage{left, box({{0, 16}, {0, 32}})}, box({{0, 2}, {0, 32}})),
            (std::vector<ByteSpan>{{0, 32}, {512, 32}, {32, 32}, {544, 32}}));
  EXPECT_EQ(logical_byte_spans(ShardStorage{output, shard}, box({{0, 1}, {0, 17}})).error(),
            StorageError::invalid_view());
  // 24 columns do not divide into groups of 16. The whole shard's shape counts, even though the
  // single viewed element lies in the first group.
  EXPECT_EQ(logical_byte_spans(ShardStorage{format(f16(), amp(AmpOrder::Left)), box({{0, 4}, {0, 24}})},
                               box({{0, 1}, {0, 1}}))
                .error(),
            StorageError::amp_block(AmpOrder::Left));
}

}  // namespace

}  // namespace storage_geometry_test
