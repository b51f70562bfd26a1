// Workload options whose device run is too slow for the tests, built from
// the baseline plan through kernel planning and kernel compilation with the
// stand-in SDK at 64 tiles: each build must succeed, and the plan chosen
// where the planner once picked one the back end refused must be the one
// that builds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/compiler_configuration.hpp"
#include "quorvel/reference_fixture/configure.hpp"
#include "quorvel/tests/compiler_configuration_support.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/scratch.hpp"

namespace workload_options_build_test {

namespace {

using zur_codegen::graph::ComputeGraph;
using zur_codegen::graph::Operation;
using zur_codegen::graph::ValueId;
using zur_codegen::mid::layout::Precision;

// The graph and package configuration the program derives from `options`
// at 64 tiles, with the baseline plan (the search would dominate the tests'
// time).
quorvel::CompilerConfiguration configured(std::vector<std::string> options) {
  options.insert(options.begin(), {"--tiles", "64"});
  return quorvel_test::configured_compiler(options, quorvel_test::PlanSearch::BaselinePlanOnly);
}

// The result of the first flash attention, repeat bodies included.
std::optional<ValueId> attention_result(const std::vector<Operation>& operations) {
  for (const Operation& operation : operations) {
    if (std::holds_alternative<zur_codegen::graph::AttentionOptions>(operation.kind.value)) {
      return operation.results.at(0);
    }
    if (const auto* repeat = std::get_if<zur_codegen::graph::Repeat>(&operation.kind.value)) {
      if (auto found = attention_result(repeat->body.operations)) return found;
    }
  }
  return std::nullopt;
}

TEST(WorkloadOptionsBuild, SmallVitWithFp8Builds) {
  quorvel_road_test::use_test_kernel_cache();
  const auto configuration = configured({"--workload", "siglip-vit-benchmark", "--vit-small", "--fp8-scale", "-4"});
  const auto built = zur_codegen::package::build_package(configuration.graph, configuration.package);
  ASSERT_TRUE(built.has_value()) << built.error().message();
}

// A calibration as the fixture tools write it: every weight but the patch
// embedding takes the same shared FP8 scale for weight and activation.
std::string calibration_of(const ComputeGraph& graph, int scale) {
  std::string entries;
  for (const auto& input : graph.inputs) {
    if (!input.name.starts_with("vit.") || !input.name.ends_with(".weight")) continue;
    const std::string stem = input.name.substr(4, input.name.size() - 4 - 7);
    if (stem == "embedding") continue;
    entries += fmt::format("{}\"{}\": {{\"weight\": {}, \"activation\": {}}}", entries.empty() ? "" : ", ", stem,
                           scale, scale);
  }
  return R"({"shared_operand_scale": true, "fp16_embedding": true, "nearest": [], "scales": {)" + entries + "}}";
}

TEST(WorkloadOptionsBuild, CalibratedSmallVitBuilds) {
  quorvel_road_test::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("quorvel-calibrated-vit");
  auto configuration = configured({"--workload", "siglip-vit-benchmark", "--vit-small"});
  const auto calibration = scratch.path() / "calibration.json";
  zur_common::testing::write_text(calibration, calibration_of(configuration.graph, -4));
  const auto calibrated =
      quorvel::reference_fixture::configure(configuration.graph, configuration.package.pipeline, calibration);
  ASSERT_TRUE(calibrated.has_value()) << calibrated.error().message;
  const auto built = zur_codegen::package::build_package(configuration.graph, configuration.package);
  ASSERT_TRUE(built.has_value()) << built.error().message();
}

// The blocks carry the F32 input from one to the next; the attention result
// is yielded into it, and the device cannot widen F16 to F32, so the
// attention must write F32 itself.
TEST(WorkloadOptionsBuild, RepeatedAttentionBlocksWriteTheCarriedPrecision) {
  quorvel_road_test::use_test_kernel_cache();
  for (const std::string heads : {"1", "2"}) {
    const auto configuration = configured(
        {"--workload", "siglip-attention-benchmark", "--attention-heads", heads, "--attention-blocks", "2"});
    const auto built = zur_codegen::package::build_package(configuration.graph, configuration.package);
    ASSERT_TRUE(built.has_value()) << heads << " heads: " << built.error().message();
    const auto result = attention_result(configuration.graph.operations);
    ASSERT_TRUE(result.has_value());
    const auto precision = built->value_precisions.find(*result);
    ASSERT_NE(precision, built->value_precisions.end());
    EXPECT_EQ(precision->second, Precision{Precision::F32{}}) << zur_common::debug_string(precision->second);
  }
}

}  // namespace

}  // namespace workload_options_build_test
