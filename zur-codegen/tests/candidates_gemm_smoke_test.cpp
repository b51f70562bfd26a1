/*
 * Runs the GEMM candidate search with the Zur21 cycle cost model and checks that the plans it
 * returns fit the operands and stay within the candidate limit. GemmSmoke owns the operation,
 * operand types, uses, config and demands, and generate() builds a new search over them for
 * whichever cost model a test passes in. One test compares a memoizing model with the plain one on
 * two tile counts; the other tightens the limit and asks the model for an implementation of each
 * surviving plan.
 */
#include <gtest/gtest.h>

#include <vector>

#include "candidates_test_support.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/candidates/search/candidate_search.hpp"

namespace candidates_gemm_smoke_test {

namespace {

using namespace candidates_test;
using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zur21CostModel;
using mid::candidates::demand::OutputDemands;
using mid::candidates::search::CandidateSearch;
using mid::candidates::search::ValueUses;

// The smoke workload: host input "left" [1, T, 64] in AMP-left order, the
// parameter "right" [1, 64, 64 T] block-major, one GEMM.
struct GemmSmoke {
  std::uint16_t tiles;
  mid::PipelineConfig config;
  std::vector<graph::Operation> operations;
  std::vector<TensorType> inputs;
  graph::TensorShape output;
  ValueUses uses{{graph::ValueId{0}, 1}, {graph::ValueId{1}, 1}};
  // Must stay the last member: its initialiser reads operations, inputs and config, and members
  // are built in declaration order.
  OutputDemands demands;

  explicit GemmSmoke(std::uint16_t t)
      : tiles(t),
        config(t),
        operations{operation(0, gemm_kind(), {0, 1}, {2})},
        inputs{TensorType{{1, t, 64}, TensorFormat{f16(), Layout::amp_left(64, t)}},
               TensorType{{1, 64, 64u * t}, TensorFormat{f16(), Layout::block_major_matrix(64, t)}}},
        output{1, t, 64u * t},
        demands(operations, {{graph::ValueId{0}, inputs[0].shape}, {graph::ValueId{1}, inputs[1].shape}}, config) {}

  // A failed search records a non-fatal failure and returns an empty list, since the ASSERT macros
  // need a void function. The callers' own emptiness check then ends the test.
  template <class M>
  std::vector<mid::op::OperatorPlan> generate(const M& model) const {
    const CandidateSearch search(operations[0], {}, true, uses, config, demands);
    auto plans = search.generate(inputs, {false, true}, {false, false}, output, model);
    EXPECT_TRUE(plans.has_value());
    return plans ? *plans : std::vector<mid::op::OperatorPlan>{};
  }
};

TEST(CandidateSearchWithTheCostModel, GemmSmokePlansAreLegalAndPruned) {
  for (const std::uint16_t tiles : {16, 64}) {
    const GemmSmoke smoke(tiles);
    const MemoizedCostModel<Zur21CostModel> memoized(tiles);
    const auto plans = smoke.generate(memoized);
    ASSERT_FALSE(plans.empty()) << tiles;
    EXPECT_LE(plans.size(), 4 * smoke.config.operator_candidate_limit) << tiles;
    for (const auto& plan : plans) EXPECT_TRUE(plan.supports(smoke.inputs, smoke.output)) << zur_common::debug_string(plan);
    // The memoizing model answers exactly as the plain one.
    EXPECT_EQ(smoke.generate(Zur21CostModel{}), plans) << tiles;
  }
}

TEST(CandidateSearchWithTheCostModel, TightLimitKeepsImplementablePlans) {
  GemmSmoke smoke(64);
  // generate() reads config on each call, so the new limit reaches the search, while demands is
  // not rebuilt.
  smoke.config = std::move(smoke.config).with_operator_candidate_limit(2);
  const Zur21CostModel model;
  const auto plans = smoke.generate(model);
  ASSERT_FALSE(plans.empty());
  EXPECT_LE(plans.size(), 4u * 2u);
  for (const auto& plan : plans) {
    const auto [operands, result] = plan.tensor_types(smoke.inputs, smoke.output);
    EXPECT_NE(model.implementation(plan, operands, result), nullptr) << zur_common::debug_string(plan);
  }
}

}  // namespace

}  // namespace candidates_gemm_smoke_test
