// Random operator plans and recipes for the round-trip tests of their saved
// forms: every variant of every nested type, and every integer field drawn
// over its full width with the extremes as often as ordinary values.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/recipe.hpp"

namespace plan_generator {

using namespace zur_codegen::mid::op;
using namespace zur_codegen::mid::layout;
using zur_codegen::graph::AttentionOptions;
using zur_codegen::graph::AttentionScale;
using zur_codegen::graph::AxisSlice;
using zur_codegen::graph::GemmOptions;
using zur_codegen::graph::OperationId;
using zur_codegen::graph::view::AxisFactorView;
using zur_codegen::mid::baseline::Recipe;

class PlanGenerator {
 public:
  explicit PlanGenerator(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t pick(std::uint64_t max);
  bool coin();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int8_t i8();

  Precision precision();
  Layout layout();
  AccumulationPrecision accumulation();
  AttentionOptions attention_options();
  AxisFactorView factor_view();
  MidOperator op();
  TileKernelSpec kernel();
  ReductionStaging staging();
  std::optional<ProductGrid> grid();
  OperatorDispatch dispatch();
  OperandRequirement requirement();
  MemoryOperand operand();
  OperatorPlan plan();
  Recipe recipe();

 private:
  std::mt19937_64 rng_;
};

}  // namespace plan_generator
