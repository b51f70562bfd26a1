// Kernel-run descriptions on the 1,472 tiles of the Z600: every tile runs
// the same few kernels (a GELU, an addition, a rearrange into matrix-unit
// order and a zero fill, each for several graph operations), so all but the
// first tile's runs reuse a description found by scanning the builder's
// list in creation order. The argument is the number of distinct
// descriptions; the scan grows with it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"

namespace kernel_run_bench {

namespace {

namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;
namespace op = zur_codegen::mid::op;
using zur_codegen::low::expand::TileGraphBuilder;

constexpr std::uint16_t kTiles = 1472;

layout::TensorType type_of(layout::ElementOrder order) {
  const layout::Layout spread{order, layout::TensorTiling{kTiles, 1, {}}, layout::MemoryClass::Zur21Standard};
  return layout::TensorType{zur_codegen::graph::TensorShape{kTiles * 64u, 256},
                            layout::TensorFormat{layout::Precision{layout::Precision::F16{}}, spread}};
}

// Per tile a row-major input, a row-major output and a matrix-unit output.
struct Tiles {
  TileGraphBuilder builder;
  layout::TensorType rows = type_of(layout::ElementOrder{layout::ElementOrder::RowMajor{}});
  layout::TensorType left = type_of(layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}});

  Tiles() {
    builder.cache = std::make_shared<zur_codegen::low::expand::cache::ExpansionCache>();
    builder.tile_count = kTiles;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const std::vector<layout::ShardExtent> extents{{0, tile * 64u, tile * 64u + 64, tile * 64u + 64},
                                                     {1, 0, 256, 256}};
      for (const layout::TensorType* type : {&rows, &rows, &left}) {
        (void)builder.push_shard(lg::BlockValue{*type, extents, {lg::ShardDefinition::Staging{}}, {}, tile});
      }
    }
  }

  lg::ShardView view(std::uint32_t shard) const {
    return lg::ShardView{lg::BlockValueId{shard}, builder.values[shard].extents};
  }
};

void BM_KernelRunPerTile(benchmark::State& state) {
  Tiles tiles;
  const auto descriptions = static_cast<std::uint32_t>(state.range(0));
  const op::TileKernelSpec kernels[] = {
      op::TileKernelSpec{op::TileKernelSpec::Gelu{}}, op::TileKernelSpec{op::TileKernelSpec::Add{}},
      op::TileKernelSpec{op::TileKernelSpec::Rearrange{tiles.rows.format.layout, tiles.left.format.layout}},
      op::TileKernelSpec{op::TileKernelSpec::FillZero{0, 64, true}}};
  for (auto _ : state) {
    tiles.builder.metadata.clear();
    std::size_t made = 0;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const std::uint32_t input = 3u * tile;
      for (std::uint32_t d = 0; d < descriptions; ++d) {
        const lg::WorkProvenance provenance{zur_codegen::graph::OperationId{d / 4}, std::nullopt,
                                            lg::WorkReason::OperatorKernel};
        const op::TileKernelSpec& kernel = kernels[d % 4];
        std::vector<lg::KernelOperand> operands;
        lg::ShardView output = tiles.view(input + 1);
        switch (d % 4) {
          case 0: operands = {lg::KernelOperand{{tiles.view(input)}}}; break;
          case 1:
            operands = {lg::KernelOperand{{tiles.view(input)}}, lg::KernelOperand{{tiles.view(input + 1)}}};
            break;
          case 2:
            operands = {lg::KernelOperand{{tiles.view(input)}}};
            output = tiles.view(input + 2);
            break;
          default: break;
        }
        auto run = zur_codegen::low::expand::primitive::kernel_run(tiles.builder, provenance, kernel,
                                                                   std::move(operands), std::move(output));
        made += run.has_value();
        benchmark::DoNotOptimize(run);
      }
    }
    benchmark::DoNotOptimize(made);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTiles * descriptions);
}
BENCHMARK(BM_KernelRunPerTile)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace kernel_run_bench
