/*
 * Pins byte traversals of small shards to offsets worked out by hand. A storage, which is a format
 * plus shard extents, breaks down into digits, each with an axis, a coordinate step, a count and a
 * byte stride. byte_traversal covers a view with a tree of repeat and span nodes, which the tests
 * read node by node or flattened into byte spans. Its physical flag chooses ascending storage
 * order over logical order, while panel_byte_traversal goes panel by panel.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/digit.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"
#include "zur-codegen/storage/traversal/tree_iter.hpp"

namespace traversal_examples_test {

namespace {

using namespace storage_test;
using zur_codegen::storage::ShardStorage;
using zur_codegen::storage::StorageError;
using namespace zur_codegen::storage::traversal;

using Spans = std::vector<ByteSpan>;

Spans spans_of(const ByteTraversal& t) { return collect(t.spans()); }

// A failed build is recorded with EXPECT because ASSERT can only return from a void function. The
// caller then goes on with an empty traversal, so check the number of roots before reading the
// first one.
ByteTraversal built(const TensorFormat& f, const Extents& shard, const Extents& view, bool physical) {
  auto t = byte_traversal(ShardStorage{f, shard}, view, physical);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : ByteTraversal{};
}

TEST(ByteTraversal, RowMajorWindow) {
  const TensorFormat half = format(f16(), row_major());
  const Extents shard = box({{0, 4}, {0, 8}});
  // Rows are 8 columns of 2 bytes, so 16 bytes apart. The view starts at row 1, column 2, which is
  // byte 16 + 4 = 20, and its 4 columns give 8 bytes per row; row 2 follows at 36.
  const Extents view = box({{1, 3}, {2, 6}});

  auto list = digits(ShardStorage{half, shard});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Digit>{{0, 1, 4, 16}, {1, 1, 8, 2}}));

  const ByteTraversal semantic = built(half, shard, view, false);
  const ByteTraversal physical = built(half, shard, view, true);
  EXPECT_EQ(spans_of(semantic), (Spans{{20, 8}, {36, 8}}));
  EXPECT_EQ(spans_of(physical), (Spans{{20, 8}, {36, 8}}));

  // One repeat of two rows 16 bytes apart over an 8-byte span.
  ASSERT_EQ(semantic.roots.size(), 1u);
  // Offsets in the tree are relative to the parent: the root holds 16 for row 1 and its child 4
  // for column 2, and only their sum is the first span's start, 20.
  const Node& root = semantic.roots.front();
  const auto* repeat = std::get_if<Node::Repeat>(&root.kind);
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(root.offset, 16u);
  EXPECT_EQ(repeat->count, 2u);
  EXPECT_EQ(repeat->stride, 16u);
  ASSERT_TRUE(std::holds_alternative<Node::Span>(repeat->child->kind));
  EXPECT_EQ(std::get<Node::Span>(repeat->child->kind).length, 8u);
  EXPECT_EQ(repeat->child->offset, 4u);

  const auto summary = semantic.summary(4);
  ASSERT_TRUE(summary);
  // Entry k counts the spans that are not 4-byte aligned once k is added to the offset. Both 20
  // and 36 are multiples of 4, so entry 0 is 0 and the others are 2. The 4 pieces further down are
  // two 8-byte spans cut into pieces of at most 4 bytes.
  EXPECT_EQ(summary->misaligned, (std::array<std::uint64_t, 4>{0, 2, 2, 2}));
  EXPECT_EQ(summary->first, (ByteSpan{20, 8}));
  EXPECT_EQ(summary->last, (ByteSpan{36, 8}));
  EXPECT_EQ(summary->spans, 2u);
  EXPECT_EQ(summary->pieces, 4u);
  EXPECT_EQ(semantic.regular_span(), (RegularSpan{20, 8, 2, 16}));
  EXPECT_EQ(semantic.byte_len(), 16u);
  EXPECT_EQ(semantic.contiguous_span(), std::nullopt);
}

TEST(ByteTraversal, WholeEmptyAndScalarViews) {
  const TensorFormat half = format(f16(), row_major());
  const Extents shard = box({{0, 4}, {0, 8}});

  const ByteTraversal whole = built(half, shard, shard, true);
  ASSERT_EQ(whole.roots.size(), 1u);
  EXPECT_EQ(std::get<Node::Span>(whole.roots[0].kind).length, 64u);
  EXPECT_EQ(spans_of(built(half, shard, shard, false)), (Spans{{0, 64}}));
  EXPECT_EQ(whole.contiguous_span(), (ByteSpan{0, 64}));

  for (bool physical : {false, true}) {
    // One axis without extent empties the view even though the other is full. summary then has no
    // first or last span to report and returns nothing, while byte_len still answers 0.
    const ByteTraversal empty = built(half, shard, box({{1, 1}, {0, 8}}), physical);
    EXPECT_TRUE(spans_of(empty).empty());
    EXPECT_EQ(empty.summary(4), std::nullopt);
    EXPECT_EQ(empty.byte_len(), 0u);
    EXPECT_EQ(empty.contiguous_span(), std::nullopt);
    // The whole of an empty shard has no bytes either.
    const Extents hollow = box({{0, 0}, {0, 8}});
    EXPECT_TRUE(built(half, hollow, hollow, physical).roots.empty());
  }

  const TensorFormat single = format(f32(), row_major());
  // Without axes there is still one element, here 4 bytes at offset 0, so rank zero must not be
  // taken for empty.
  for (bool physical : {false, true}) EXPECT_EQ(spans_of(built(single, {}, {}, physical)), (Spans{{0, 4}}));
}

TEST(ByteTraversal, BlockMajorDigits) {
  const Extents shard = box({{0, 64}, {0, 32}});
  auto list = digits(ShardStorage{format(f16(), block_major(32, 16)), shard});
  ASSERT_TRUE(list);
  // The outermost digit comes first: a 32 x 16 block is 1024 bytes, so block columns are 1024
  // apart and block rows 2048. Inside a block, rows come in groups of 16 that take 512 bytes, and
  // within a group the 16 rows of a column are adjacent, which puts neighbouring columns 32 bytes
  // apart.
  EXPECT_EQ(*list,
            (std::vector<Digit>{{0, 32, 2, 2048}, {1, 16, 2, 1024}, {0, 16, 2, 512}, {1, 1, 16, 32}, {0, 1, 16, 2}}));

  // A 24-row block is not a whole number of 16-row groups, nor do 64 rows divide into such blocks.
  // digits and byte_traversal report the same error, which carries the block.
  EXPECT_EQ(digits(ShardStorage{format(f16(), block_major(24, 16)), shard}).error(),
            StorageError::block_major_block(BlockMajorOrder{BlockMajorOrder::Matrix{24, 16}}));
  EXPECT_EQ(
      byte_traversal(ShardStorage{format(f16(), block_major(24, 16)), shard}, box({{0, 1}, {0, 1}}), false).error(),
      StorageError::block_major_block(BlockMajorOrder{BlockMajorOrder::Matrix{24, 16}}));
  EXPECT_EQ(
      byte_traversal(ShardStorage{format(f16(), block_major(32, 16)), box({{0, 64}})}, box({{0, 1}}), true).error(),
      StorageError::matrix_rank());
}

TEST(ByteTraversal, OutputColumnOrder) {
  const TensorFormat output = format(f16(), amp(AmpOrder::Output));
  const Extents shard = box({{0, 16}, {0, 16}});
  // Columns 0, 1, 8, 9, 2 of row 0 at bytes 0, 2, 4, 6, 8.
  const std::pair<std::uint32_t, std::uint32_t> placed[] = {{0, 0}, {1, 2}, {8, 4}, {9, 6}, {2, 8}};
  for (auto [column, byte] : placed) {
    EXPECT_EQ(spans_of(built(output, shard, box({{0, 1}, {column, column + 1}}), false)), (Spans{{byte, 2}})) << column;
  }
  // Columns 0 and 1 join into bytes 0 to 3, but columns 8 and 9 are stored before column 2, which
  // leaves a gap up to byte 8. The offsets already ascend in logical order, so the physical walk
  // is the same.
  EXPECT_EQ(spans_of(built(output, shard, box({{0, 1}, {0, 3}}), false)), (Spans{{0, 4}, {8, 2}}));
  EXPECT_EQ(spans_of(built(output, shard, box({{0, 1}, {0, 3}}), true)), (Spans{{0, 4}, {8, 2}}));
}

TEST(ByteTraversal, MatrixOrdersRefuseMisfittingShards) {
  const Extents view = box({{0, 1}, {0, 1}});
  struct Case {
    const char* name;
    ElementOrder order;
    Extents shard;
    StorageError expected;
  };
  // The sizes 24 and 8 are not multiples of 16. Left fails on its columns and the transposed
  // orders on their rows, and transposed right reports an invalid view where the others name their
  // order.
  const Case cases[] = {
      {"transposed right rows", amp(AmpOrder::TransposedRight), box({{0, 24}, {0, 16}}), StorageError::invalid_view()},
      {"left columns", amp(AmpOrder::Left), box({{0, 16}, {0, 24}}), StorageError::amp_block(AmpOrder::Left)},
      {"transposed left names itself", amp(AmpOrder::TransposedLeft), box({{0, 24}, {0, 16}}),
       StorageError::amp_block(AmpOrder::TransposedLeft)},
      {"transposed output names itself", amp(AmpOrder::TransposedOutput), box({{0, 8}, {0, 16}}),
       StorageError::amp_block(AmpOrder::TransposedOutput)},
      {"output rank", amp(AmpOrder::Output), box({{0, 16}}), StorageError::matrix_rank()},
  };
  for (const Case& c : cases) {
    // The view is cut to the shard's rank, so the one-axis case fails because the order needs a
    // matrix and not because the ranks differ.
    const Extents v(view.begin(), view.begin() + static_cast<std::ptrdiff_t>(c.shard.size()));
    auto t = byte_traversal(ShardStorage{format(f16(), c.order), c.shard}, v, false);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error(), c.expected) << c.name;
  }
  // Validation comes first, and the byte size is checked before the digits.
  EXPECT_EQ(byte_traversal(ShardStorage{format(f16(), amp(AmpOrder::Left)), box({{0, 16}, {0, 24}})},
                           box({{0, 1}, {0, 25}}), false)
                .error(),
            StorageError::invalid_view());
  // 0x10000 * 0x4000 elements of 4 bytes are 2^32 bytes, one more than the largest 32-bit number.
  EXPECT_EQ(byte_traversal(ShardStorage{format(f32(), amp(AmpOrder::Left)), box({{0, 0x10000}, {0, 0x4000}})},
                           box({{0, 1}, {0, 8}}), false)
                .error(),
            StorageError::overflow());
}

TEST(PanelTraversal, Fp8LeftPanelsAndAlignment) {
  const TensorFormat left = format(f8(), amp(AmpOrder::Left));
  const Extents shard = box({{0, 16}, {0, 64}});
  auto whole = panel_byte_traversal(ShardStorage{left, shard}, shard);
  ASSERT_TRUE(whole);
  EXPECT_EQ(spans_of(*whole), (Spans{{0, 1024}}));
  ASSERT_EQ(whole->roots.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Node::Span>(whole->roots[0].kind));

  const auto shape = panel_shape(f8(), amp(AmpOrder::Left));
  EXPECT_EQ(shape.rows, 16u);
  EXPECT_EQ(shape.columns, 32u);
  struct Case {
    const char* name;
    Extents shard;
    Extents view;
  };
  // A view has to start and end on panel borders, hold at least one panel and lie in a single
  // matrix. Columns 16 to 48 are one panel wide and still refused, because 16 is not a multiple of
  // 32.
  const Case refused[] = {
      {"column 16", shard, box({{0, 16}, {16, 48}})},
      {"half a panel of rows", shard, box({{0, 8}, {0, 32}})},
      {"empty", shard, box({{0, 0}, {0, 32}})},
      {"one axis", box({{0, 64}}), box({{0, 32}})},
      {"leading axis two wide", box({{0, 2}, {0, 16}, {0, 64}}), box({{0, 2}, {0, 16}, {0, 32}})},
      {"outside the shard", shard, box({{0, 16}, {32, 96}})},
  };
  for (const Case& c : refused) {
    auto t = panel_byte_traversal(ShardStorage{left, c.shard}, c.view);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error(), StorageError::invalid_view()) << c.name;
  }
  // A panel-aligned view of the second batch, second column panel.
  auto second =
      panel_byte_traversal(ShardStorage{left, box({{0, 2}, {0, 16}, {0, 64}})}, box({{1, 2}, {0, 16}, {32, 64}}));
  ASSERT_TRUE(second);
  // Each 16 x 64 batch is 1024 bytes, so the second panel of the second batch starts at 1024 + 512
  // = 1536.
  EXPECT_EQ(spans_of(*second), (Spans{{2048 - 512, 512}}));
}

TEST(PanelTraversal, RowMajorPanelsAreReadPanelByPanel) {
  // A 32 x 32 F16 row-major shard: four 16 x 16 panels, each 16 rows of
  // 32 bytes, 64 bytes apart; the last row of panel (0, 1) touches the first
  // of panel (1, 0).
  const TensorFormat half = format(f16(), row_major());
  const Extents shard = box({{0, 32}, {0, 32}});
  auto t = panel_byte_traversal(ShardStorage{half, shard}, shard);
  ASSERT_TRUE(t);
  Spans expected;
  for (std::uint32_t panel_row = 0; panel_row < 2; ++panel_row) {
    for (std::uint32_t panel_column = 0; panel_column < 2; ++panel_column) {
      for (std::uint32_t r = 0; r < 16; ++r) {
        // The last row of panel (0, 1) starts at 15 * 64 + 32 = 992 and ends at 1024, where panel
        // (1, 0) starts. Those two rows join, so the 64 rows give 63 spans.
        const ByteSpan row{(panel_row * 16 + r) * 64 + panel_column * 32, 32};
        if (!expected.empty() && expected.back().offset + expected.back().length == row.offset) {
          expected.back().length += row.length;
        } else {
          expected.push_back(row);
        }
      }
    }
  }
  EXPECT_EQ(spans_of(*t), expected);
}

TEST(ByteTraversal, SharesRepeatedSubtrees) {
  static_assert(std::is_same_v<decltype(Node::Repeat::child), std::shared_ptr<const Node>>);
  const TensorFormat left = format(f16(), amp(AmpOrder::Left));
  const Extents shard = box({{0, 4}, {0, 64}, {0, 64}});
  const ByteTraversal t = built(left, shard, box({{1, 3}, {8, 40}, {0, 64}}), false);
  const ByteTraversal both[] = {t, t};
  const ByteTraversal joined = ByteTraversal::physical_union(both);
  ASSERT_EQ(joined.roots.size(), 2u);
  const auto* original = std::get_if<Node::Repeat>(&t.roots[0].kind);
  const auto* copied = std::get_if<Node::Repeat>(&joined.roots[1].kind);
  ASSERT_NE(original, nullptr);
  ASSERT_NE(copied, nullptr);
  // Compares addresses, not contents: equal but separately built children would fail here.
  EXPECT_EQ(original->child.get(), copied->child.get());
}

}  // namespace

namespace {

// The two inputs of the GEMM smoke workload on a few tiles: "left" rows in an
// AMP-left layout, "right" in 64-column block-major panels.
TEST(ByteTraversal, GemmSmokeShards) {
  constexpr std::uint16_t tiles = 8;
  const TensorFormat left{f16(), Layout::amp_left(64, tiles)};
  const TensorFormat right{f16(), Layout::block_major_matrix(64, tiles)};
  auto left_shards = left.layout.shard_extents({1, tiles, 64});
  auto right_shards = right.layout.shard_extents({1, 64, 64u * tiles});
  ASSERT_TRUE(left_shards && right_shards);
  ASSERT_EQ(left_shards->size(), tiles);
  ASSERT_EQ(right_shards->size(), tiles);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    const Extents& l = (*left_shards)[t].second;
    const Extents& r = (*right_shards)[t].second;
    EXPECT_EQ(l, (Extents{{0, 0, 1, 1}, {1, t, t + 1u, t + 1u}, {2, 0, 64, 64}}));
    EXPECT_EQ(r, (Extents{{0, 0, 1, 1}, {1, 0, 64, 64}, {2, 64u * t, 64u * t + 64, 64u * t + 64}}));
    // The left row is its whole shard in every order.
    for (bool physical : {false, true}) {
      auto row = byte_traversal(ShardStorage{left, l}, l, physical);
      ASSERT_TRUE(row);
      EXPECT_EQ(collect(row->spans()), (Spans{{0, 128}}));
    }
    auto left_panels = panel_byte_traversal(ShardStorage{left, l}, l);
    EXPECT_EQ(left_panels.error(), StorageError::invalid_view());  // one row is no whole panel

    // The right shard's 16 x 16 panels: row panels outermost, 2048 bytes per
    // column of blocks.
    auto panels = panel_byte_traversal(ShardStorage{right, r}, r);
    ASSERT_TRUE(panels);
    EXPECT_EQ(panels->byte_len(), 8192u);
    const Spans spans = collect(panels->spans());
    // Each panel is 16 * 16 * 2 = 512 bytes. The walk moves across columns first, so span 1 is the
    // next 16-column block at 64 * 16 * 2 = 2048, and span 4 is the first of the second panel row,
    // at 512. No two consecutive panels touch, so none merge.
    ASSERT_EQ(spans.size(), 16u);
    EXPECT_EQ(spans[0], (ByteSpan{0, 512}));
    EXPECT_EQ(spans[1], (ByteSpan{2048, 512}));
    EXPECT_EQ(spans[4], (ByteSpan{512, 512}));
    // Row 5 of the right matrix in logical order: four 16-column blocks
    // 2048 bytes apart, the elements of a block 32 bytes apart.
    auto row = byte_traversal(ShardStorage{right, r}, Extents{r[0], {1, 5, 6, 6}, r[2]}, false);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->byte_len(), 128u);
    const auto summary = row->summary(64);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->spans, 64u);
    EXPECT_EQ(summary->first, (ByteSpan{10, 2}));
    EXPECT_EQ(summary->last, (ByteSpan{3 * 2048 + 15 * 32 + 10, 2}));
    // The step is 32 bytes inside a block, but from its last element at 490 to the next block's
    // first at 2058 it is 1568, so no single stride describes the row.
    EXPECT_EQ(row->regular_span(), std::nullopt);
  }
}

}  // namespace

}  // namespace traversal_examples_test
