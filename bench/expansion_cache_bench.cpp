// Expansion cache hits under contention: eight threads (and one, for
// comparison) ask a warm cache for the copy list between an AMP-left shard
// and a row-major shard of one tile, every tile's pair having the same
// geometry, as concurrent candidate expansions of a build do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace expansion_cache_bench {

namespace {

namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;
using zur_codegen::low::copy::CopyOrder;
using zur_codegen::low::expand::cache::ExpansionCache;

constexpr std::uint16_t kTiles = 1472;

layout::TensorType type_of(layout::ElementOrder order) {
  return layout::TensorType{
      zur_codegen::graph::TensorShape{kTiles * 64u, 256},
      layout::TensorFormat{layout::Precision{layout::Precision::F16{}},
                           layout::Layout{order, layout::TensorTiling{kTiles, 1, {}}, layout::MemoryClass::Zur21Standard}}};
}

// Per tile a 64 x 256 AMP-left shard and a row-major one; the cache already
// holds their copy list.
struct WarmCache {
  std::vector<lg::BlockValue> values;
  ExpansionCache cache;

  WarmCache() {
    const layout::TensorType amp = type_of(layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}});
    const layout::TensorType rows = type_of(layout::ElementOrder{layout::ElementOrder::RowMajor{}});
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const std::vector<layout::ShardExtent> extents{{0, tile * 64u, tile * 64u + 64, tile * 64u + 64},
                                                     {1, 0, 256, 256}};
      for (const layout::TensorType* type : {&amp, &rows}) {
        const lg::BlockValueId id{static_cast<std::uint32_t>(values.size())};
        values.push_back(lg::BlockValue{*type, extents, {lg::ShardDefinition::Staging{}}, id, tile});
      }
    }
    (void)cache.copy(values, view(0), view(1), CopyOrder::Semantic);
  }

  lg::ShardView view(std::uint32_t shard) const { return lg::ShardView{lg::BlockValueId{shard}, values[shard].extents}; }
};

WarmCache& warm_cache() {
  static WarmCache warm;
  return warm;
}

void BM_ExpansionCacheCopyHits(benchmark::State& state) {
  WarmCache& warm = warm_cache();
  std::uint32_t tile = static_cast<std::uint32_t>(state.thread_index()) * 97 % kTiles;
  std::uint64_t copies = 0;
  for (auto _ : state) {
    auto list = warm.cache.copy(warm.values, warm.view(2 * tile), warm.view(2 * tile + 1), CopyOrder::Semantic);
    copies += (*list)->size();
    benchmark::DoNotOptimize(list);
    tile = (tile + 1) % kTiles;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["copies_per_list"] = benchmark::Counter(
      static_cast<double>(copies) / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ExpansionCacheCopyHits)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

}  // namespace expansion_cache_bench
