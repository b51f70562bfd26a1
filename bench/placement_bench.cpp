// Tile memory placement and the exchange bank-conflict score on a synthetic
// program over the 1,472 tiles of the Z600. Every tile runs 16 layers: an
// exchange phase that sends the tile's activation to its two neighbours, a
// GEMM of the received activation by a parameter block (32-byte aligned
// operands, a read tail, operands in distinct memory elements; every other
// layer's block in interleaved memory), a GELU and an on-tile copy; then a
// repeat of 4 iterations carries the activation and reads one of 4 striped
// blocks per iteration. About 120,000 shards, 16 phases of 1,472 transfers.
//   BM_PlaceWithOffset/offset: analysis and placement on the build's ranges;
//   BM_AnalyzeAllocations: the analysis alone;
//   BM_ExchangeConflictsCreate: the byte traversals of every exchanged view;
//   BM_ExchangeConflictsScore: one score of the offset-0 placement.
// The same three, and a placement from a preparation made beforehand
// (BM_PlacePreparedSmoke), measured on the real smoke programs at 1,472 tiles, planned
// with the ZUR21 cost model, expanded to tiles and lowered once:
//   gemm: host input "left" [1, 1472, 64] in AMP-left order by the parameter
//         "right" [1, 64, 94208] block-major;
//   mlp:  host input "left" [1472, 64] through gemm -> gelu -> gemm -> gelu
//         with the parameters "right.0" and "right.1" [64, 64] block-major.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/place/exchange/exchange_conflicts.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/baseline_smoke_graphs.hpp"

namespace placement_bench {

namespace {

namespace layout = zur_codegen::mid::layout;
namespace lg = zur_codegen::low::graph;
using zur_codegen::mid::op::MemoryOperand;
using zur_codegen::mid::op::TileKernelSpec;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kLayers = 16;
// The ranges leave out the 0x6E0 bytes from 0x58000, the same span the package benchmark's tiles
// give to their runtime state.
const std::vector<zur_codegen::memory::AddressRange> kUsable = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};

// Every shard in the synthetic program uses this row-major format with the same tiling. Only the
// memory class varies, and just the odd layers' weights ask for something other than standard
// memory.
layout::TensorFormat f16(layout::MemoryClass memory_class) {
  return layout::TensorFormat{layout::Precision{layout::Precision::F16{}},
                              layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                             layout::TensorTiling{kTiles, 1, {}}, memory_class}};
}

// Covers a full rows by columns block from index 0 on both axes, so each shard is described by its
// own local coordinates.
std::vector<layout::ShardExtent> matrix(std::uint32_t rows, std::uint32_t columns) {
  return {layout::ShardExtent{0, 0, rows, rows}, layout::ShardExtent{1, 0, columns, columns}};
}

// Builds the tile graph by appending to flat vectors in graph_. Values, kernel runs, copies and
// phases refer to each other by their index in those vectors, so entries must never be removed or
// reordered once an id has been handed out.
class SyntheticProgram {
 public:
  SyntheticProgram() { graph_.tile_count = kTiles; }

  // Threads one activation per tile through the layers and then the repeat. Each tile ends up with
  // 1 input value, 5 for each of 16 layers and 8 for the repeat, which is 89 values, or 131,008
  // over all tiles. The graph is moved out at the end, so a builder can be used for one build
  // only.
  zur_codegen::low::LowProgram build() {
    auto activation = shards(f16(layout::MemoryClass::Zur21Standard), 16, 64, "x", true);
    for (std::uint32_t l = 0; l < kLayers; ++l) activation = layer(graph_.body, activation, l);
    activation = repeat(activation);
    graph_.outputs.push_back(lg::ValueBlocks{activation, zur_codegen::mid::MidValueId{0}});
    return zur_codegen::low::lower_to_tiles(std::make_shared<const lg::TileGraph>(std::move(graph_)), false);
  }

 private:
  lg::BlockValueId shard(const layout::TensorFormat& format, std::uint32_t rows, std::uint32_t columns,
                         std::uint16_t tile, lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}}) {
    // The id is the value's future index, so it has to be taken before the append. Looking up
    // graph_.values by id.index depends on this.
    const lg::BlockValueId id{static_cast<std::uint32_t>(graph_.values.size())};
    graph_.values.push_back(lg::BlockValue{layout::TensorType{zur_codegen::graph::TensorShape{rows, columns}, format},
                                           matrix(rows, columns), std::move(definition), id, tile});
    return id;
  }

  // Creates one shard per tile in tile order, so element t of the result lies on tile t; the
  // callers index by tile on that basis. A non-empty name also registers the whole set as a
  // program input, of host or parameter kind, while unnamed sets stay plain staging values.
  std::vector<lg::BlockValueId> shards(const layout::TensorFormat& format, std::uint32_t rows, std::uint32_t columns,
                                       const std::string& name = {}, bool host = false) {
    std::vector<lg::BlockValueId> out;
    for (std::uint16_t t = 0; t < kTiles; ++t) out.push_back(shard(format, rows, columns, t));
    if (!name.empty()) {
      graph_.inputs.push_back(lg::ProgramInput{name, zur_codegen::mid::MidValueId{0},
                                               host ? zur_codegen::graph::GraphInputKind::Host
                                                    : zur_codegen::graph::GraphInputKind::Parameter,
                                               out});
    }
    return out;
  }

  // Makes one immutable record that the runs of all tiles share, instead of a copy per run. All
  // operands get the same format and alignment, but the read tail goes to input 0 alone: the
  // GEMM's received activation has a 64-byte tail and its weights have none.
  static std::shared_ptr<const lg::KernelRunMetadata> metadata(TileKernelSpec kernel, std::size_t inputs,
                                                               std::uint32_t alignment, std::uint32_t tail,
                                                               std::vector<std::vector<MemoryOperand>> distinct) {
    lg::KernelRunMetadata m;
    m.kernel = std::move(kernel);
    const zur_codegen::low::call::KernelAccess access{f16(layout::MemoryClass::Zur21Standard), alignment, 0};
    m.requirements.inputs.assign(inputs, access);
    // The check keeps a kernel without inputs from indexing an empty vector.
    if (!m.requirements.inputs.empty()) m.requirements.inputs[0].access_tail_bytes = tail;
    m.requirements.output = access;
    m.requirements.distinct_elements = std::move(distinct);
    return std::make_shared<const lg::KernelRunMetadata>(std::move(m));
  }

  // Copies the extents from the stored value, so the id must already have been appended to
  // graph_.values.
  lg::ShardView whole(lg::BlockValueId id) const { return lg::ShardView{id, graph_.values[id.index].extents}; }

  // The run goes into the graph-wide list while the operation that names it goes into the given
  // region, so the same helper serves the main body and the repeat body. The number of inputs
  // passed should equal the count given to metadata, as it does in every call here.
  void kernel(lg::BlockRegion& region, std::uint16_t tile, std::shared_ptr<const lg::KernelRunMetadata> m,
              const std::vector<lg::BlockValueId>& inputs, lg::BlockValueId output) {
    lg::KernelRun run;
    run.metadata = std::move(m);
    for (const lg::BlockValueId input : inputs) run.operands.push_back(lg::KernelOperand{{whole(input)}});
    run.output = whole(output);
    graph_.kernel_runs.push_back(std::move(run));
    region.operations.push_back(
        {lg::BlockOperation::Kernel{tile, static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1)}});
  }

  std::vector<lg::BlockValueId> layer(lg::BlockRegion& region, const std::vector<lg::BlockValueId>& input,
                                      std::uint32_t l) {
    const layout::TensorFormat standard = f16(layout::MemoryClass::Zur21Standard);
    // Even layers keep their weights in standard memory and odd layers in interleaved memory, so
    // placement has to handle both classes in one program. Each set becomes a parameter named w.0,
    // w.1 and so on.
    const auto weights = shards(f16(l % 2 == 0 ? layout::MemoryClass::Zur21Standard
                                               : layout::MemoryClass::Zur21Interleaved),
                                64, 64, "w." + std::to_string(l));
    // Has 32 rows to take two 16-row activations, one from each neighbour.
    const auto received = shards(standard, 32, 64);
    const auto hidden = shards(standard, 16, 64);
    const auto saved = shards(standard, 16, 64);
    const auto output = shards(standard, 16, 64);

    // The phase takes the next free index as its id, so it must be appended before another phase
    // is created.
    lg::ExchangePhase phase{{}, lg::WorkProvenance{}, lg::ExchangePhaseId{static_cast<std::uint32_t>(
                                                          graph_.exchange_phases.size())}};
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      // Selects 16 full-width rows of a received block from first_row on. It serves both halves: 0
      // gives rows 0 to 15 and 16 gives rows 16 to 31.
      const auto upper = [&](lg::BlockValueId id, std::uint32_t first_row) {
        return lg::ShardView{id, {layout::ShardExtent{0, first_row, first_row + 16, first_row + 16},
                                  layout::ShardExtent{1, 0, 64, 64}}};
      };
      // One exchange has two destinations: the next tile's first half and the previous tile's
      // second half. The tiles form a ring, so tile 0 sends to tiles 1 and 1471. Adding kTiles
      // before subtracting 1 keeps the index from going negative at tile 0. Each received block is
      // thus filled exactly once, by two different senders.
      phase.exchanges.push_back(lg::LogicalExchange{whole(input[t]),
                                                    {upper(received[(t + 1) % kTiles], 0),
                                                     upper(received[(t + kTiles - 1) % kTiles], 16)},
                                                    zur_codegen::low::copy::CopyOrder::Physical});
    }
    // The id is read here, before the next statement moves the phase away.
    region.operations.push_back({lg::BlockOperation::Exchange{phase.id}});
    graph_.exchange_phases.push_back(std::move(phase));

    // The two groups keep each input apart from the output, but do not require the two inputs to
    // be apart from each other.
    const auto gemm = metadata({TileKernelSpec::Gemm{layout::Precision{layout::Precision::F16{}}}}, 2, 32, 64,
                               {{MemoryOperand{MemoryOperand::Input{0}}, MemoryOperand{MemoryOperand::Output{}}},
                                {MemoryOperand{MemoryOperand::Input{1}}, MemoryOperand{MemoryOperand::Output{}}}});
    const auto gelu = metadata({TileKernelSpec::Gelu{}}, 1, 8, 0, {});
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      // The GEMM writes hidden, the GELU reads it and the copy below reads it again. It therefore
      // has to stay intact until the copy, and its memory cannot be reused for output.
      kernel(region, t, gemm, {received[t], weights[t]}, hidden[t]);
      kernel(region, t, gelu, {hidden[t]}, output[t]);
      // Copies the whole block: 16 rows of 64 two-byte values, 2048 bytes, from offset 0 to offset
      // 0.
      graph_.copies.push_back(zur_codegen::low::copy::CopyOperation<lg::BlockValueId>{
          hidden[t], 0, saved[t], 0, 16 * 64 * 2, {zur_codegen::low::copy::CopyPattern::Contiguous{}}});
      region.operations.push_back(
          {lg::BlockOperation::Copy{t, lg::LocalCopyId{static_cast<std::uint32_t>(graph_.copies.size() - 1)}}});
    }
    return output;
  }

  // Carries the activation through 4 iterations, each adding one of 4 blocks
  // that must lie in distinct memory elements.
  std::vector<lg::BlockValueId> repeat(const std::vector<lg::BlockValueId>& initial) {
    const layout::TensorFormat standard = f16(layout::MemoryClass::Zur21Standard);
    std::vector<std::vector<lg::BlockValueId>> blocks(4);
    for (auto& block : blocks) block = shards(standard, 16, 64, "b", false);
    // A single group naming all four inputs asks for four mutually distinct elements. The
    // requirement reaches placement only through a kernel run that uses this record, which is why
    // such a run is added for each tile ahead of the repeat.
    const auto striping = metadata({TileKernelSpec::Add{}}, 4, 8, 0,
                                   {{MemoryOperand{MemoryOperand::Input{0}}, MemoryOperand{MemoryOperand::Input{1}},
                                     MemoryOperand{MemoryOperand::Input{2}}, MemoryOperand{MemoryOperand::Input{3}}}});
    const auto add = metadata({TileKernelSpec::Add{}}, 2, 8, 0, {});
    std::vector<lg::BlockValueId> argument, block_argument, sum, result;
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      kernel(graph_.body, t, striping, {blocks[0][t], blocks[1][t], blocks[2][t], blocks[3][t]}, initial[t]);
      // The order matters, since sum aliases the argument created just above it. Argument and
      // result alias the initial value and sum is a writable alias of argument, so the carried
      // activation is declared as one piece of storage updated in place. The block argument is a
      // separate staging value.
      argument.push_back(shard(standard, 16, 64, t, {lg::ShardDefinition::Alias{initial[t]}}));
      block_argument.push_back(shard(standard, 16, 64, t));
      sum.push_back(shard(standard, 16, 64, t, {lg::ShardDefinition::WritableAlias{argument[t]}}));
      result.push_back(shard(standard, 16, 64, t, {lg::ShardDefinition::Alias{initial[t]}}));
    }
    lg::BlockRegion body;
    std::vector<lg::BlockRepeatBinding> bindings(kTiles);
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      // The addition is recorded in the repeat's own region, so it belongs to each iteration
      // instead of running once in the main body.
      kernel(body, t, add, {argument[t], block_argument[t]}, sum[t]);
      bindings[t].tile = t;
      // Links the value entering the loop, the one the body reads, the one the body produces and
      // the one visible after the loop, in that order.
      bindings[t].carried = {lg::RepeatCarried{initial[t], argument[t], sum[t], result[t]}};
      // Lists the blocks in iteration order: iteration 0 sees blocks[0] through the block argument
      // and iteration 3 sees blocks[3]. The byte count, 2048, is the size of one such block.
      bindings[t].iterated = {lg::RepeatIterated{{blocks[0][t], blocks[1][t], blocks[2][t], blocks[3][t]},
                                                 block_argument[t], 16 * 64 * 2, 32}};
    }
    // One repeat operation covers all tiles, with a binding for each. The count of 4 has to agree
    // with the number of blocks listed in every binding.
    graph_.body.operations.push_back({lg::BlockOperation::Repeat{lg::BlockRepeat{
        std::move(bindings), std::move(body),
        lg::WorkProvenance{std::nullopt, std::nullopt, lg::WorkReason::Repeat}, 4}}});
    return result;
  }

  lg::TileGraph graph_;
};

// Built on first use and then shared by the synthetic benchmarks. They fetch it before their
// timing loops, so construction is not measured.
const zur_codegen::low::LowProgram& program() {
  static const zur_codegen::low::LowProgram built = SyntheticProgram().build();
  return built;
}

void BM_PlaceWithOffset(benchmark::State& state) {
  const auto& p = program();
  // The benchmark argument is the placement offset, so each registered value is timed separately
  // on the same program and ranges.
  const auto offset = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto placed = zur_codegen::place::place_with_offset(p, kUsable, offset);
    if (!placed) state.SkipWithError(placed.error().message().c_str());
    benchmark::DoNotOptimize(placed);
  }
  state.counters["shards"] = static_cast<double>(p.graph->values.size());
}

void BM_AnalyzeAllocations(benchmark::State& state) {
  const auto& p = program();
  for (auto _ : state) {
    // Takes neither address ranges nor an offset, so this share of the placement cost is the same
    // for every offset tried.
    auto analysis = zur_codegen::place::analyze_allocations(p);
    benchmark::DoNotOptimize(analysis);
  }
}

void BM_ExchangeConflictsCreate(benchmark::State& state) {
  const auto& p = program();
  for (auto _ : state) {
    // Needs the program but no placement, so one result can score many placements of the same
    // program.
    auto conflicts = zur_codegen::place::exchange::ExchangeConflicts::create(p);
    if (!conflicts) state.SkipWithError(conflicts.error().message().c_str());
    benchmark::DoNotOptimize(conflicts);
  }
}

void BM_ExchangeConflictsScore(benchmark::State& state) {
  const auto& p = program();
  // Placement and conflict data are prepared outside the loop, which leaves the scoring alone to
  // be timed.
  const auto placed = zur_codegen::place::place_with_offset(p, kUsable, 0);
  const auto conflicts = zur_codegen::place::exchange::ExchangeConflicts::create(p);
  if (!placed || !conflicts) {
    state.SkipWithError("the synthetic program does not place");
    return;
  }
  // The score is a 128-bit integer. Converting it to double for the counter rounds values above
  // 2^53, so the counter suits comparison by size and not exact checks.
  unsigned __int128 score = 0;
  for (auto _ : state) {
    score = conflicts->score(*placed);
    benchmark::DoNotOptimize(score);
  }
  state.counters["records"] = static_cast<double>(conflicts->traffic().size());
  state.counters["score"] = static_cast<double>(score);
}

// Planned, expanded and lowered; nothing when a stage fails.
std::optional<zur_codegen::low::LowProgram> lowered(const baseline_smoke::Workload& workload) {
  const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(kTiles);
  auto mid = zur_codegen::mid::lower_baseline(workload.graph, workload.config, model);
  if (!mid) return std::nullopt;
  // The geometry analysis and the expansion cache are new for each call, so nothing learned from
  // one workload carries over to the other.
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto tiles = zur_codegen::low::expand::expand_tiles_analyzed(
      *mid, false, std::make_shared<zur_codegen::low::expand::cache::ExpansionCache>(), analysis);
  if (!tiles) return std::nullopt;
  return zur_codegen::low::lower_to_tiles(*tiles, false);
}

// The static keeps a failed result as well: if lowering fails once, every benchmark on this
// workload skips without trying again.
const std::optional<zur_codegen::low::LowProgram>& gemm_smoke() {
  static const auto built = lowered(baseline_smoke::gemm_smoke(kTiles));
  return built;
}

const std::optional<zur_codegen::low::LowProgram>& mlp_smoke() {
  static const auto built = lowered(baseline_smoke::mlp_smoke(kTiles));
  return built;
}

using Smoke = const std::optional<zur_codegen::low::LowProgram>& (*)();

// Receives a function instead of a program, so the costly planning and lowering start only when a
// benchmark that needs them runs, and a filtered-out workload costs nothing.
void BM_PlaceSmoke(benchmark::State& state, Smoke smoke) {
  const auto& p = smoke();
  if (!p) {
    state.SkipWithError("the smoke program does not lower");
    return;
  }
  for (auto _ : state) {
    auto placed = zur_codegen::place::place_with_offset(*p, kUsable, 0);
    if (!placed) state.SkipWithError(placed.error().message().c_str());
    benchmark::DoNotOptimize(placed);
  }
  state.counters["shards"] = static_cast<double>(p->graph->values.size());
}

// One placement of a program prepared beforehand: what every placement after
// the first costs a caller that keeps the preparation.
void BM_PlacePreparedSmoke(benchmark::State& state, Smoke smoke) {
  const auto& p = smoke();
  if (!p) {
    state.SkipWithError("the smoke program does not lower");
    return;
  }
  // The preparation is made from the program alone, without ranges or offset. It must be passed on
  // together with the same program.
  const auto prepared = zur_codegen::place::prepare_placement(*p);
  if (!prepared) {
    state.SkipWithError(prepared.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto placed = zur_codegen::place::place_prepared(*p, *prepared, kUsable, 0);
    if (!placed) state.SkipWithError(placed.error().message().c_str());
    benchmark::DoNotOptimize(placed);
  }
}

void BM_ExchangeConflictsCreateSmoke(benchmark::State& state, Smoke smoke) {
  const auto& p = smoke();
  if (!p) {
    state.SkipWithError("the smoke program does not lower");
    return;
  }
  for (auto _ : state) {
    auto conflicts = zur_codegen::place::exchange::ExchangeConflicts::create(*p);
    if (!conflicts) state.SkipWithError(conflicts.error().message().c_str());
    benchmark::DoNotOptimize(conflicts);
  }
}

void BM_ExchangeConflictsScoreSmoke(benchmark::State& state, Smoke smoke) {
  const auto& p = smoke();
  if (!p) {
    state.SkipWithError("the smoke program does not lower");
    return;
  }
  // Scoring uses the offset-0 placement, so its counters can be set beside those of the synthetic
  // program.
  const auto placed = zur_codegen::place::place_with_offset(*p, kUsable, 0);
  const auto conflicts = zur_codegen::place::exchange::ExchangeConflicts::create(*p);
  if (!placed || !conflicts) {
    state.SkipWithError("the smoke program does not place");
    return;
  }
  unsigned __int128 score = 0;
  for (auto _ : state) {
    score = conflicts->score(*placed);
    benchmark::DoNotOptimize(score);
  }
  state.counters["records"] = static_cast<double>(conflicts->traffic().size());
  state.counters["score"] = static_cast<double>(score);
}

}  // namespace

// The names gemm_smoke and mlp_smoke mean this file's cached accessors, not the workload builders
// in baseline_smoke. Both workloads are lowered at most once per process and shared by all the
// benchmarks registered with them.
BENCHMARK_CAPTURE(BM_PlaceSmoke, gemm, gemm_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlaceSmoke, mlp, mlp_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlacePreparedSmoke, gemm, gemm_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlacePreparedSmoke, mlp, mlp_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeConflictsCreateSmoke, gemm, gemm_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeConflictsCreateSmoke, mlp, mlp_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeConflictsScoreSmoke, gemm, gemm_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeConflictsScoreSmoke, mlp, mlp_smoke)->Unit(benchmark::kMillisecond);
// Runs once from offset 0 and once from 0x3000, which shows as 12288 in the benchmark name.
BENCHMARK(BM_PlaceWithOffset)->Arg(0)->Arg(0x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeAllocations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeConflictsCreate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeConflictsScore)->Unit(benchmark::kMillisecond);

}  // namespace placement_bench
