/*
 * Checks that a memo over Layout::resolve gives the same answers as a direct call, failures
 * included, and stores one entry per pair of layout and shape. The pairs are looked up twice, and
 * the second pass must return the same objects and add no entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/mid/resolved/resolution_memo.hpp"
#include "zur-common/debug.hpp"

namespace resolution_memo_test {

namespace {

using namespace layout_fixtures;
using zur_codegen::graph::TensorShape;
using zur_codegen::mid::resolved::ResolutionMemo;

// Pairs that differ in one part only, some resolving and some not: the memo
// must keep every one apart and answer each as Layout::resolve does.
TEST(ResolutionMemo, AnswersAsResolveOncePerPair) {
  // Two shards of 64 hold 128 elements, so a shape of 100 needs padding and 128 does not. The
  // rejecting copy therefore fails for 100 alone.
  const Layout rows = row_major(2, 1, {cut(from_end(1), 2, 64, Padding::Zero)});
  Layout rejecting = rows;
  rejecting.tiling.axes[0].padding = Padding::Reject;
  Layout interleaved = rows;
  interleaved.memory_class = MemoryClass::Zur21Interleaved;
  Layout strided = rows;
  strided.tiling.axes[0].tile_stride = 2;
  const std::vector<std::pair<Layout, TensorShape>> pairs = {
      {rows, {100}},      {rows, {128}},         {rejecting, {100}},       {rejecting, {128}},
      {interleaved, {100}}, {strided, {100}},    {amp_left(64, 4), {4, 100}}, {amp_left(64, 4), {4, 100, 1}},
  };
  ResolutionMemo memo;
  // Holds addresses across later lookups, so the memo must not move its entries as it grows.
  std::vector<const ResolutionMemo::Resolution*> first;
  for (const auto& [layout, shape] : pairs) {
    const auto& answer = memo.resolve(layout, shape);
    EXPECT_EQ(answer, layout.resolve(shape)) << zur_common::debug_string(layout) << " " << shape.rank();
    first.push_back(&answer);
  }
  EXPECT_FALSE(*first[2]);
  EXPECT_FALSE(*first[5]);
  EXPECT_EQ(memo.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(&memo.resolve(pairs[i].first, pairs[i].second), first[i]) << i;
  }
  EXPECT_EQ(memo.size(), pairs.size());
}

}  // namespace

}  // namespace resolution_memo_test
