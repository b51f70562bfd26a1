// The kernel build's per-candidate work on the full 1,472-tile topology:
// collecting every tile's kernel needs and planning the compilations, and
// answering the call of every kernel run at tile lowering. Measured on the
// GEMM and MLP smoke programs as the planner, tile expansion and projection
// onto tiles produce them, and on hand-built work lists shaped like them (per
// tile: a zero fill, the left rows rearranged into the matrix unit's order,
// the right columns into block-major order, one GEMM; and per tile: two GEMMs
// with a packed hidden layer, biased GELU, an addition, a layer norm, an FP8
// cast and an unpack), with distinct views per tile and descriptions shared
// between tiles, which keep every kind of kernel in the measurement.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/tests/baseline_smoke_graphs.hpp"

namespace kernel_build_bench {

namespace {

namespace layout = zur_codegen::mid::layout;
namespace op = zur_codegen::mid::op;
namespace lg = zur_codegen::low::graph;
namespace low = zur_codegen::low;
using zur_codegen::kernel::build::KernelBuildPlan;
using zur_codegen::kernel::specialization::KernelInventory;
using Spec = op::TileKernelSpec;
using Extents = std::vector<layout::ShardExtent>;

constexpr std::uint16_t kTiles = 1472;

layout::ElementOrder row_major() { return {layout::ElementOrder::RowMajor{}}; }
layout::ElementOrder amp_left() { return {layout::ElementOrder::Amp{layout::AmpOrder::Left}}; }
layout::ElementOrder blocks(std::uint16_t rows) {
  // Only the row count of a block varies; the column count is always 16.
  return {layout::ElementOrder::BlockMajor{layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{rows, 16}}}};
}
layout::TensorFormat format(layout::Precision precision, layout::ElementOrder order) {
  return {precision, layout::Layout{std::move(order), layout::TensorTiling{kTiles, 1, {}},
                                    layout::MemoryClass::Zur21Standard}};
}
layout::TensorFormat f16(layout::ElementOrder order = row_major()) {
  return format(layout::Precision{layout::Precision::F16{}}, std::move(order));
}

// (logical, physical) lengths of consecutive axes.
Extents extents(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> lengths) {
  // The axis number is the count of extents pushed so far, and every axis starts at 0. The pairs
  // {10, 16}, {64, 64} give axis 0 with 10 logical rows padded to 16, and axis 1 with 64 columns
  // and no padding.
  Extents out;
  for (const auto& [logical, physical] : lengths) out.push_back({static_cast<std::uint16_t>(out.size()), 0, logical, physical});
  return out;
}

// One kind of run: its shared description and the extents of its views.
struct RunKind {
  // Shared by the runs of all tiles, so runs of one kind point to the same description object and
  // not to equal copies.
  std::shared_ptr<const lg::KernelRunMetadata> metadata;
  std::vector<Extents> operands;
  Extents output;
  std::vector<Extents> extra_outputs;
};

RunKind kind(Spec kernel, std::vector<std::pair<layout::TensorFormat, Extents>> operands,
             std::pair<layout::TensorFormat, Extents> output) {
  lg::KernelRunMetadata metadata;
  metadata.kernel = std::move(kernel);
  RunKind k;
  // Each operand is split in two: its format goes into the shared requirements and its extents
  // stay with the kind for the views. Both lists keep the operand order, so entry i of one belongs
  // to entry i of the other.
  for (auto& [f, e] : operands) {
    metadata.requirements.inputs.push_back({f});
    k.operands.push_back(std::move(e));
  }
  metadata.requirements.output = {output.first};
  k.output = std::move(output.second);
  // The metadata is complete at this point; it becomes const here because many runs will share it.
  k.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
  return k;
}

// Every tile runs every kind once, on shards of its own.
low::LowProgram program_of(const std::vector<RunKind>& kinds) {
  auto graph = std::make_shared<lg::TileGraph>();
  graph->tile_count = kTiles;
  low::LowProgram program;
  // Counts through the whole program and never restarts per tile, so no two views name the same
  // shard. The GEMM list uses 8 shards per tile, 11,776 in all.
  std::uint32_t shard = 0;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    low::TileWorkList list{{}, tile};
    for (const RunKind& k : kinds) {
      lg::KernelRun run;
      run.metadata = k.metadata;
      // Operands take their ids first, in order, and the output takes the next one. A run with two
      // operands starting at shard 5 gets 5 and 6, and its output 7.
      for (const Extents& e : k.operands) run.operands.push_back({{lg::ShardView{lg::BlockValueId{shard++}, e}}});
      run.output = lg::ShardView{lg::BlockValueId{shard++}, k.output};
      // The work item stores the index the run is about to get, so it must be added before the
      // push on the next line; swapping the two would make every item point one run too far.
      list.work.push_back({low::TileWork::Kernel{static_cast<std::uint32_t>(graph->kernel_runs.size())}});
      graph->kernel_runs.push_back(std::move(run));
    }
    program.tiles.push_back(std::move(list));
  }
  program.graph = std::move(graph);
  return program;
}

Spec gemm(op::GemmKernelMode mode) {
  return Spec{Spec::Gemm{layout::Precision{layout::Precision::F16{}}, op::AccumulationPrecision::F16, mode,
                         op::GemmWeightLoad::Standard, 64, 64}};
}

const low::LowProgram& gemm_smoke() {
  // Four kinds per tile make 5,888 runs. The left operand has 1 logical row padded to 16, as 1,472
  // rows over 1,472 tiles leave one for each.
  static const low::LowProgram program = program_of({
      kind(Spec{Spec::FillZero{0, 2048, true}}, {}, {f16(), extents({{16, 16}, {64, 64}})}),
      kind(Spec{Spec::Rearrange{f16().layout, f16(amp_left()).layout}}, {{f16(), extents({{1, 16}, {64, 64}})}},
           {f16(amp_left()), extents({{1, 16}, {64, 64}})}),
      kind(Spec{Spec::Rearrange{f16().layout, f16(blocks(64)).layout}}, {{f16(), extents({{64, 64}, {64, 64}})}},
           {f16(blocks(64)), extents({{64, 64}, {64, 64}})}),
      kind(gemm(op::GemmKernelMode::Initialize),
           {{f16(amp_left()), extents({{1, 16}, {64, 64}})}, {f16(blocks(64)), extents({{64, 64}, {64, 64}})}},
           {f16(), extents({{1, 16}, {64, 64}})}),
  });
  return program;
}

const low::LowProgram& mlp_smoke() {
  // Lambdas, because kind takes its operands by value and moves from them, so every use needs a
  // fresh pair. This one is a full 16 by 64 row-major F16 matrix, the next a vector of 64.
  const auto x = [] { return std::pair{f16(), extents({{16, 16}, {64, 64}})}; };
  const auto row = [] { return std::pair{f16(), extents({{64, 64}})}; };
  const layout::Precision fp8{layout::Precision::F8F143{-2}};
  // Nine kinds per tile make 13,248 runs and 33,856 shards. The list is built on the first call
  // only.
  static const low::LowProgram program = program_of({
      kind(Spec{Spec::FillZero{0, 2048, true}}, {}, x()),
      kind(Spec{Spec::Rearrange{f16().layout, f16(amp_left()).layout}}, {{f16(), extents({{10, 16}, {64, 64}})}},
           {f16(amp_left()), extents({{10, 16}, {64, 64}})}),
      kind(gemm(op::GemmKernelMode::Initialize),
           {{f16(amp_left()), extents({{16, 16}, {64, 64}})}, {f16(blocks(64)), extents({{64, 64}, {64, 64}})}},
           {f16(blocks(32)), extents({{16, 16}, {64, 64}})}),
      kind(Spec{Spec::Rearrange{f16(blocks(32)).layout, f16().layout}}, {{f16(blocks(32)), extents({{16, 16}, {64, 64}})}},
           x()),
      kind(Spec{Spec::BiasGelu{}}, {x(), row()}, x()),
      kind(gemm(op::GemmKernelMode::Accumulate),
           {{f16(amp_left()), extents({{16, 16}, {64, 64}})}, {f16(blocks(64)), extents({{64, 64}, {64, 64}})}}, x()),
      kind(Spec{Spec::Add{}}, {x(), row()}, x()),
      kind(Spec{Spec::LayerNorm{}}, {x(), row(), row()}, x()),
      kind(Spec{Spec::Cast{layout::Precision{layout::Precision::F16{}}, fp8}}, {x()}, {format(fp8, row_major()), x().second}),
  });
  return program;
}

// A smoke workload planned with the memoizing cost model, expanded and projected onto every tile.
low::LowProgram expanded(baseline_smoke::Workload (*workload)(std::uint16_t)) {
  const baseline_smoke::Workload w = workload(kTiles);
  // Created for the same tile count as the workload, since the plan is costed with this model.
  const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(kTiles);
  const auto program = zur_codegen::mid::lower_baseline(w.graph, w.config, model);
  if (!program) std::abort();
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto graph = low::expand::expand_tiles_analyzed(*program, false,
                                                  std::make_shared<low::expand::cache::ExpansionCache>(), analysis);
  if (!graph) std::abort();
  // The graph is moved into the projection and must not be used afterwards.
  return low::lower_to_tiles(std::move(*graph), false);
}

const low::LowProgram& gemm_smoke_expanded() {
  // Planning and expansion are costly, so the result is kept and shared by the plan and the call
  // benchmark of this workload.
  static const low::LowProgram program = expanded(baseline_smoke::gemm_smoke);
  return program;
}

const low::LowProgram& mlp_smoke_expanded() {
  static const low::LowProgram program = expanded(baseline_smoke::mlp_smoke);
  return program;
}

KernelBuildPlan plan_of(const low::LowProgram& program) {
  // The inventory gathers the needs of all tiles before any planning, and is then given up to the
  // plan. A fresh one is made on each call, so nothing carries over between iterations.
  KernelInventory inventory;
  for (const auto& tile : program.tiles) {
    if (!inventory.collect(program, tile)) std::abort();
  }
  auto plan = KernelBuildPlan::from_inventory(std::move(inventory));
  if (!plan) std::abort();
  return std::move(*plan);
}

// The program is passed as a function, so it is built when the benchmark first runs and not at
// registration.
void BM_KernelPlan(benchmark::State& state, const low::LowProgram& (*program)()) {
  const low::LowProgram& p = program();
  // One iteration covers both collecting the needs of every tile and planning from them.
  for (auto _ : state) benchmark::DoNotOptimize(plan_of(p));
  state.counters["runs"] = static_cast<double>(p.graph->kernel_runs.size());
}

void BM_KernelCalls(benchmark::State& state, const low::LowProgram& (*program)()) {
  const low::LowProgram& p = program();
  // Planned before the loop, so only the lookups are timed. One iteration answers every run of the
  // program, so divide the time by the "runs" counter to get the cost of one call.
  const KernelBuildPlan plan = plan_of(p);
  for (auto _ : state) {
    for (const lg::KernelRun& run : p.graph->kernel_runs) {
      auto call = plan.call(run);
      if (!call) std::abort();
      benchmark::DoNotOptimize(call);
    }
  }
  state.counters["runs"] = static_cast<double>(p.graph->kernel_runs.size());
}

}  // namespace

// The captured argument is the builder function itself, so a benchmark left out by a filter never
// builds its program.
BENCHMARK_CAPTURE(BM_KernelPlan, gemm_smoke_1472, gemm_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KernelPlan, mlp_smoke_1472, mlp_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KernelCalls, gemm_smoke_1472, gemm_smoke)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KernelCalls, mlp_smoke_1472, mlp_smoke)->Unit(benchmark::kMillisecond);
// The same two measurements on programs that come from the real planner and expansion, whose runs
// are not shaped by hand.
BENCHMARK_CAPTURE(BM_KernelPlan, gemm_smoke_expanded_1472, gemm_smoke_expanded)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KernelPlan, mlp_smoke_expanded_1472, mlp_smoke_expanded)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KernelCalls, gemm_smoke_expanded_1472, gemm_smoke_expanded)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KernelCalls, mlp_smoke_expanded_1472, mlp_smoke_expanded)->Unit(benchmark::kMillisecond);

}  // namespace kernel_build_bench
