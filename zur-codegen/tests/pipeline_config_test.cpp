/*
 * Checks how a PipelineConfig is filled, changed and printed. The constructor takes a tile count
 * and sets the remaining fields to defaults, the with_ builders return a changed record so that
 * calls chain, and debug_string turns the record into text. The default text is compared exactly
 * at its start and end, so a changed field name, order or default there fails a test. The builder
 * tests look at what a later call does to an earlier one for the same value or operation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-common/debug.hpp"

namespace {

using zur_codegen::graph::OperationId;
using zur_codegen::graph::ValueId;
using zur_codegen::mid::GemmPlanConstraint;
using zur_codegen::mid::PipelineConfig;
using zur_codegen::mid::layout::Precision;
using zur_codegen::mid::layout::TensorFormat;
using zur_common::debug_string;
namespace catalogue = zur_codegen::mid::catalogue;

TEST(PipelineConfig, DefaultsFor1472Tiles) {
  const PipelineConfig config(1472);
  EXPECT_EQ(config.operator_candidates, catalogue::default_operator_candidates(1472));
  EXPECT_EQ(config.operator_candidates.size(), 1384u);

  const std::string text = debug_string(config);
  // Only the two ends are spelled out. Between them lies the rest of the operator_candidates list,
  // which has 1384 entries and is checked by count and by equality above.
  const std::string head =
      "PipelineConfig { tile_count: 1472, optimization_steps: 8, load_search_state: None, save_search_state: None, "
      "capacity_baseline: false, exchange_stream_words: None, inputs: {}, automatic_inputs: {}, "
      "operator_candidates: [Concrete(ConcreteOperatorCandidate { plan: OperatorPlan { operator: Gemm {";
  const std::string tail =
      "ParallelGemm { tile_count: 1, multiply: F16, options: GemmOptions { transpose_left: false, transpose_right: "
      "false }, accumulate: F16 }], gemm_precisions: {}, shape_aware_active_tile_counts: true, "
      "operator_candidate_limit: 64, exchange_table_budget_bytes: 81920, exchange_transfer_limit_per_tile: 16384, "
      "exchange_table_cost_per_byte: 0, gemm_plan_constraints: [], gemm_output_packing: Automatic, "
      "max_parallel_reductions: 3, standard_memory_reservation_bytes: 49152, memory_profile_directory: None, "
      "tile_memory_budget_bytes: 586960, profiling: false, diagnostic_checkpoints: false, exchange_diagnostics: "
      "false, conversion_streaming: WhenRequired, attention_strategy: Automatic, attention_products: Automatic, "
      "attention_fp8_scales: [None, None] }";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Must stop the test on failure: with a shorter text the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The text is the identity of a search state: two records made alike print alike.
  EXPECT_EQ(debug_string(PipelineConfig(1472)), text);
  // The tile count alone is enough to change the text.
  EXPECT_NE(debug_string(PipelineConfig(64)), text);
}

TEST(PipelineConfig, FieldsPrintInTheirDebugForms) {
  PipelineConfig config(1);
  // The quotes inside the path have to come out escaped, as the expected text below shows.
  config.load_search_state = "/tmp/state \"a\".json";
  config.exchange_stream_words = 12;
  config.attention_fp8_scales = {std::int8_t{-2}, std::nullopt};
  config.gemm_precisions[OperationId{3}] = Precision{Precision::F8F143{1}};
  config.attention_strategy = zur_codegen::mid::AttentionStrategy::Materialized;
  config.attention_products = zur_codegen::mid::AttentionProducts::QkOnly;
  // The builder consumes the moved record, so its result is assigned back to keep the fields set
  // above.
  config = std::move(config).with_automatic_input(ValueId{2}, Precision{Precision::F32{}});
  const std::string text = debug_string(config);
  for (const std::string part : {"load_search_state: Some(\"/tmp/state \\\"a\\\".json\")", "exchange_stream_words: Some(12)",
                                 "automatic_inputs: {ValueId(2): F32}",
                                 "gemm_precisions: {OperationId(3): F8F143 { scale_exponent: 1 }}",
                                 "attention_strategy: Materialized, attention_products: QkOnly",
                                 "attention_fp8_scales: [Some(-2), None] }"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST(PipelineConfig, Builders) {
  const TensorFormat format{Precision{Precision::F16{}}, layout_fixtures::amp_left(64, 1)};
  const Precision f32{Precision::F32{}};

  // An input is either explicit or automatic, and the later call wins: with_input drops the
  // automatic entry of value 4, and the reverse order drops the explicit one.
  const PipelineConfig explicit_last =
      PipelineConfig(1).with_automatic_input(ValueId{4}, f32).with_input(ValueId{4}, format);
  EXPECT_EQ(explicit_last.inputs.at(ValueId{4}), format);
  EXPECT_TRUE(explicit_last.automatic_inputs.empty());
  const PipelineConfig automatic_last =
      PipelineConfig(1).with_input(ValueId{4}, format).with_automatic_input(ValueId{4}, f32);
  EXPECT_TRUE(automatic_last.inputs.empty());
  EXPECT_EQ(automatic_last.automatic_inputs.at(ValueId{4}), f32);

  const auto constraint = [](std::uint32_t operation, std::uint16_t rows) {
    GemmPlanConstraint c;
    c.source_operation = operation;
    c.row_partitions = rows;
    return c;
  };
  // At most one constraint is kept per source operation. The second one for operation 3 removes
  // the first and goes to the end, so (3,1), (5,1), (3,2) becomes (5,1), (3,2).
  const PipelineConfig constrained = PipelineConfig(1)
                                         .with_gemm_plan_constraint(constraint(3, 1))
                                         .with_gemm_plan_constraint(constraint(5, 1))
                                         .with_gemm_plan_constraint(constraint(3, 2));
  EXPECT_EQ(constrained.gemm_plan_constraints, (std::vector{constraint(5, 1), constraint(3, 2)}));
  EXPECT_EQ(debug_string(constraint(3, 2)),
            "GemmPlanConstraint { source_operation: 3, orientation: Normal, row_partitions: 2, column_partitions: 1, "
            "inner_partitions: 1, result_row_partitions: 1, result_column_partitions: 1, output_column_block: 0, "
            "weight_memory_class: Zur21Standard, reduction_staging: Complete, local_weight_staging: Direct }");

  // A limit of 0 is raised to 1, while 9 passes through unchanged.
  EXPECT_EQ(PipelineConfig(1).with_operator_candidate_limit(0).operator_candidate_limit, 1u);
  EXPECT_EQ(PipelineConfig(1).with_operator_candidate_limit(9).operator_candidate_limit, 9u);
}

}  // namespace
