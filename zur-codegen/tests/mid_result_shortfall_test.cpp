// Naming why an operation has no legal plan when its result cannot fit: the
// least share of the result a tile must hold against the largest allocation
// a tile can make, and the planner's refusal of the batched GEMM smoke graph
// on the whole device, whose output is three times that of gemm-smoke.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/mid/lowering/result_shortfall.hpp"
#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"

namespace mid_result_shortfall_test {

namespace {

using namespace zur_codegen;
using mid::LoweringError;
using mid::layout::Precision;
using mid::layout::TensorType;
using Shortfall = LoweringError::MemoryShortfall;

constexpr std::uint64_t kLimit = mid::lowering::kAllocationLimitBytes;

TensorType of(Precision precision) {
  TensorType type;
  type.format.precision = precision;
  return type;
}

const Precision kF8{Precision::F8F143{}};
const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

TEST(ResultShortfall, ComparesTheEvenShareOfTheNarrowestResultWithTheAllocationLimit) {
  struct Case {
    std::string name;
    graph::TensorShape result;
    std::vector<TensorType> inputs;
    std::uint32_t tiles;
    std::optional<Shortfall> expected;
  };
  // 424,880 = 2 x 212,440 = 8 x 53,110.
  const std::vector<Case> cases = {
      {"exactly the limit fits", {212440}, {of(kF16)}, 1, std::nullopt},
      {"one element more does not", {212441}, {of(kF16)}, 1, Shortfall{424882, kLimit}},
      {"spread over tiles, rounded up", {8, 53111}, {of(kF16)}, 2, Shortfall{424888, kLimit}},
      {"spread over tiles, fitting", {8, 53110}, {of(kF16)}, 2, std::nullopt},
      {"the narrowest input sets the width", {424881}, {of(kF32), of(kF8)}, 1, Shortfall{424881, kLimit}},
      {"a wide input alone", {424881}, {of(kF32)}, 1, Shortfall{1699524, kLimit}},
      {"batched gemm smoke on the whole device", {3, 1472, 64u * 1472}, {of(kF16), of(kF16)}, 1472,
       Shortfall{565248, kLimit}},
      {"gemm smoke on the whole device", {1, 1472, 64u * 1472}, {of(kF16), of(kF16)}, 1472, std::nullopt},
      {"no inputs", {1u << 30}, {}, 1, std::nullopt},
      {"no tiles", {1u << 30}, {of(kF16)}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mid::lowering::result_shortfall(c.result, c.inputs, c.tiles), c.expected) << c.name;
  }
}

TEST(ResultShortfall, NoCandidateForTheBatchedSmokeGemmSaysItsResultCannotFit) {
  // gemm-smoke's graph with three rows of "left" per tile.
  baseline_smoke::Workload w{.graph = {}, .config = mid::PipelineConfig(1472)};
  const auto left = *w.graph.host_input("left", graph::TensorShape{3, 1472, 64});
  const auto right = *w.graph.parameter("right", graph::TensorShape{1, 64, 64u * 1472});
  (void)w.graph.set_outputs({*w.graph.gemm(left, right)});
  w.config = std::move(w.config)
                 .with_input(left, baseline_smoke::f16_format(mid::layout::Layout::amp_left(64, 1472)))
                 .with_input(right, baseline_smoke::f16_format(mid::layout::Layout::block_major_matrix(64, 1472)));

  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(1472);
  const auto lowered = mid::baseline::lower(w.graph, w.config, model, mid::baseline::Recipe{});
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), (LoweringError{LoweringError::NoCandidate{graph::OperationId{0}, Shortfall{565248, kLimit}}}))
      << lowered.error().message();
}

}  // namespace

}  // namespace mid_result_shortfall_test
