// Ownership queries of a replicated value on the 1,472 tiles of the Z600:
// 16 row partitions of a [1024, 512] F16 value, each held by 92 replicas
// (one shard per tile). Expansion builds one CopyRegions per value and asks
// it once per destination tile; the benchmarks cover every tile asking for
// the whole value (one computation, answered 1,472 times) and every tile
// asking for its own window of 96 rows across two partitions (one
// computation per distinct window).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/low/expand/ownership/copy_regions.hpp"
#include "zur-codegen/low/graph/block_value.hpp"

namespace copy_regions_bench {

namespace {

namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;
using zur_codegen::low::expand::ownership::CopyRegions;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kPartitions = 16;
constexpr std::uint32_t kRows = 1024;
constexpr std::uint32_t kColumns = 512;

std::vector<layout::ShardExtent> rows(std::uint32_t start, std::uint32_t end) {
  return {layout::ShardExtent{0, start, end, end}, layout::ShardExtent{1, 0, kColumns, kColumns}};
}

struct ReplicatedValue {
  std::vector<lg::BlockValue> shards;
  std::vector<lg::BlockValueId> ids;

  ReplicatedValue() {
    const layout::TensorType type{
        zur_codegen::graph::TensorShape{kRows, kColumns},
        layout::TensorFormat{layout::Precision{layout::Precision::F16{}},
                             layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                            layout::TensorTiling{kTiles, kTiles / kPartitions, {}},
                                            layout::MemoryClass::Zur21Standard}}};
    const std::uint32_t height = kRows / kPartitions;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const std::uint32_t partition = tile % kPartitions;
      const lg::BlockValueId id{static_cast<std::uint32_t>(shards.size())};
      shards.push_back(lg::BlockValue{type, rows(partition * height, (partition + 1) * height),
                                      lg::ShardDefinition{lg::ShardDefinition::Value{zur_codegen::mid::MidValueId{0}}},
                                      id, tile});
      ids.push_back(id);
    }
  }
};

void BM_CopyRegionsWholeValueOnEveryTile(benchmark::State& state) {
  const ReplicatedValue value;
  const auto whole = rows(0, kRows);
  for (auto _ : state) {
    CopyRegions regions(value.shards, value.ids);
    std::size_t pieces = 0;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) pieces += regions.intersections(whole, tile).size();
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(BM_CopyRegionsWholeValueOnEveryTile)->Unit(benchmark::kMicrosecond);

void BM_CopyRegionsOwnWindowOnEveryTile(benchmark::State& state) {
  const ReplicatedValue value;
  for (auto _ : state) {
    CopyRegions regions(value.shards, value.ids);
    std::size_t pieces = 0;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const std::uint32_t start = (tile * 37u) % (kRows - 96);
      pieces += regions.intersections(rows(start, start + 96), tile).size();
    }
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(BM_CopyRegionsOwnWindowOnEveryTile)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace copy_regions_bench
