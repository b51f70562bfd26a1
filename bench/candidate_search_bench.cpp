// The candidate search of one GEMM is the planner's most expensive request:
// the catalogue of 1,472 tiles is fitted to the operation and the GEMM plans
// are priced for pruning. Measured on the smoke workload's GEMM: host input
// "left" [1, 1472, 64] in AMP-left order, parameter "right" [1, 64, 94208]
// block-major. A fresh memoizing model per iteration keeps the pricing in.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/candidates/search/candidate_search.hpp"

namespace candidate_search_bench {

namespace {

namespace layout = zur_codegen::mid::layout;
namespace candidates = zur_codegen::mid::candidates;
using zur_codegen::graph::OperationId;
using zur_codegen::graph::ValueId;

constexpr std::uint16_t kTiles = 1472;

void BM_GenerateGemmSmoke(benchmark::State& state) {
  const zur_codegen::mid::PipelineConfig config(kTiles);
  const std::vector<zur_codegen::graph::Operation> operations{
      {.id = OperationId{0},
       .inputs = {ValueId{0}, ValueId{1}},
       .results = {ValueId{2}},
       .kind = zur_codegen::graph::OperationKind{zur_codegen::graph::GemmOptions{}}}};
  const layout::Precision f16{layout::Precision::F16{}};
  const std::vector<layout::TensorType> inputs{
      {{1, kTiles, 64}, {f16, layout::Layout::amp_left(64, kTiles)}},
      {{1, 64, 64u * kTiles}, {f16, layout::Layout::block_major_matrix(64, kTiles)}}};
  const zur_codegen::graph::TensorShape output{1, kTiles, 64u * kTiles};
  const candidates::demand::OutputDemands demands(operations, {{ValueId{0}, inputs[0].shape}, {ValueId{1}, inputs[1].shape}},
                                                  config);
  const candidates::search::ValueUses uses{{ValueId{0}, 1}, {ValueId{1}, 1}};
  const candidates::search::CandidateSearch search(operations[0], {}, true, uses, config, demands);
  std::size_t plans = 0;
  for (auto _ : state) {
    const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(kTiles);
    auto result = search.generate(inputs, {false, true}, {false, false}, output, model);
    plans = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["plans"] = static_cast<double>(plans);
}
BENCHMARK(BM_GenerateGemmSmoke)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace candidate_search_bench
