// The span operations of expansion: a view's traversal in each copy order
// and its logical spans, refused for a view of another shard, and on-tile
// copies appended from the cache's shard-free lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "low_expand_test_support.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/copies/append_span_copies.hpp"
#include "zur-codegen/low/expand/copies/logical_view_byte_spans.hpp"
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/storage/logical_byte_spans.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"

namespace low_span_copies_test {

namespace {

using namespace storage_test;
using namespace expand_test;
using zur_codegen::low::copy::CopyOperation;
using zur_codegen::low::copy::CopyOrder;
using zur_codegen::low::copy::CopyPattern;
using zur_codegen::low::expand::cache::ExpansionCache;
using zur_codegen::low::expand::copies::append_span_copies;
using zur_codegen::low::expand::copies::logical_view_byte_spans;
using zur_codegen::low::expand::copies::TileCopy;
using zur_codegen::low::expand::copies::view_byte_traversal;
using zur_codegen::storage::ShardStorage;
using zur_codegen::storage::StorageError;
namespace traversal = zur_codegen::storage::traversal;

// The view has exactly the shard's extents, so its geometry is valid and the shard id is the only
// possible ground for refusal. Every copy order and the logical spans must give the same message,
// which shows that the check does not depend on which builder would have run.
TEST(ViewByteTraversal, RefusesAViewOfAnotherShardEvenOfAnAlias) {
  const lg::BlockValue value = shard(0, 0, format(f16(), row_major()), box({{0, 16}, {0, 32}}));
  // Shard 1 aliases shard 0, but the view names shard 1.
  const lg::ShardView other = view_of(1, value.extents);
  const std::string message = "view does not refer to the supplied shard";
  for (const CopyOrder order : {CopyOrder::Semantic, CopyOrder::Physical, CopyOrder::Panels}) {
    auto walked = view_byte_traversal(value, other, order);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error(), StorageError::wrong_shard());
    EXPECT_EQ(walked.error().message(), message);
  }
  auto spans = logical_view_byte_spans(value, other);
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error().message(), message);
}

TEST(ViewByteTraversal, ChoosesTheBuilderOfEachOrder) {
  // Row-major: semantic and physical walks agree, panels differ. AMP left:
  // semantic and physical differ.
  const std::vector<lg::BlockValue> values{
      shard(0, 0, format(f16(), row_major()), box({{16, 32}, {32, 64}})),
      shard(1, 0, format(f16(), amp(AmpOrder::Left)), box({{0, 16}, {0, 32}}))};
  // Both shards go through the same comparison because one alone would not tell the builders
  // apart: on the row-major shard, swapping the semantic and physical builders would go unnoticed.
  for (const lg::BlockValue& value : values) {
    const lg::ShardView view = view_of(value.id.index, value.extents);
    const ShardStorage storage{value.tensor_type.format, value.extents};
    auto semantic = view_byte_traversal(value, view, CopyOrder::Semantic);
    auto physical = view_byte_traversal(value, view, CopyOrder::Physical);
    auto panels = view_byte_traversal(value, view, CopyOrder::Panels);
    ASSERT_TRUE(semantic && physical && panels);
    // The flag of byte_traversal selects the walk: false is expected for the semantic order and
    // true for the physical one. Panels use a separate builder. Spans are collected first, so the
    // comparison covers their sequence and not just the bytes they cover.
    EXPECT_EQ(collect(semantic->spans()), collect(traversal::byte_traversal(storage, view.extents, false)->spans()));
    EXPECT_EQ(collect(physical->spans()), collect(traversal::byte_traversal(storage, view.extents, true)->spans()));
    EXPECT_EQ(collect(panels->spans()), collect(traversal::panel_byte_traversal(storage, view.extents)->spans()));
    auto spans = logical_view_byte_spans(value, view);
    ASSERT_TRUE(spans);
    EXPECT_EQ(*spans, *zur_codegen::storage::logical_byte_spans(storage, view.extents));
  }
  const auto spans_of = [&](std::size_t i, CopyOrder order) {
    // Dereferences without a check because the loop above has already asserted that every order
    // succeeds for both shards. The index serves as the shard id too, so the values must stay
    // listed in id order.
    return collect(view_byte_traversal(values[i], view_of(i, values[i].extents), order)->spans());
  };
  // These three lines show that the comparisons in the loop can tell the orders apart. If all
  // walks were equal, a function that ignored its order argument would pass them.
  EXPECT_EQ(spans_of(0, CopyOrder::Semantic), spans_of(0, CopyOrder::Physical));
  EXPECT_NE(spans_of(0, CopyOrder::Semantic), spans_of(0, CopyOrder::Panels));
  EXPECT_NE(spans_of(1, CopyOrder::Semantic), spans_of(1, CopyOrder::Physical));
}

class AppendSpanCopies : public ::testing::Test {
 protected:
  // Two equal pairs of F16 AMP-left shards, on tiles 0 and 1; shard 4 is a
  // row-major shard of half the size.
  std::vector<lg::BlockValue> values{
      shard(0, 0, format(f16(), amp(AmpOrder::Left)), box({{0, 4}, {0, 32}})),
      shard(1, 0, format(f16(), row_major()), box({{0, 4}, {0, 32}})),
      shard(2, 1, format(f16(), amp(AmpOrder::Left)), box({{0, 4}, {0, 32}})),
      shard(3, 1, format(f16(), row_major()), box({{0, 4}, {0, 32}})),
      shard(4, 1, format(f16(), row_major()), box({{0, 2}, {0, 32}}))};
  // GoogleTest builds a new fixture for each test, so every test starts with an empty cache. The
  // hit count checked below relies on that.
  ExpansionCache cache;

  // Uses the position in `values` as the shard id, so the two must stay equal when shards are
  // added.
  lg::ShardView whole(std::uint32_t i) const { return view_of(i, values[i].extents); }
};

TEST_F(AppendSpanCopies, EqualGeometryOnOtherShardsDiffersOnlyInShards) {
  std::vector<TileCopy> first, second;
  // The first call has to compute its list and store it. The second asks for the same formats and
  // extents on shards 2 and 3, so it can reuse that list and only has to fill in its own shard ids
  // and tile.
  ASSERT_TRUE(append_span_copies(cache, values, whole(0), whole(1), 0, first, CopyOrder::Semantic));
  ASSERT_TRUE(append_span_copies(cache, values, whole(2), whole(3), 1, second, CopyOrder::Semantic));
  // Going from AMP-left to row-major order breaks the block into several copies. With a single
  // copy, the element-by-element comparison would say little about offsets.
  ASSERT_GT(first.size(), 1u);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].first, 0);
    EXPECT_EQ(second[i].first, 1);
    EXPECT_EQ(first[i].second.source, lg::BlockValueId{0});
    EXPECT_EQ(first[i].second.destination, lg::BlockValueId{1});
    // Works on a copy whose shard ids are rewritten to those of the first list. The final equality
    // then covers all the remaining fields, offsets and lengths included.
    CopyOperation<lg::BlockValueId> renamed = second[i].second;
    EXPECT_EQ(renamed.source, lg::BlockValueId{2});
    EXPECT_EQ(renamed.destination, lg::BlockValueId{3});
    renamed.source = lg::BlockValueId{0};
    renamed.destination = lg::BlockValueId{1};
    EXPECT_EQ(renamed, first[i].second);
  }
  // Equal lists alone could also come from computing twice. Exactly one hit shows that the second
  // call was served from the cache.
  EXPECT_EQ(cache.stats().hits, 1u);
}

TEST_F(AppendSpanCopies, AppendsAfterWhatTheListHolds) {
  // The entry tagged 7 is a marker that the call must neither move nor change.
  std::vector<TileCopy> list{{7, CopyOperation<lg::BlockValueId>{}}};
  ASSERT_TRUE(append_span_copies(cache, values, whole(1), whole(3), 1, list, CopyOrder::Physical));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, 7);
  // Both shards are row-major with equal extents, so the whole block is one contiguous run from
  // offset 0 to offset 0: 4 * 32 elements of 2 bytes make 256 bytes.
  EXPECT_EQ(list[1], (TileCopy{1, CopyOperation<lg::BlockValueId>{lg::BlockValueId{1}, 0, lg::BlockValueId{3}, 0, 256,
                                                                  CopyPattern{CopyPattern::Contiguous{}}}}));
}

TEST_F(AppendSpanCopies, AnEmptyPlanAppendsNothing) {
  std::vector<TileCopy> list{{7, CopyOperation<lg::BlockValueId>{}}};
  // The source has no rows and the destination no columns. Their extents differ, but both hold
  // zero elements, and the call must succeed without adding even a zero-length copy.
  const lg::ShardView empty_source = view_of(0, box({{1, 1}, {0, 32}}));
  const lg::ShardView empty_destination = view_of(1, box({{0, 4}, {5, 5}}));
  ASSERT_TRUE(append_span_copies(cache, values, empty_source, empty_destination, 0, list, CopyOrder::Semantic));
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(AppendSpanCopies, AFailingCacheLeavesTheListUntouched) {
  std::vector<TileCopy> list{{7, CopyOperation<lg::BlockValueId>{}}};
  // A full snapshot, so the last check covers the contents of the list and not only its length.
  const std::vector<TileCopy> before = list;
  // The source holds 4 * 32 elements, or 256 bytes, and shard 4 only 2 * 32, or 128 bytes. The
  // copy list cannot be built, and the caller must receive the storage error while its list stays
  // as it was, with no partial result appended.
  auto appended = append_span_copies(cache, values, whole(1), whole(4), 1, list, CopyOrder::Semantic);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(),
            "invalid tensor storage view: view extents are not a valid subset of the shard");
  EXPECT_EQ(list, before);
}

}  // namespace

}  // namespace low_span_copies_test
