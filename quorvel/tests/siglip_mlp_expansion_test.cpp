// The SigLIP MLP benchmark at its default shape (4 x 729 x 1152, hidden 4304):
// its left operands hold four batch matrices, which a plan that copies them
// one inner block at a time from shards of several matrices would carry into
// tile expansion, where such copies cannot be cut into panels. The baseline
// must choose GEMM plans that expansion accepts, and the program must expand
// into tile work: on 64 tiles every GEMM plan stacks matrices (only their
// batch-split forms remain), on 512 tiles the cheapest ones do, beside others.
// On 512 tiles the chosen plans must also pass the candidate screen, within
// the per-tile transfer-fragment limit, and fit tile memory.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/compiler_configuration.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/tests/test_support.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/mid/candidates/batch_split_gemm.hpp"
#include "zur-codegen/package/benchmark/benchmark_mid_expansion.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"

namespace siglip_mlp_expansion_test {

namespace {

using zur_codegen::graph::Operation;

// The program's graph and pipeline for the default benchmark shape.
quorvel::CompilerConfiguration default_shape(const std::string& tiles) {
  const auto arguments = quorvel_test::parsed({"cfg", "--sdk", zur_common::testing::built_sdk().string(), "--tiles", tiles,
                                               "--workload", "siglip-mlp-benchmark", "--runtime-source",
                                               (zur_common::testing::source_dir() / "device" / "static_runtime.S").string()});
  const auto values = quorvel::derive_startup_values(arguments);
  EXPECT_TRUE(values.has_value());
  auto configuration = quorvel::configure_compiler(arguments, *values, quorvel::ConfigurationSteps{});
  EXPECT_TRUE(configuration.has_value()) << configuration.error().message;
  return std::move(*configuration);
}

class SiglipMlpExpansion : public ::testing::TestWithParam<std::string> {};

TEST_P(SiglipMlpExpansion, DefaultShapeChoosesGemmPlansExpansionAccepts) {
  const auto configuration = default_shape(GetParam());
  const auto& graph = configuration.graph;
  const auto lowered = zur_codegen::mid::baseline::lower(graph, configuration.package.pipeline,
                                                         zur_codegen::estimate::cycles::Zur21CostModel{},
                                                         zur_codegen::mid::baseline::Recipe{});
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();

  std::size_t gemms = 0;
  for (const Operation& operation : graph.operations) {
    if (!std::holds_alternative<zur_codegen::graph::GemmOptions>(operation.kind.value)) continue;
    ++gemms;
    std::vector<zur_codegen::mid::layout::TensorType> inputs;
    for (const auto input : operation.inputs) {
      inputs.push_back({graph.shapes.at(input), zur_codegen::mid::layout::TensorFormat{}});
    }
    const auto& plan = lowered->recipe.plans.at(operation.id);
    zur_codegen::mid::resolved::ResolutionMemo memo;
    EXPECT_FALSE(zur_codegen::mid::candidates::copies_stacked_matrices(plan, inputs,
                                                                       graph.shapes.at(operation.results.at(0)), memo))
        << zur_common::debug_string(operation.id) << ": " << zur_common::debug_string(plan);
  }
  EXPECT_EQ(gemms, 2u);

  const auto expanded = zur_codegen::package::benchmark::benchmark_mid_expansion(graph, configuration.package.pipeline, true);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
}

INSTANTIATE_TEST_SUITE_P(Tiles, SiglipMlpExpansion, ::testing::Values("64", "512"));

TEST(SiglipMlpScreening, DefaultShapeOn512TilesFitsTheFragmentLimitAndTileMemory) {
  const auto configuration = default_shape("512");
  const auto& pipeline = configuration.package.pipeline;
  ASSERT_EQ(pipeline.exchange_transfer_limit_per_tile, 16384u);
  const auto lowered = zur_codegen::mid::baseline::lower(configuration.graph, pipeline,
                                                         zur_codegen::estimate::cycles::Zur21CostModel{},
                                                         zur_codegen::mid::baseline::Recipe{});
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();

  // The screen and the storage placement every candidate build starts with.
  const auto placed = zur_codegen::package::expand_and_place(lowered->program, pipeline, std::nullopt);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_LE(placed->screened.footprint.maximum_transfer_chunks_per_tile, pipeline.exchange_transfer_limit_per_tile);
}

}  // namespace

}  // namespace siglip_mlp_expansion_test
