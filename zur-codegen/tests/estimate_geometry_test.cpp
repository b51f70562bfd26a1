// The byte geometry of exchanges: copy rows and chunk counts between
// interned views (the regular forms and the lockstep walk, checked against
// each other on random views of every element order), view interning and
// the per-tile traffic of a phase.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tile_estimate_test_support.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/estimate/geometry/geometry_traffic.hpp"
#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-codegen/storage/byte_span.hpp"

namespace estimate_geometry_test {

namespace {

using namespace tile_estimate_test;
using zur_codegen::estimate::geometry::CopyGeometry;
using zur_codegen::estimate::geometry::GeometryAnalysis;
using zur_codegen::estimate::geometry::ReceiveRows;
using zur_codegen::storage::ByteSpan;

// The rows of copying the whole of `source` onto `destination` in `order`.
CopyGeometry copy_rows(const lg::TileGraph& graph, const lg::ShardView& source, const lg::ShardView& destination,
                       CopyOrder order = CopyOrder::Physical) {
  // Each call uses a fresh analysis, so nothing interned by an earlier copy can affect the result.
  // The source is interned first because copy takes it as a view index, while the destination is
  // passed as a view. The geometry is copied out through the returned handle, since the analysis
  // that made it is destroyed on return.
  GeometryAnalysis analysis;
  auto s = analysis.view(graph.values, source, order);
  EXPECT_TRUE(s.has_value());
  auto copy = analysis.copy(graph.values, *s, destination, order);
  EXPECT_TRUE(copy.has_value()) << (copy ? "" : copy.error().message());
  return copy ? **copy : CopyGeometry{};
}

// Both sides are contiguous here, so only the cutting into chunks varies. 16,848 bytes leave
// 16,848 - 16,592 = 256 after a full chunk, which gives two chunks with one long. One byte more
// leaves 257, and both are long. The 256 limit also holds for a transfer that is a single chunk:
// 256 bytes count no long chunk, 257 count one.
TEST(CopyGeometry, ContiguousRowsAreCutIntoChunksOfAtMost16592Bytes) {
  struct Case {
    std::uint32_t bytes;
    std::uint64_t chunks;
    std::uint64_t long_chunks;
  };
  // A remainder of 256 bytes or less is a short chunk.
  const std::vector<Case> cases = {{20'000, 2, 2}, {16'700, 2, 1}, {16'592, 1, 1}, {256, 1, 0},
                                   {257, 1, 1},    {16'848, 2, 1}, {16'849, 2, 2}};
  for (const Case& c : cases) {
    GraphBuilder b(4);
    const auto from = b.shard(0, format(f8()), whole({c.bytes}));
    const auto to = b.shard(1, format(f8()), whole({c.bytes}));
    const CopyGeometry g = copy_rows(b.graph, whole_view(b.graph, from), whole_view(b.graph, to));
    // The fields run offset, length, count, stride. A lone row carries its own length as stride,
    // so a contiguous copy has just one representation to compare with.
    EXPECT_EQ(g.rows, (std::vector<ReceiveRows>{{0, c.bytes, 1, c.bytes}})) << c.bytes;
    EXPECT_EQ(g.bytes, c.bytes);
    EXPECT_EQ(g.transfer_chunks, c.chunks) << c.bytes;
    EXPECT_EQ(g.long_transfer_chunks, c.long_chunks) << c.bytes;
  }
}

// The two sides collapse to one run of equally spaced rows when either is contiguous or both have
// rows of the same length. Offsets and strides describe the destination only. For the columns
// view, element 8 of 2 bytes starts at byte 16 and a row of 16 elements gives the stride of 32,
// hence {16, 16, 4, 32}.
TEST(CopyGeometry, RegularViewsGiveOneRunOfRows) {
  GraphBuilder b(4);
  const auto dense = b.shard(0, format(f16()), whole({4, 8}));     // 64 bytes
  const auto wide = b.shard(1, format(f16()), whole({4, 16}));     // rows of 32 bytes
  const auto wider = b.shard(2, format(f16()), whole({4, 32}));    // rows of 64 bytes
  const auto halves = b.shard(3, format(f16()), whole({2, 32}));   // 2 rows of 64 bytes
  const lg::ShardView columns{wide, box({{0, 4}, {8, 16}})};       // 4 rows of 16 bytes at 16, stride 32
  const lg::ShardView far_columns{wider, box({{0, 4}, {4, 12}})};  // 4 rows of 16 bytes at 8, stride 64
  const lg::ShardView half_rows{halves, box({{0, 2}, {0, 16}})};   // 2 rows of 32 bytes, stride 64

  // A contiguous source writes the destination's rows.
  EXPECT_EQ(copy_rows(b.graph, whole_view(b.graph, dense), columns).rows, (std::vector<ReceiveRows>{{16, 16, 4, 32}}));
  // A contiguous destination takes the source's rows back to back.
  EXPECT_EQ(copy_rows(b.graph, columns, whole_view(b.graph, dense)).rows, (std::vector<ReceiveRows>{{0, 16, 4, 16}}));
  // Equal row shapes keep the destination's stride.
  EXPECT_EQ(copy_rows(b.graph, columns, far_columns).rows, (std::vector<ReceiveRows>{{8, 16, 4, 64}}));
  // Different row shapes take the lockstep walk, one row per piece.
  EXPECT_EQ(copy_rows(b.graph, columns, half_rows).rows,
            (std::vector<ReceiveRows>{{0, 16, 1, 16}, {16, 16, 1, 16}, {64, 16, 1, 16}, {80, 16, 1, 16}}));
  // Source rows of 16 bytes meet destination rows of 32, so each destination row receives two
  // pieces. They touch, at 0 and 16 and again at 64 and 80, but are not merged. Each piece is
  // therefore its own chunk, and at 16 bytes a short one, which gives 4 chunks, none long, for 4 ×
  // 16 = 64 bytes.
  const CopyGeometry pieces = copy_rows(b.graph, columns, half_rows);
  EXPECT_EQ(pieces.transfer_chunks, 4u);
  EXPECT_EQ(pieces.long_transfer_chunks, 0u);
  EXPECT_EQ(pieces.bytes, 64u);
}

// The source holds 16 bytes and the destination 8. Each view is valid by itself, so interning the
// source succeeds and the mismatch surfaces only in copy.
TEST(CopyGeometry, ViewsOfDifferentByteCountsFail) {
  GraphBuilder b(2);
  const auto from = b.shard(0, format(f16()), whole({8}));
  const auto to = b.shard(1, format(f16()), whole({4}));
  GeometryAnalysis analysis;
  auto s = analysis.view(b.graph.values, whole_view(b.graph, from), CopyOrder::Physical);
  ASSERT_TRUE(s.has_value());
  auto copy = analysis.copy(b.graph.values, *s, whole_view(b.graph, to), CopyOrder::Physical);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().message(), "invalid tensor storage view: view extents are not a valid subset of the shard");
  // A failed copy must leave no entry behind, or a later lookup of the same pair could find it.
  EXPECT_EQ(analysis.copy_count(), 0u);
}

TEST(GeometryAnalysis, ViewsOfAShardStoredUnderAnotherIdFail) {
  GraphBuilder b(2);
  b.shard(0, format(f16()), whole({8}));
  const auto moved = b.shard(1, format(f16()), whole({8}));
  // The value keeps its slot in the graph but now carries another id. The view still finds the
  // slot by index, and the lookup must notice that the value there is not the shard the view
  // names.
  b.graph.values[moved.index].id = lg::BlockValueId{0};
  GeometryAnalysis analysis;
  auto index = analysis.view(b.graph.values, whole_view(b.graph, moved), CopyOrder::Physical);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().message(), "invalid tensor storage view: view does not refer to the supplied shard");
  EXPECT_EQ(analysis.view_count(), 0u);
}

// The interning key is the layout inside the shard plus the walking order. The shard's tile and
// its place in the whole tensor are not part of it. So a on tile 0 and c on tile 3 share one
// index, while the semantic walk of a gets a second one.
TEST(GeometryAnalysis, EqualGeometriesInternOnceWhateverTheShardOrTile) {
  GraphBuilder b(4);
  const auto a = b.shard(0, format(f16()), box({{0, 4}, {0, 8}}));
  const auto c = b.shard(3, format(f16()), box({{4, 8}, {0, 8}}));  // another place of the tensor
  const auto d = b.shard(1, format(f16()), box({{0, 4}, {0, 8}}));
  GeometryAnalysis analysis;
  const auto ia = analysis.view(b.graph.values, whole_view(b.graph, a), CopyOrder::Physical);
  const auto ic = analysis.view(b.graph.values, whole_view(b.graph, c), CopyOrder::Physical);
  const auto semantic = analysis.view(b.graph.values, whole_view(b.graph, a), CopyOrder::Semantic);
  ASSERT_TRUE(ia && ic && semantic);
  EXPECT_EQ(*ia, *ic);
  EXPECT_NE(*ia, *semantic);
  EXPECT_EQ(analysis.view_count(), 2u);

  // The copy interns its destination as well. d has the layout already stored for a, so the view
  // count stays at 2.
  const auto first = analysis.copy(b.graph.values, *ia, whole_view(b.graph, d), CopyOrder::Physical);
  const auto again = analysis.copy(b.graph.values, *ic, whole_view(b.graph, c), CopyOrder::Physical);
  ASSERT_TRUE(first && again);
  // Comparing the pointers rather than the contents proves that the second request returned the
  // stored geometry instead of computing an equal one.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(analysis.view_count(), 2u);
  EXPECT_EQ(analysis.copy_count(), 1u);
  EXPECT_EQ(analysis.receive_rows_count(), 1u);
}

// Tile 2 sends 1,000 bytes to two tiles and tile 3 sends 200 bytes to one. A broadcast is charged
// once to its sender but in full to each receiver. The third argument of geometry_traffic is the
// shift applied to sender tile numbers, so with a shift of 1 tiles 2 and 3 share an entry.
TEST(GeometryTraffic, ChargesEveryDestinationTheWholeSourceAndPairsSendersUnderShift) {
  GraphBuilder b(8);
  const auto s2 = b.shard(2, format(f16()), whole({500}));  // 1,000 bytes
  const auto s3 = b.shard(3, format(f16()), whole({100}));  // 200 bytes
  const auto d5 = b.shard(5, format(f16()), whole({500}));
  const auto d6 = b.shard(6, format(f16()), whole({500}));
  const auto d7 = b.shard(7, format(f16()), whole({100}));
  const std::vector<lg::LogicalExchange> exchanges = {
      transfer(whole_view(b.graph, s2), {whole_view(b.graph, d5), whole_view(b.graph, d6)}),
      transfer(whole_view(b.graph, s3), {whole_view(b.graph, d7)})};
  EXPECT_TRUE(lg::check_tile_graph(b.graph).empty());

  GeometryAnalysis analysis;
  auto paired = zur_codegen::estimate::geometry::geometry_traffic(b.graph, exchanges, 1, nullptr, analysis);
  ASSERT_TRUE(paired.has_value());
  using Load = zur_codegen::estimate::cycles::EndpointLoad;
  // 2 >> 1 and 3 >> 1 are both 1, so entry 1 gathers 1,000 + 200 = 1,200 bytes and a count of 2.
  // The list ends at the last entry that sends, so it has two elements here and four without the
  // shift.
  EXPECT_EQ(paired->outgoing, (std::vector<Load>{{0, 0}, {1200, 2}}));
  // Receivers are indexed by their own tile number even when senders are paired, so tiles 5, 6 and
  // 7 keep separate entries.
  EXPECT_EQ(paired->incoming,
            (std::vector<Load>{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1000, 1}, {1000, 1}, {200, 1}}));

  auto own = zur_codegen::estimate::geometry::geometry_traffic(b.graph, exchanges, 0, nullptr, analysis);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->outgoing, (std::vector<Load>{{0, 0}, {0, 0}, {1000, 1}, {200, 1}}));

  // Requested in semantic order between equal element orders, the views
  // were walked in storage order.
  const std::size_t views = analysis.view_count();
  ASSERT_TRUE(analysis.view(b.graph.values, whole_view(b.graph, s2), CopyOrder::Physical).has_value());
  EXPECT_EQ(analysis.view_count(), views);
}

// The regular forms must move exactly the bytes of the lockstep walk: random
// equally shaped views of shards in every element order, walked physically
// and semantically.
TEST(CopyGeometry, RowsMatchTheLockstepWalkOnRandomViews) {
  // The fixed seed makes the trials repeatable with a given standard library, so the trial number
  // printed on a failure is enough to find the case again. Adding or reordering a pick call
  // changes the cases that follow it.
  std::mt19937 rng(7122);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  const std::vector<layout::ElementOrder> orders = {row_major(),
                                                    block_major(32, 16),
                                                    amp(layout::AmpOrder::Left),
                                                    amp(layout::AmpOrder::TransposedLeft),
                                                    amp(layout::AmpOrder::TransposedRight),
                                                    amp(layout::AmpOrder::Output),
                                                    amp(layout::AmpOrder::TransposedOutput)};
  const std::vector<layout::Precision> precisions = {f8(), f16(), f32()};
  for (int trial = 0; trial < 400; ++trial) {
    const layout::Precision precision = precisions[pick(0, 2)];
    // The largest view is 3 × 24 × 40 elements of 4 bytes, or 11,520 bytes. This stays under the
    // 16,592 byte chunk limit, which the chunk check at the end of the trial relies on.
    const std::vector<std::uint32_t> shape = {pick(1, 3), pick(1, 24), pick(1, 40)};
    GraphBuilder b(2);
    std::vector<lg::ShardView> views;
    for (std::uint16_t side = 0; side < 2; ++side) {
      // Matrix sizes that every order's blocks divide.
      const std::vector<std::uint32_t> dims = {shape[0] + pick(0, 1), 32 * pick(1, 2), 64};
      const auto shard =
          b.shard(side, format(precision, orders[pick(0, static_cast<std::uint32_t>(orders.size() - 1))]), whole(dims));
      Extents view;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        // The shard is at least as large as the view on each axis: shape[0] plus 0 or 1, then 32
        // or 64 against at most 24, then 64 against at most 40. The unsigned subtraction therefore
        // cannot wrap. Larger view shapes would need larger shards.
        const std::uint32_t start = pick(0, dims[axis] - shape[axis]);
        view.push_back({static_cast<std::uint16_t>(axis), start, start + shape[axis], start + shape[axis]});
      }
      views.push_back(lg::ShardView{shard, view});
    }
    const CopyOrder order = pick(0, 1) == 0 ? CopyOrder::Physical : CopyOrder::Semantic;

    // Both views are interned before the copy so that their traversals can be walked directly
    // below. The copy must arrive at the same bytes through its own choice of form.
    GeometryAnalysis analysis;
    const auto s = analysis.view(b.graph.values, views[0], order);
    const auto d = analysis.view(b.graph.values, views[1], order);
    ASSERT_TRUE(s && d) << trial;
    const auto copy = analysis.copy(b.graph.values, *s, views[1], order);
    ASSERT_TRUE(copy.has_value()) << trial;

    // This is the reference result. The source offset is ignored because the rows under test
    // describe only the receiving side.
    std::vector<ByteSpan> walked;
    auto pieces =
        zur_codegen::low::copy::for_each_copy_span(analysis.traversal(*s).spans(), analysis.traversal(*d).spans(),
                                                   [&](std::uint32_t, std::uint32_t to, std::uint32_t length) {
                                                     walked.push_back({to, length});
                                                   });
    ASSERT_TRUE(pieces.has_value());
    // Runs are expanded to single rows to make them comparable with the walk. For instance, {16,
    // 16, 4, 32} becomes rows of 16 bytes at 16, 48, 80 and 112.
    std::vector<ByteSpan> rows;
    for (const ReceiveRows& r : (*copy)->rows) {
      for (std::uint32_t i = 0; i < r.count; ++i) rows.push_back({r.offset + i * r.stride, r.length});
    }
    // Touching pieces may be one row or two; the bytes and their order may not differ.
    auto joined = [](std::vector<ByteSpan> spans) {
      // Only neighbours in the sequence are merged, and nothing is sorted, so a wrong order still
      // fails. Spans {0, 16}, {16, 16}, {64, 16} become {0, 32}, {64, 16}.
      std::vector<ByteSpan> out;
      for (const ByteSpan& span : spans) {
        if (!out.empty() && out.back().offset + out.back().length == span.offset) {
          out.back().length += span.length;
        } else {
          out.push_back(span);
        }
      }
      return out;
    };
    EXPECT_EQ(joined(rows), joined(walked)) << trial;
    EXPECT_EQ((*copy)->bytes, analysis.view_bytes(*s));
    // The unjoined rows are counted, since each row is sent separately even when it touches the
    // next.
    EXPECT_EQ((*copy)->transfer_chunks, rows.size()) << trial;  // every piece is below one chunk
  }
}

}  // namespace

}  // namespace estimate_geometry_test
