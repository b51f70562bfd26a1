/*
 * Tests the queries a byte traversal answers about its tree of spans, repeats and lists: the spans
 * in visiting order, a summary of them, a regular form, the byte length, and how many pieces a
 * copy between two traversals takes. Small helpers build the trees, and each expected value is
 * either written out by hand or obtained from folded, which joins span summaries one by one.
 * Offsets add up from the root down to each span, and most expectations follow from that sum.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"
#include "zur-codegen/storage/traversal/tree_iter.hpp"

namespace traversal_queries_test {

namespace {

using namespace storage_test;
using zur_codegen::storage::ShardStorage;
using zur_codegen::storage::StorageError;
using namespace zur_codegen::storage::traversal;

using Spans = std::vector<ByteSpan>;

Node span(std::uint32_t offset, std::uint32_t length) { return Node{Node::Span{length}, offset}; }
// Copy i of the child lies at offset plus i times stride. The offset comes last and defaults to 0,
// so a call with three arguments starts at the origin.
Node repeat(Node child, std::uint32_t count, std::uint32_t stride, std::uint32_t offset = 0) {
  return Node{Node::Repeat{std::make_shared<const Node>(std::move(child)), count, stride}, offset};
}
Node list(std::vector<Node> children, std::uint32_t offset = 0) {
  return Node{Node::List{std::move(children)}, offset};
}
ByteTraversal roots(std::vector<Node> nodes) { return ByteTraversal{std::move(nodes)}; }

TEST(SpanIter, MergesRootsByOffset) {
  struct Case {
    const char* name;
    ByteTraversal traversal;
    Spans expected;
  };
  // Several roots are merged by offset, while a single root keeps its own order. Spans join only
  // where one ends exactly at the start of the next: (0, 4) and (4, 4) become (0, 8), but the
  // overlapping (0, 4) and (0, 4) stay apart. In the interleaved case that touches, one root
  // yields 0, 8 and 16 and the other 4 and 12, which together cover 0 to 20.
  const Case cases[] = {
      {"touching roots join", roots({span(0, 4), span(4, 4)}), {{0, 8}}},
      {"a gap keeps two spans", roots({span(0, 4), span(5, 4)}), {{0, 4}, {5, 4}}},
      {"repeated spans stay", roots({span(0, 4), span(0, 4)}), {{0, 4}, {0, 4}}},
      {"ties go to the shorter span", roots({span(0, 8), span(0, 2)}), {{0, 2}, {0, 8}}},
      {"interleaved roots",
       roots({repeat(span(0, 2), 3, 8), repeat(span(4, 2), 3, 8)}),
       {{0, 2}, {4, 2}, {8, 2}, {12, 2}, {16, 2}, {20, 2}}},
      {"interleaved roots that touch", roots({repeat(span(0, 4), 3, 8), repeat(span(4, 4), 2, 8)}), {{0, 20}}},
      {"one root keeps its tree order", roots({list({span(8, 2), span(0, 2), span(2, 2)})}), {{8, 2}, {0, 4}}},
      {"no roots", roots({}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(c.traversal.spans()), c.expected) << c.name;
}

TEST(TreeIter, WalksNestedRepeatsAndLists) {
  // Offsets of all levels add up: the second copy of the inner list puts its second span at 1000 +
  // 100 + 10 + 3 = 1113. The repeat finishes before its sibling is visited, so 1007 comes last
  // although it is the lowest offset.
  const Node root = list({repeat(list({span(0, 1), span(3, 1)}), 2, 10, 100), span(7, 2)}, 1000);
  EXPECT_EQ(collect(TreeIter(root)), (Spans{{1100, 1}, {1103, 1}, {1110, 1}, {1113, 1}, {1007, 2}}));
}

// Linear reference for the summaries under test. The list must not be empty, because its first
// span seeds the result.
Summary folded(const Spans& spans, std::uint32_t piece) {
  Summary out = Summary::of_span(spans.front(), piece);
  for (std::size_t i = 1; i < spans.size(); ++i) out = Summary::join(out, Summary::of_span(spans[i], piece), piece);
  return out;
}

TEST(Summary, JoinsTouchingSpansAsOne) {
  const Summary a = folded({{2, 6}, {10, 2}}, 4);
  const Summary b = folded({{12, 4}, {20, 8}}, 4);
  // The last span of a ends at 12, where the first of b starts, so they merge into (10, 6) and
  // four spans become three.
  const Summary joined = Summary::join(a, b, 4);
  EXPECT_EQ(joined.spans, 3u);
  EXPECT_EQ(joined.first, (ByteSpan{2, 6}));
  EXPECT_EQ(joined.last, (ByteSpan{20, 8}));
  EXPECT_EQ(joined.pieces, 2u + 2u + 2u);
  // (2, 6) is misaligned for every base; (10, 6) too; (20, 8) only off base 0 mod 4.
  EXPECT_EQ(joined.misaligned, (std::array<std::uint64_t, 4>{2, 3, 3, 3}));
  // Joining two partial summaries must equal summarizing the already merged spans, or the result
  // would depend on where the sequence was split.
  EXPECT_EQ(joined, folded({{2, 6}, {10, 6}, {20, 8}}, 4));
  // A single-span side hands the merged span to first or last.
  const Summary one = Summary::join(Summary::of_span({0, 4}, 4), Summary::of_span({4, 4}, 4), 4);
  EXPECT_EQ(one.first, (ByteSpan{0, 8}));
  EXPECT_EQ(one.last, (ByteSpan{0, 8}));
  EXPECT_EQ(one.spans, 1u);
  // Entry i counts the spans misaligned when the base is i mod 4. The span moved to (1, 8) has an
  // even multiple of 4 as length and starts on a multiple of 4 only when the base adds 3, hence
  // the single 0 at the end.
  EXPECT_EQ(one.shifted(1).misaligned, (std::array<std::uint64_t, 4>{1, 1, 1, 0}));
}

TEST(Summary, RepeatsInLogarithmicTime) {
  // Half a billion spans: a linear walk would take seconds; the halving join
  // takes a few dozen steps.
  const Node apart = repeat(span(1, 6), 1'000'000'007u, 4, 0);
  // The copies overlap, since 6 bytes repeat every 4, and each still counts in full. The total
  // exceeds 32 bits.
  EXPECT_EQ(apart.byte_len(), 6'000'000'042u);
  // A stride of 8 leaves 2 bytes between copies, so none join. Each 6-byte span needs two pieces
  // of at most 4, and its length makes it misaligned for every base.
  const Node gaps = repeat(span(0, 6), 500'000'001u, 6 + 2, 0);
  const auto g = gaps.summary(4);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->spans, 500'000'001u);
  EXPECT_EQ(g->pieces, 2u * 500'000'001u);
  EXPECT_EQ(g->misaligned, (std::array<std::uint64_t, 4>{500'000'001u, 500'000'001u, 500'000'001u, 500'000'001u}));
  EXPECT_EQ(g->first, (ByteSpan{0, 6}));
  // The last copy has index 500,000,000 and starts at 4,000,000,000, still below 2^32.
  EXPECT_EQ(g->last, (ByteSpan{8 * 500'000'000u, 6}));
  // Within a row of touching copies only the ends remain.
  const Node row = repeat(span(0, 8), 100'000'000u, 8, 0);
  const auto r = row.summary(0xFFFFFFFFu);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->spans, 1u);
  EXPECT_EQ(r->first, (ByteSpan{0, 800'000'000u}));
}

TEST(Summary, TraversalSummaryFallsBackToTheMergedSequenceForInterleavedRoots) {
  const ByteTraversal interleaved = roots({repeat(span(0, 2), 3, 8), repeat(span(4, 2), 3, 8)});
  EXPECT_EQ(interleaved.summary(4), folded(collect(interleaved.spans()), 4));
  // The roots are out of order: sorted by offset, the first two touch and form (0, 16), and (20,
  // 4) stays apart.
  const ByteTraversal touching = roots({span(8, 8), span(0, 8), span(20, 4)});
  const auto s = touching.summary(4);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, folded({{0, 16}, {20, 4}}, 4));
  // An empty list adds no span, so the other root alone decides the result. With no spans left at
  // all, the summary is absent rather than zero.
  EXPECT_EQ(roots({list({}), span(4, 4)}).contiguous_span(), (ByteSpan{4, 4}));
  EXPECT_EQ(roots({list({})}).summary(4), std::nullopt);
}

TEST(RegularSpan, FormsOfSingleRoots) {
  struct Case {
    const char* name;
    ByteTraversal traversal;
    std::optional<RegularSpan> expected;
  };
  // The expected fields are offset, length, count and stride, and a lone span takes its own length
  // as stride. Four copies at stride 8 fill 32 bytes, so an outer stride of 32 continues the same
  // step and gives 8 copies, while 64 breaks it. In the last case 0xFFFFFFF0 + 0x20 no longer fits
  // 32 bits.
  const Case cases[] = {
      {"span", roots({span(4, 12)}), RegularSpan{4, 12, 1, 12}},
      {"repeat", roots({repeat(span(4, 12), 3, 32, 100)}), RegularSpan{104, 12, 3, 32}},
      {"nested evenly", roots({repeat(repeat(span(0, 4), 4, 8), 2, 32, 8)}), RegularSpan{8, 4, 8, 8}},
      {"nested unevenly", roots({repeat(repeat(span(0, 4), 4, 8), 2, 64)}), std::nullopt},
      {"list of one", roots({list({repeat(span(1, 2), 2, 4)}, 10)}), RegularSpan{11, 2, 2, 4}},
      {"list of two", roots({list({span(0, 2), span(4, 2)})}), std::nullopt},
      {"two roots", roots({span(0, 2), span(4, 2)}), std::nullopt},
      {"start past 2^32", roots({list({span(0xFFFFFFF0u, 2)}, 0x20)}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.traversal.regular_span(), c.expected) << c.name;
}

TEST(ByteLen, CountsOverlapsEachTime) {
  // Each of the 4 copies counts 3 + 5 bytes despite the overlap, and the last root adds 1: 4 * 8 +
  // 1 = 33.
  EXPECT_EQ(roots({repeat(list({span(0, 3), span(1, 5)}), 4, 2), span(0, 1)}).byte_len(), 33u);
  EXPECT_EQ(roots({}).byte_len(), 0u);
}

TEST(CopyFragments, RegularFormsSummariesAndTheWalk) {
  const ByteTraversal block = roots({span(0, 64)});
  const ByteTraversal runs = roots({repeat(span(0, 16), 4, 32)});
  // Each 16-byte run is cut into two pieces of 8, giving 8, whichever side holds the runs. With
  // pieces of 5, a run needs four, so 16 in all.
  EXPECT_EQ(ByteTraversal::copy_fragments(block, runs, 8), 8u);
  EXPECT_EQ(ByteTraversal::copy_fragments(runs, block, 8), 8u);
  EXPECT_EQ(ByteTraversal::copy_fragments(runs, runs, 5), 16u);
  // Both sides must hold equally many bytes; 64 against 48 is an error.
  EXPECT_EQ(ByteTraversal::copy_fragments(block, roots({span(0, 48)}), 8).error(), StorageError::invalid_view());
  EXPECT_EQ(ByteTraversal::copy_fragments(roots({}), roots({}), 8), 0u);

  // Two-span sides: 8 + 24 against 16 + 16 cut at 8, 16 and 32.
  const ByteTraversal source = roots({list({span(0, 8), span(100, 24)})});
  const ByteTraversal destination = roots({list({span(0, 16), span(50, 16)})});
  EXPECT_EQ(ByteTraversal::copy_fragments(source, destination, 64), 3u);
  // The cuts leave fragments of 8, 8 and 16 bytes, which pieces of 4 split into 2 + 2 + 4.
  EXPECT_EQ(ByteTraversal::copy_fragments(source, destination, 4), 8u);
  // Runs of different lengths on both sides fall through to the walk.
  const ByteTraversal threes = roots({repeat(span(0, 12), 2, 16)});
  const ByteTraversal twos = roots({repeat(span(0, 8), 3, 16)});
  // Counted in copied bytes, one side breaks at 12 and the other at 8 and 16, so the fragments are
  // 8, 4, 4 and 8.
  EXPECT_EQ(ByteTraversal::copy_fragments(threes, twos, 64), 4u);
  // Overlapping source roots against one destination span: the source's pieces.
  EXPECT_EQ(ByteTraversal::copy_fragments(roots({span(0, 8), span(4, 8)}), roots({span(0, 16)}), 8), 2u);
}

TEST(CopyFragments, ZeroPieceSizeIsRefused) {
  // The threadsafe style runs the test again in a new process for each death check instead of
  // continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ByteTraversal block = roots({span(0, 64)});
  EXPECT_DEATH((void)ByteTraversal::copy_fragments(block, block, 0), "piece size of 0");
  EXPECT_DEATH((void)block.summary(0), "piece size of 0");
}

TEST(PhysicalUnion, JoinsRootsInOrder) {
  const TensorFormat half = format(f16(), row_major());
  const Extents shard = box({{0, 4}, {0, 8}});
  auto top = byte_traversal(ShardStorage{half, shard}, box({{0, 2}, {0, 8}}), true);
  auto bottom = byte_traversal(ShardStorage{half, shard}, box({{2, 4}, {0, 4}}), true);
  auto right = byte_traversal(ShardStorage{half, shard}, box({{2, 4}, {4, 8}}), true);
  ASSERT_TRUE(top && bottom && right);
  // The parts are passed out of order on purpose: top covers bytes 0 to 32, while bottom and right
  // alternate in 8-byte runs from 32 to 64. The union only gathers the roots; the spans become one
  // when they are walked.
  const ByteTraversal parts[] = {*right, *top, *bottom};
  const ByteTraversal whole = ByteTraversal::physical_union(parts);
  EXPECT_EQ(whole.roots.size(), right->roots.size() + top->roots.size() + bottom->roots.size());
  EXPECT_EQ(collect(whole.spans()), (Spans{{0, 64}}));
  EXPECT_EQ(whole.contiguous_span(), (ByteSpan{0, 64}));
  EXPECT_EQ(whole.byte_len(), 64u);
  EXPECT_TRUE(ByteTraversal::physical_union({}).roots.empty());
}

}  // namespace

}  // namespace traversal_queries_test
