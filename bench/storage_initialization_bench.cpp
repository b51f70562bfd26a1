// Projection of a synthetic tile graph onto the 1,472 tiles of the Z600
// followed by both storage initialisation passes, as the build runs them. The graph is a stack of 32
// layers, each one graph-level exchange followed by five operations on every
// tile: a padding clear of the received activation, a GEMM by a parameter
// block, a padding clear of its output, an activation (GELU in F16, or a cast
// to FP8) and an on-tile copy of the GEMM output; a repeat of 4 iterations
// carries a last layer on every tile. About 200 graph-level operations, 1,472
// repeat runs and some 250,000 work items in all.
//   arg 0: all F16 (both passes scan the program; the finite-padding pass
//          deletes the GEMM input clears);
//   arg 1: FP8 activations (the FP8 pass deletes the cast input clears; the
//          finite-padding pass returns at once).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"

namespace storage_initialization_bench {

namespace {

namespace layout = zur_codegen::mid::layout;
namespace lg = zur_codegen::low::graph;
using zur_codegen::mid::op::TileKernelSpec;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kLayers = 32;

layout::TensorFormat row_major(layout::Precision precision) {
  return layout::TensorFormat{precision, layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                                        layout::TensorTiling{kTiles, 1, {}},
                                                        layout::MemoryClass::Zur21Standard}};
}
layout::TensorFormat amp_left_fp8() {
  return layout::TensorFormat{
      layout::Precision{layout::Precision::F8F143{0}},
      layout::Layout{layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}},
                     layout::TensorTiling{kTiles, 1, {}}, layout::MemoryClass::Zur21Standard}};
}
const layout::Precision kF16{layout::Precision::F16{}};

// [rows, columns] with the columns padded to `padded`.
std::vector<layout::ShardExtent> matrix(std::uint32_t rows, std::uint32_t columns, std::uint32_t padded) {
  return {layout::ShardExtent{0, 0, rows, rows}, layout::ShardExtent{1, 0, columns, padded}};
}

class SyntheticGraph {
 public:
  explicit SyntheticGraph(bool fp8) : fp8_(fp8) { graph_.tile_count = kTiles; }

  std::shared_ptr<const lg::TileGraph> build() {
    std::vector<lg::BlockValueId> activation = shards(activation_format(), matrix(16, 64, 72), "x", true);
    for (std::uint32_t l = 0; l < kLayers; ++l) activation = layer(graph_.body, activation, l);
    activation = repeat(activation);
    graph_.outputs.push_back(lg::ValueBlocks{activation, zur_codegen::mid::MidValueId{0}});
    return std::make_shared<const lg::TileGraph>(std::move(graph_));
  }

 private:
  layout::TensorFormat activation_format() const { return fp8_ ? amp_left_fp8() : row_major(kF16); }

  lg::BlockValueId shard(const layout::TensorFormat& format, std::vector<layout::ShardExtent> extents,
                         std::uint16_t tile, lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}}) {
    const lg::BlockValueId id{static_cast<std::uint32_t>(graph_.values.size())};
    const zur_codegen::graph::TensorShape shape{extents[0].physical_end, extents[1].physical_end};
    graph_.values.push_back(
        lg::BlockValue{layout::TensorType{shape, format}, std::move(extents), std::move(definition), id, tile});
    return id;
  }

  // One shard per tile; as a program input when `name` is given.
  std::vector<lg::BlockValueId> shards(const layout::TensorFormat& format,
                                       const std::vector<layout::ShardExtent>& extents, const std::string& name = {},
                                       bool host = false) {
    std::vector<lg::BlockValueId> out;
    for (std::uint16_t t = 0; t < kTiles; ++t) out.push_back(shard(format, extents, t));
    if (!name.empty()) {
      graph_.inputs.push_back(lg::ProgramInput{name, zur_codegen::mid::MidValueId{0},
                                               host ? zur_codegen::graph::GraphInputKind::Host
                                                    : zur_codegen::graph::GraphInputKind::Parameter,
                                               out});
    }
    return out;
  }

  std::shared_ptr<const lg::KernelRunMetadata> metadata(TileKernelSpec kernel, const layout::TensorFormat& output) {
    lg::KernelRunMetadata m;
    m.kernel = std::move(kernel);
    m.requirements.output.format = output;
    return std::make_shared<const lg::KernelRunMetadata>(std::move(m));
  }

  lg::ShardView whole(lg::BlockValueId id) const { return lg::ShardView{id, graph_.values[id.index].extents}; }

  void kernel(lg::BlockRegion& region, std::uint16_t tile, std::shared_ptr<const lg::KernelRunMetadata> m,
              std::vector<lg::BlockValueId> inputs, lg::BlockValueId output) {
    lg::KernelRun run;
    run.metadata = std::move(m);
    for (lg::BlockValueId input : inputs) run.operands.push_back(lg::KernelOperand{{whole(input)}});
    run.output = whole(output);
    graph_.kernel_runs.push_back(std::move(run));
    region.operations.push_back(
        {lg::BlockOperation::Kernel{tile, static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1)}});
  }

  std::vector<lg::BlockValueId> layer(lg::BlockRegion& region, const std::vector<lg::BlockValueId>& input,
                                      std::uint32_t l) {
    const layout::TensorFormat half = row_major(kF16);
    const auto weights = shards(half, matrix(64, 64, 64), "w." + std::to_string(l));
    const auto received = shards(activation_format(), matrix(16, 64, 72));
    const auto hidden = shards(half, matrix(16, 64, 72));
    const auto saved = shards(half, matrix(16, 64, 72));
    const auto output = shards(activation_format(), matrix(16, 64, 72));

    lg::ExchangePhase phase{{}, lg::WorkProvenance{}, lg::ExchangePhaseId{static_cast<std::uint32_t>(
                                                          graph_.exchange_phases.size())}};
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      phase.exchanges.push_back(lg::LogicalExchange{
          whole(input[t]), {whole(received[(t + 1) % kTiles])}, zur_codegen::low::copy::CopyOrder::Semantic});
    }
    region.operations.push_back({lg::BlockOperation::Exchange{phase.id}});
    graph_.exchange_phases.push_back(std::move(phase));

    const auto clear_received = metadata({TileKernelSpec::FillZero{128, 16, true}}, activation_format());
    const auto clear_hidden = metadata({TileKernelSpec::FillZero{128, 16, true}}, half);
    const auto gemm = metadata({TileKernelSpec::Gemm{activation_format().precision}}, half);
    const auto activate = fp8_ ? metadata({TileKernelSpec::Cast{kF16, amp_left_fp8().precision}}, amp_left_fp8())
                               : metadata({TileKernelSpec::Gelu{}}, half);
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      kernel(region, t, clear_received, {}, received[t]);
      kernel(region, t, gemm, {received[t], weights[t]}, hidden[t]);
      kernel(region, t, clear_hidden, {}, hidden[t]);
      kernel(region, t, activate, {hidden[t]}, output[t]);
      graph_.copies.push_back(zur_codegen::low::copy::CopyOperation<lg::BlockValueId>{
          hidden[t], 0, saved[t], 0, 16 * 72 * 2, {zur_codegen::low::copy::CopyPattern::Contiguous{}}});
      region.operations.push_back(
          {lg::BlockOperation::Copy{t, lg::LocalCopyId{static_cast<std::uint32_t>(graph_.copies.size() - 1)}}});
    }
    return output;
  }

  // A repeat carrying the activation through one more layer on every tile.
  std::vector<lg::BlockValueId> repeat(const std::vector<lg::BlockValueId>& initial) {
    std::vector<lg::BlockValueId> argument, result;
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      argument.push_back(shard(activation_format(), matrix(16, 64, 72), t, {lg::ShardDefinition::Alias{initial[t]}}));
      result.push_back(shard(activation_format(), matrix(16, 64, 72), t, {lg::ShardDefinition::Alias{initial[t]}}));
    }
    lg::BlockRegion body;
    const auto yields = layer(body, argument, kLayers);
    std::vector<lg::BlockRepeatBinding> bindings(kTiles);
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      bindings[t].tile = t;
      bindings[t].carried = {lg::RepeatCarried{initial[t], argument[t], yields[t], result[t]}};
    }
    graph_.body.operations.push_back({lg::BlockOperation::Repeat{lg::BlockRepeat{
        std::move(bindings), std::move(body),
        lg::WorkProvenance{std::nullopt, std::nullopt, lg::WorkReason::Repeat}, 4}}});
    return result;
  }

  bool fp8_;
  lg::TileGraph graph_;
};

void BM_LowerToTilesWithInitialization(benchmark::State& state) {
  const auto graph = SyntheticGraph(state.range(0) != 0).build();
  std::size_t items = 0;
  for (auto _ : state) {
    zur_codegen::low::LowProgram program = zur_codegen::low::lower_to_tiles(graph, false);
    items = 0;
    for (const auto& list : program.tiles) items += list.work.size();
    benchmark::DoNotOptimize(program.load_time_initialization);
  }
  state.counters["work_items"] = static_cast<double>(items);
}

}  // namespace

BENCHMARK(BM_LowerToTilesWithInitialization)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace storage_initialization_bench
