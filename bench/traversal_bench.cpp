// Byte traversal speed for the GEMM smoke workload on all 1,472 tiles of the
// Z600: building the traversals of every tile's "left" shard (one F16 row of
// 64 in an AMP-left layout) and "right" shard (a 64 x 64 block of F16 in
// 64 x 16 block-major panels), in each order, and walking their merged spans.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"

namespace traversal_bench {

namespace {

using namespace zur_codegen::mid::layout;
using namespace zur_codegen::storage;
using namespace zur_codegen::storage::traversal;

constexpr std::uint16_t kTiles = 1472;

enum Order : int { kSemantic, kPhysical, kPanels };

struct Input {
  TensorFormat format;
  std::vector<std::vector<ShardExtent>> shards;  // one per tile
};

Input gemm_input(bool right) {
  Input input{TensorFormat{Precision{Precision::F16{}},
                           right ? Layout::block_major_matrix(64, kTiles) : Layout::amp_left(64, kTiles)},
              {}};
  const zur_codegen::graph::TensorShape shape =
      right ? zur_codegen::graph::TensorShape{1, 64, 64u * kTiles} : zur_codegen::graph::TensorShape{1, kTiles, 64};
  auto shards = input.format.layout.shard_extents(shape);
  if (shards) {
    for (auto& [tile, extents] : *shards) input.shards.push_back(std::move(extents));
  }
  return input;
}

const Input& left_input() {
  static const Input input = gemm_input(false);
  return input;
}
const Input& right_input() {
  static const Input input = gemm_input(true);
  return input;
}

// The views a GEMM reads: the whole left row; the right block whole and in
// four bands of 16 rows (one K-panel each).
std::vector<std::vector<ShardExtent>> views_of(const std::vector<ShardExtent>& shard, bool right) {
  if (!right) return {shard};
  std::vector<std::vector<ShardExtent>> views{shard};
  for (std::uint32_t band = 0; band < 4; ++band) {
    std::vector<ShardExtent> view = shard;
    view[1] = ShardExtent{1, band * 16, band * 16 + 16, band * 16 + 16};
    views.push_back(std::move(view));
  }
  return views;
}

std::expected<ByteTraversal, StorageError> build(const Input& input, const std::vector<ShardExtent>& shard,
                                                 const std::vector<ShardExtent>& view, Order order) {
  const ShardStorage storage{input.format, shard};
  if (order == kPanels) return panel_byte_traversal(storage, view);
  return byte_traversal(storage, view, order == kPhysical);
}

void BM_TraversalBuild(benchmark::State& state) {
  const bool right = state.range(0) != 0;
  const auto order = static_cast<Order>(state.range(1));
  const Input& input = right ? right_input() : left_input();
  std::vector<std::vector<std::vector<ShardExtent>>> views;
  for (const auto& shard : input.shards) views.push_back(views_of(shard, right));
  std::int64_t built = 0;
  for (auto _ : state) {
    for (std::size_t t = 0; t < input.shards.size(); ++t) {
      for (const auto& view : views[t]) {
        auto traversal = build(input, input.shards[t], view, order);
        benchmark::DoNotOptimize(traversal);
        ++built;
      }
    }
  }
  state.counters["traversals"] = benchmark::Counter(static_cast<double>(built), benchmark::Counter::kIsRate);
}

void BM_TraversalSpans(benchmark::State& state) {
  const bool right = state.range(0) != 0;
  const auto order = static_cast<Order>(state.range(1));
  const Input& input = right ? right_input() : left_input();
  std::vector<ByteTraversal> traversals;
  for (const auto& shard : input.shards) {
    for (const auto& view : views_of(shard, right)) {
      if (auto t = build(input, shard, view, order)) traversals.push_back(std::move(*t));
    }
  }
  std::int64_t spans = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const ByteTraversal& t : traversals) {
      SpanIter it = t.spans();
      while (auto span = it.next()) {
        ++spans;
        bytes += span->length;
      }
    }
  }
  state.counters["spans"] = benchmark::Counter(static_cast<double>(spans), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

void gemm_shards(benchmark::internal::Benchmark* b) {
  b->ArgNames({"right", "order"});
  // A single left row is no whole panel, so the left input has no panel order.
  for (int order : {kSemantic, kPhysical}) b->Args({0, order});
  for (int order : {kSemantic, kPhysical, kPanels}) b->Args({1, order});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_TraversalBuild)->Apply(gemm_shards);
BENCHMARK(BM_TraversalSpans)->Apply(gemm_shards);

}  // namespace

}  // namespace traversal_bench
