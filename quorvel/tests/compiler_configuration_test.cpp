#include "quorvel/compiler_configuration.hpp"

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/startup_values.hpp"
#include "quorvel/tests/test_support.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/json/reader.hpp"

namespace {

namespace qt = quorvel_test;
namespace graph = zur_codegen::graph;
namespace mid = zur_codegen::mid;
namespace layout = zur_codegen::mid::layout;
namespace catalogue = zur_codegen::mid::catalogue;
using zur_common::debug_string;

const layout::Precision kConfigF16{layout::Precision::F16{}};

// Gives the expected FP8 precision for one scale, so comparisons cover the scale as well as the
// format.
layout::Precision fp8(std::int8_t scale) { return layout::Precision{layout::Precision::F8F143{scale}}; }

// A stand-in encoder graph: image patches, then weights and biases.
std::expected<graph::ComputeGraph, zur_common::Error> stand_in_vit(const quorvel::vit::Options&, bool) {
  graph::ComputeGraph g;
  // Host input and parameters both end up in graph.inputs in this order, which the encoder test
  // relies on when it compares names and precisions as a list. The bias is there to show that a
  // parameter which is not a weight stays F16.
  auto patches = g.host_input("vit.image.patches", graph::TensorShape{1, 64, 64});
  auto weight = g.parameter("vit.embed.weight", graph::TensorShape{64, 64});
  auto bias = g.parameter("vit.embed.bias", graph::TensorShape{1, 1, 64});
  auto head = g.parameter("vit.head.weight", graph::TensorShape{64, 64});
  if (!patches || !weight || !bias || !head) return std::unexpected(zur_common::Error::msg("stand-in graph"));
  return g;
}

quorvel::ConfigurationSteps stand_in_steps() {
  quorvel::ConfigurationSteps steps;
  steps.build_vit = stand_in_vit;
  steps.calibrate = [](const graph::ComputeGraph&, mid::PipelineConfig& config, const std::filesystem::path&) {
    // A value that no option in these tests asks for: finding 777 in the pipeline proves that the
    // step was called and that its changes to the config were kept.
    config.optimization_steps = 777;
    return std::expected<void, zur_common::Error>{};
  };
  return steps;
}

class CompilerConfiguration : public ::testing::Test {
 protected:
  // Returns a refusal to the caller instead of asserting success, since some tests want the
  // configuration and another wants the error. The startup values must be derivable for each case,
  // so the refusals returned are those of configure_compiler.
  std::expected<quorvel::CompilerConfiguration, zur_common::Error> configure(std::vector<std::string> options) {
    // The expectations depend on these values: 64 tiles in the default pipeline and in the GEMM
    // placeholder, /opt/sdk in the compiler's path. Cases can't pass --tiles themselves, as a
    // second one is refused by the parser.
    std::vector<std::string> args = {"cfg", "--sdk", "/opt/sdk", "--tiles", "64"};
    args.insert(args.end(), options.begin(), options.end());
    const auto arguments = qt::parsed(args);
    auto values = quorvel::derive_startup_values(arguments);
    EXPECT_TRUE(values);
    return quorvel::configure_compiler(arguments, *values, stand_in_steps());
  }

  std::string path(const char* name) const { return (scratch_.path() / name).string(); }
  void write(const char* name, const std::string& text) const {
    zur_common::testing::write_text(scratch_.path() / name, text);
  }

 private:
  zur_common::testing::ScratchDir scratch_{"quorvel-config"};
};

using Check = std::function<void(const quorvel::CompilerConfiguration&)>;

const mid::PipelineConfig& pipeline_of(const quorvel::CompilerConfiguration& c) { return c.package.pipeline; }

// A GEMM candidate comes in two forms: the ParallelGemm placeholder, or a concrete candidate whose
// planned operator is a GEMM. The placeholder is tested first because std::get throws when the
// variant holds something else.
bool is_gemm(const catalogue::OperatorCandidate& candidate) {
  if (std::holds_alternative<catalogue::OperatorCandidate::ParallelGemm>(candidate.value)) return true;
  return std::holds_alternative<mid::op::MidOperator::Gemm>(
      std::get<catalogue::ConcreteOperatorCandidate>(candidate.value).plan.op.value);
}

// Works on its own copy and keeps the order of what remains, which the later comparison of whole
// lists needs.
std::vector<catalogue::OperatorCandidate> without_gemms(std::vector<catalogue::OperatorCandidate> candidates) {
  std::erase_if(candidates, is_gemm);
  return candidates;
}

TEST_F(CompilerConfiguration, EachOptionReachesItsField) {
  write("mapping.json", "[3, 0, 65535]");
  struct Case {
    std::vector<std::string> options;
    Check check;
  };
  // Some values do not arrive as given: a candidate limit of 0 becomes 1, while 9 stays 9, and the
  // attention-smoke workload ends with Never for conversion streaming even with
  // --stream-conversions.
  const std::vector<Case> cases = {
      {{},
       [](const auto& c) {
         // The printed form of the whole pipeline is compared, so a change to a printed field
         // shows up here even when no case names that field.
         const auto& p = pipeline_of(c);
         // What the options leave alone stays at the compiler's defaults.
         EXPECT_EQ(debug_string(p), debug_string(mid::PipelineConfig(64)));
         EXPECT_EQ(c.package.toolchain.compiler, "/opt/sdk/bin/zurcc");
         // No runtime source was given, so just the relation is checked: the directory is the
         // parent of whichever source was chosen.
         EXPECT_EQ(c.package.runtime_directory, c.package.runtime_source.parent_path());
         EXPECT_EQ(c.package.tile_mapping, std::nullopt);
         EXPECT_EQ(c.package.run_invocations, 1u);
       }},
      {{"--operator-candidate-limit", "0"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).operator_candidate_limit, 1u); }},
      {{"--operator-candidate-limit", "9"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).operator_candidate_limit, 9u); }},
      {{"--optimization-steps", "3", "--load-search-state", "in.json", "--save-search-state", "out.json"},
       [](const auto& c) {
         EXPECT_EQ(pipeline_of(c).optimization_steps, 3u);
         EXPECT_EQ(pipeline_of(c).load_search_state, std::filesystem::path("in.json"));
         EXPECT_EQ(pipeline_of(c).save_search_state, std::filesystem::path("out.json"));
       }},
      {{"--capacity-baseline", "--exchange-stream-words", "12", "--max-parallel-reductions", "1"},
       [](const auto& c) {
         EXPECT_TRUE(pipeline_of(c).capacity_baseline);
         EXPECT_EQ(pipeline_of(c).exchange_stream_words, 12u);
         EXPECT_EQ(pipeline_of(c).max_parallel_reductions, 1u);
       }},
      {{"--gemm-output-packing", "auto"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).gemm_output_packing, mid::GemmOutputPacking::Automatic); }},
      {{"--gemm-output-packing", "native"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).gemm_output_packing, mid::GemmOutputPacking::Native); }},
      {{"--gemm-output-packing", "packed"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).gemm_output_packing, mid::GemmOutputPacking::Packed); }},
      {{"--attention-strategy", "flash", "--attention-products", "shared-rows"},
       [](const auto& c) {
         EXPECT_EQ(pipeline_of(c).attention_strategy, mid::AttentionStrategy::Flash);
         EXPECT_EQ(pipeline_of(c).attention_products, mid::AttentionProducts::SharedRows);
       }},
      {{"--attention-strategy", "materialized", "--attention-products", "qk-only"},
       [](const auto& c) {
         EXPECT_EQ(pipeline_of(c).attention_strategy, mid::AttentionStrategy::Materialized);
         EXPECT_EQ(pipeline_of(c).attention_products, mid::AttentionProducts::QkOnly);
       }},
      {{"--attention-strategy", "auto", "--attention-products", "pv-only"},
       [](const auto& c) {
         EXPECT_EQ(pipeline_of(c).attention_strategy, mid::AttentionStrategy::Automatic);
         EXPECT_EQ(pipeline_of(c).attention_products, mid::AttentionProducts::PvOnly);
       }},
      {{"--attention-products", "independent"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).attention_products, mid::AttentionProducts::Independent); }},
      {{"--attention-products", "auto"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).attention_products, mid::AttentionProducts::Automatic); }},
      {{"--attention-qk-fp8-scale", "-3", "--attention-pv-fp8-scale", "5"},
       [](const auto& c) {
         // Index 0 holds the qk scale and index 1 the pv scale; different values with different
         // signs make a swap visible.
         EXPECT_EQ(pipeline_of(c).attention_fp8_scales[0], std::int8_t{-3});
         EXPECT_EQ(pipeline_of(c).attention_fp8_scales[1], std::int8_t{5});
       }},
      {{"--gemm-plan-constraint", "7:4x2x1:1x1:64:standard:normal:complete:direct", "--gemm-plan-constraint",
        "3:1x1x1:1x1:8:standard:normal:complete:direct", "--gemm-plan-constraint",
        "7:1x1x1:1x1:1:interleaved:swapped:batch-2:match-remote"},
       [](const auto& c) {
         // The later constraint of operation 7 replaces the earlier one and goes last.
         const auto& constraints = pipeline_of(c).gemm_plan_constraints;
         ASSERT_EQ(constraints.size(), 2u);
         EXPECT_EQ(constraints[0].source_operation, 3u);
         EXPECT_EQ(constraints[1].source_operation, 7u);
         EXPECT_EQ(constraints[1].output_column_block, 1u);
       }},
      {{"--tile-memory-budget-kib", "18014398509481983", "--exchange-table-budget-kib", "18014398509481983"},
       [](const auto& c) {
         // 18014398509481983 is 2^54 - 1, and times 1024 that is 2^64 - 1024, the largest whole
         // number of KiB whose byte count fits 64 bits. One more is refused as overflow in the
         // test below.
         EXPECT_EQ(pipeline_of(c).tile_memory_budget_bytes, 18014398509481983ull * 1024);
         EXPECT_EQ(pipeline_of(c).exchange_table_budget_bytes, 18014398509481983ull * 1024);
       }},
      {{"--exchange-transfer-limit-per-tile", "5", "--exchange-diagnostics"},
       [](const auto& c) {
         EXPECT_EQ(pipeline_of(c).exchange_transfer_limit_per_tile, 5u);
         EXPECT_TRUE(pipeline_of(c).exchange_diagnostics);
       }},
      {{"--stream-conversions"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).conversion_streaming, mid::ConversionStreamingPolicy::Always); }},
      {{"--materialize-conversions"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).conversion_streaming, mid::ConversionStreamingPolicy::Never); }},
      {{"--workload", "attention-smoke", "--stream-conversions"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).conversion_streaming, mid::ConversionStreamingPolicy::Never); }},
      {{"--reference-run", "--reference-fixture", "fx", "--reference-calibration", "calibration.json"},
       [](const auto& c) { EXPECT_EQ(pipeline_of(c).optimization_steps, 777u); }},
      {{"--memory-profile-directory", "profiles", "--reference-run", "--reference-inferences", "4"},
       [](const auto& c) {
         EXPECT_EQ(pipeline_of(c).memory_profile_directory, std::filesystem::path("profiles"));
         // The count of --reference-inferences becomes the number of invocations; the first case
         // shows 1 when it is left out.
         EXPECT_EQ(c.package.run_invocations, 4u);
       }},
      {{"--runtime-source", "device/rt.S"},
       [](const auto& c) {
         EXPECT_EQ(c.package.runtime_source, "device/rt.S");
         EXPECT_EQ(c.package.runtime_directory, "device");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    auto configured = configure(c.options);
    ASSERT_TRUE(configured) << configured.error().message;
    c.check(*configured);
  }

  auto mapped = configure({"--tile-mapping", path("mapping.json")});
  ASSERT_TRUE(mapped);
  // The order of the file is kept, and 65535 is the highest entry a 16-bit tile number can hold;
  // 65536 is refused in the next test.
  EXPECT_EQ(mapped->package.tile_mapping, (std::vector<std::uint16_t>{3, 0, 65535}));
}

TEST_F(CompilerConfiguration, RefusalsCarryTheirOwnTextWithoutContext) {
  write("too-big.json", "[65536]");
  write("object.json", "{\"tiles\": [1]}");
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  // The numbers sit one past the accepted ones: 2^54 KiB would be 2^64 bytes, and -17 and 16 lie
  // on either side of -16..15. A source of `/` is refused too, although std::filesystem gives the
  // root itself as its parent path, not an empty one.
  const std::vector<Case> cases = {
      {{"--tile-memory-budget-kib", "18014398509481984"}, "tile SRAM budget overflow"},
      {{"--exchange-table-budget-kib", "18014398509481984"}, "exchange table budget overflow"},
      {{"--fp8-scale", "-17"}, "FP8 operand scale must be in -16..=15 so the product scale fits the ISA"},
      {{"--fp8-scale", "16"}, "FP8 operand scale must be in -16..=15 so the product scale fits the ISA"},
      {{"--runtime-source", "/"}, "runtime source has no parent directory"},
      {{"--runtime-source", ""}, "runtime source has no parent directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    auto configured = configure(c.options);
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().message, c.message);
    EXPECT_EQ(configured.error().source, nullptr);
  }

  // An unreadable tile mapping is named, with the system's words as its cause.
  auto unreadable = configure({"--tile-mapping", path("missing.json")});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "read " + path("missing.json"));
  ASSERT_NE(unreadable.error().source, nullptr);
  EXPECT_EQ(unreadable.error().source->message, "No such file or directory");

  // The JSON layer's own words, with nothing added around them.
  for (const char* file : {"too-big.json", "object.json"}) {
    const auto text = zur_common::testing::read_text(path(file));
    // The expected text is taken from the JSON reader itself, so a change to its wording does not
    // break this test, while words added by configure_compiler do.
    const auto expected = zur_common::json::read_document<std::vector<std::uint16_t>>(text);
    ASSERT_FALSE(expected);
    auto configured = configure({"--tile-mapping", path(file)});
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().message, expected.error().message());
    EXPECT_EQ(configured.error().source, nullptr);
  }
}

TEST_F(CompilerConfiguration, Fp8ScaleTradesEveryGemmCandidateForOneNativePlaceholder) {
  for (const char* scale : {"-16", "15", "-4"}) {
    SCOPED_TRACE(scale);
    const auto s = static_cast<std::int8_t>(std::stoi(scale));
    auto plain = configure({"--workload", "gemm-smoke"});
    auto scaled = configure({"--workload", "gemm-smoke", "--fp8-scale", scale});
    ASSERT_TRUE(plain && scaled);
    const auto& before = pipeline_of(*plain).operator_candidates;
    const auto& after = pipeline_of(*scaled).operator_candidates;
    // Makes sure the workload offers GEMM candidates to begin with; otherwise the comparison could
    // pass without showing that any were removed.
    ASSERT_GT(before.size(), without_gemms(before).size());

    // The others keep their order; the one placeholder comes last.
    auto expected = without_gemms(before);
    expected.push_back(catalogue::OperatorCandidate{catalogue::OperatorCandidate::ParallelGemm{
        .tile_count = 64, .multiply = fp8(s), .options = {}, .accumulate = mid::op::AccumulationPrecision::F16}});
    EXPECT_EQ(after, expected);

    // Both smoke inputs become planner-chosen F8F143 instead of fixed F16 formats.
    const auto& inputs = scaled->graph.inputs;
    // Fails early if the graph has no inputs, in which case the loop below would check nothing.
    ASSERT_EQ(inputs.size(), 2u);
    // A scaled run leaves no fixed input formats; each input is found in automatic_inputs instead,
    // where `at` throws and fails the test if one is missing.
    EXPECT_TRUE(pipeline_of(*scaled).inputs.empty());
    for (const auto& input : inputs) EXPECT_EQ(pipeline_of(*scaled).automatic_inputs.at(input.value), fp8(s));
  }
}

TEST_F(CompilerConfiguration, EncoderTakesF16InputsAndNarrowsOnlyItsWeights) {
  auto plain = configure({"--workload", "siglip-vit-benchmark"});
  ASSERT_TRUE(plain) << plain.error().message;
  // Profiling is on without being asked for; the next configuration shows that --no-profile turns
  // it off.
  EXPECT_TRUE(pipeline_of(*plain).profiling);
  for (const auto& input : plain->graph.inputs) {
    EXPECT_EQ(pipeline_of(*plain).automatic_inputs.at(input.value), kConfigF16) << input.name;
  }

  auto unprofiled = configure({"--workload", "siglip-vit-benchmark", "--no-profile"});
  ASSERT_TRUE(unprofiled);
  EXPECT_FALSE(pipeline_of(*unprofiled).profiling);

  auto scaled = configure({"--workload", "siglip-vit-benchmark", "--fp8-scale", "-2"});
  ASSERT_TRUE(scaled);
  // Name and precision are joined in one string so that a single list comparison covers both, in
  // graph order, and a failure prints readable text.
  std::vector<std::string> precisions;
  for (const auto& input : scaled->graph.inputs) {
    precisions.push_back(input.name + " " + debug_string(pipeline_of(*scaled).automatic_inputs.at(input.value)));
  }
  EXPECT_EQ(precisions,
            (std::vector<std::string>{"vit.image.patches F16", "vit.embed.weight F8F143 { scale_exponent: -2 }",
                                      "vit.embed.bias F16", "vit.head.weight F8F143 { scale_exponent: -2 }"}));
}

}  // namespace
