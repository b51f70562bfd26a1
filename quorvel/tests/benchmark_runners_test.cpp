// The benchmark runners: their cycle measurement, report lines and closed-form
// inputs, the checks made before the device is touched, and a GEMM benchmark
// run against the scripted simulated device.
#include <gtest/gtest.h>

#include <bit>
#include <sstream>

#include "quorvel/benchmark_cycles.hpp"
#include "quorvel/benchmark_report.hpp"
#include "quorvel/constant_inputs.hpp"
#include "quorvel/run_gemm_benchmark.hpp"
#include "quorvel/run_projected_attention_benchmark.hpp"
#include "quorvel/run_siglip_mlp_benchmark.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Output bindings "profile.start-cycle" and "profile.end-cycle" with one
// 4-byte slice per counter, and their image.
struct ProfileOutputs {
  std::vector<zur_package::Binding> bindings;
  Bytes image;
};
ProfileOutputs profile_outputs(const std::vector<std::uint32_t>& start, const std::vector<std::uint32_t>& end) {
  ProfileOutputs p;
  for (const auto& [name, counters] : {std::pair{"profile.start-cycle", &start}, std::pair{"profile.end-cycle", &end}}) {
    zur_package::Binding b{.name = name, .precision = "U32"};
    for (std::size_t i = 0; i < counters->size(); ++i) {
      b.slices.push_back({.tile = static_cast<std::uint32_t>(i), .address = 0, .host_offset = 4 * i, .length = 4});
      for (int k = 0; k < 4; ++k) p.image.push_back(static_cast<std::uint8_t>((*counters)[i] >> (8 * k)));
    }
    p.bindings.push_back(std::move(b));
  }
  return p;
}

TEST(BenchmarkCycles, IntervalsOfEveryTile) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> end;
    std::uint16_t tiles;
    std::optional<quorvel::BenchmarkCycles> cycles;
    const char* message;
  };
  const std::vector<Case> cases{
      {"largest and smallest", {100, 5, 7}, {400, 25, 1007}, 3, quorvel::BenchmarkCycles{1000, 20}, ""},
      {"counter wrapped past 2^32 - 1", {0xFFFFFF00u, 10}, {0x100, 30}, 2, quorvel::BenchmarkCycles{0x200, 20}, ""},
      {"equal intervals", {0, 50}, {300, 350}, 2, quorvel::BenchmarkCycles{300, 300}, ""},
      {"a zero interval is the smallest", {9, 1}, {9, 5}, 2, quorvel::BenchmarkCycles{4, 0}, ""},
      {"all intervals zero", {4, 8}, {4, 8}, 2, std::nullopt, "benchmark cycle interval is zero"},
      {"no tiles", {}, {}, 0, std::nullopt, "benchmark cycle interval is zero"},
      {"fewer starts than tiles", {1, 2}, {3, 4}, 3, std::nullopt,
       "benchmark profile bindings have 2 start and 2 end samples for 3 tiles"},
      {"fewer ends than starts", {1, 2}, {3}, 2, std::nullopt,
       "benchmark profile bindings have 2 start and 1 end samples for 2 tiles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = profile_outputs(c.start, c.end);
    const auto got = quorvel::benchmark_cycles(p.bindings, p.image, c.tiles);
    if (c.cycles) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->cycles, c.cycles->cycles);
      EXPECT_EQ(got->minimum_cycles, c.cycles->minimum_cycles);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  auto p = profile_outputs({1}, {2});
  p.bindings.erase(p.bindings.begin());
  const auto missing = quorvel::benchmark_cycles(p.bindings, p.image, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "package has no profile.start-cycle output binding");
}

TEST(BenchmarkReport, LinesOfTheGemmAndMlpBenchmarks) {
  // The default GEMM benchmark on 1,472 tiles at 1.5 GHz, slowest tile 20,000 cycles.
  const quorvel::BenchmarkMeasurement measured{.cycles = {20000, 19000},
                                               .active_tiles = 1024,
                                               .execution_tiles = 1472,
                                               .input_bytes = 16777216,
                                               .weight_bytes = 8192,
                                               .clock_hz = 1'500'000'000};
  const quorvel::GemmBenchmarkShape gemm{131072, 64, 64};
  EXPECT_EQ(quorvel::gemm_benchmark_line(gemm, measured, 0.0f),
            "workload=gemm-f16-r131072-k64-c64 benchmark=gemm-f16 rows=131072 inner=64 columns=64 activeTiles=1024 "
            "executionTiles=1472 inputBytes=16777216 weightBytes=8192 cycles=20000 minimumTileCycles=19000 "
            "deviceMicroseconds=13.333 tflops=80.531 peakTflops=282.624 efficiencyPercent=28.49 "
            "maximumAbsoluteError=0.000000\n");
  EXPECT_EQ(quorvel::gemm_benchmark_line(gemm, std::nullopt, 0.0078125f),
            "workload=gemm-f16-r131072-k64-c64 benchmark=gemm-f16 rows=131072 inner=64 columns=64 profiling=false "
            "maximumAbsoluteError=0.007812\n");
  // 2 × 8 rows × 4 × 64 × 256 × 3 = 786,432 × 4 flops over 20,000 cycles.
  const quorvel::MlpBenchmarkShape mlp{2, 8, 64, 256, 3};
  EXPECT_EQ(quorvel::siglip_mlp_benchmark_line(mlp, measured, 0.015625f),
            "workload=siglip-mlp-f16-b2-t8-d64-h256-n3 benchmark=siglip-mlp-f16 batch=2 tokens=8 rows=16 dimension=64 "
            "hiddenDimension=256 blocks=3 biases=false activeTiles=1024 executionTiles=1472 inputBytes=16777216 "
            "weightBytes=8192 cycles=20000 minimumTileCycles=19000 deviceMicroseconds=13.333 "
            "effectiveGemmTflops=0.236 peakTflops=282.624 efficiencyPercent=0.08 maximumAbsoluteError=0.015625\n");
  EXPECT_EQ(quorvel::siglip_mlp_benchmark_line(mlp, std::nullopt, 0.5f),
            "workload=siglip-mlp-f16-b2-t8-d64-h256-n3 benchmark=siglip-mlp-f16 batch=2 tokens=8 dimension=64 "
            "hiddenDimension=256 blocks=3 biases=false profiling=false maximumAbsoluteError=0.500000\n");
}

TEST(ConstantInputs, RulesByTensorNameAndValue) {
  using quorvel::diagnostic::DiagnosticTensor;
  const auto tensor = [](std::optional<std::string> name, std::uint32_t value, std::vector<std::uint32_t> shape) {
    DiagnosticTensor t{};
    t.name = std::move(name);
    t.value = zur_codegen::graph::ValueId{value};
    t.shape = std::move(shape);
    return t;
  };
  const std::vector<DiagnosticTensor> inputs{tensor("left", 0, {2, 3}), tensor("right", 1, {3}),
                                             tensor(std::nullopt, 2, {}), tensor("input", 3, {2})};
  const auto gemm = quorvel::constant_inputs(inputs, quorvel::gemm_benchmark_input_value);
  ASSERT_EQ(gemm.size(), 4u);
  EXPECT_EQ(gemm.at(inputs[0].value), (quorvel::diagnostic::HostTensor{{2, 3}, std::vector<float>(6, 1.0f)}));
  EXPECT_EQ(gemm.at(inputs[1].value), (quorvel::diagnostic::HostTensor{{3}, std::vector<float>(3, 0.25f)}));
  EXPECT_EQ(gemm.at(inputs[2].value), (quorvel::diagnostic::HostTensor{{}, {0.25f}}));
  EXPECT_EQ(gemm.at(inputs[3].value).values, std::vector<float>(2, 0.25f));

  const auto attention = quorvel::constant_inputs(inputs, quorvel::projected_attention_input_rule(1152));
  EXPECT_EQ(attention.at(inputs[3].value).values, std::vector<float>(2, 1.0f));
  EXPECT_EQ(attention.at(inputs[0].value).values, std::vector<float>(6, 1.0f / 1152.0f));
  EXPECT_EQ(attention.at(inputs[2].value).values, std::vector<float>{1.0f / 1152.0f});

  // A later tensor of the same value replaces the earlier one.
  const std::vector<DiagnosticTensor> repeated{tensor("left", 5, {1}), tensor("right", 5, {4})};
  const auto replaced = quorvel::constant_inputs(repeated, quorvel::gemm_benchmark_input_value);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced.begin()->second, (quorvel::diagnostic::HostTensor{{4}, std::vector<float>(4, 0.25f)}));
}

TEST(ProjectedAttentionExpectedValue, WeightsRoundedToHalfPrecisionThenPowered) {
  // 16 heads: width 1152, half(1 / 1152) = 0.0008678436279296875.
  EXPECT_EQ(quorvel::projected_attention_expected_value(1152, 0), 1.0f);
  EXPECT_EQ(quorvel::projected_attention_expected_value(1152, 1), 0.999755859375f);
  EXPECT_EQ(quorvel::projected_attention_expected_value(1152, 2), 0.999755859375f * 0.999755859375f);
  EXPECT_EQ(fmt::format("{:.6f}", quorvel::projected_attention_expected_value(1152, 2)), "0.999512");
  const float x = 0.999755859375f;
  const float x2 = x * x;
  const float x4 = x2 * x2;
  EXPECT_EQ(quorvel::projected_attention_expected_value(1152, 5), x4 * x);
}

// The runners against a device that is opened but never asked for anything.
class BenchmarkRefusalTest : public quorvel_test::ScriptedDeviceTest {};

TEST_F(BenchmarkRefusalTest, BadShapesAndClocksAreRefusedBeforeTheDevice) {
  auto runtime = zur_runtime::Runtime::open("sim:z600", quorvel_test::kEmptyCapture);
  ASSERT_TRUE(runtime.has_value());
  sim->clear_access_log();
  const zur_codegen::package::CompiledPackage compiled{};
  const zur_codegen::graph::ComputeGraph graph{};
  const auto& app = compiled.application;
  std::ostringstream out;
  std::ostringstream err;
  const auto gemm = [&](quorvel::GemmBenchmarkShape shape, std::uint64_t clock) {
    return quorvel::run_gemm_benchmark(*runtime, app, compiled, 64, shape, clock, 5, std::nullopt, true, out, err);
  };
  const auto mlp = [&](quorvel::MlpBenchmarkShape shape, std::uint64_t clock) {
    return quorvel::run_siglip_mlp_benchmark(*runtime, app, graph, compiled, 64, shape, clock, 5, std::nullopt, true,
                                             out, err);
  };
  const std::string gemm_shape =
      "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16";
  const std::string mlp_shape =
      "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64";
  const std::vector<std::pair<std::expected<void, zur_common::Error>, std::string>> results{
      {gemm({0, 64, 64}, 1), gemm_shape},
      {gemm({64, 32, 64}, 1), gemm_shape},
      {gemm({64, 64, 8}, 0), gemm_shape},
      {gemm({64, 64, 64}, 0), "benchmark clock must be nonzero"},
      {mlp({1, 0, 64, 256, 1}, 1), mlp_shape},
      {mlp({1, 1, 96, 256, 1}, 0), mlp_shape},
      {mlp({1, 1, 64, 256, 1}, 0), "benchmark clock must be nonzero"},
      {quorvel::run_projected_attention_benchmark(*runtime, app, compiled, 1, 59652324, 1, 5, std::nullopt, out, err),
       "attention model width overflow"},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i].first.has_value());
    EXPECT_EQ(results[i].first.error().message, results[i].second);
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(sim->access_log().empty());
  EXPECT_TRUE(sim->acknowledgements().empty());
}

}  // namespace
