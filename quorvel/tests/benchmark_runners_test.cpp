// The benchmark runners: their cycle measurement, report lines and closed-form
// inputs, the checks made before the device is touched, and a GEMM benchmark
// run against the scripted simulated device.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <set>
#include <sstream>

#include "quorvel/benchmark_cycles.hpp"
#include "quorvel/benchmark_report.hpp"
#include "quorvel/constant_inputs.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/run_gemm_benchmark.hpp"
#include "quorvel/run_projected_attention_benchmark.hpp"
#include "quorvel/run_siglip_mlp_benchmark.hpp"
#include "quorvel/tests/profile_outputs.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using quorvel_profile_outputs::profile_outputs;
using quorvel_profile_outputs::ProfileOutputs;

// Each tile's interval is its end counter minus its start counter. The largest interval becomes
// `cycles` and the smallest `minimum_cycles`.
TEST(BenchmarkCycles, IntervalsOfEveryTile) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> end;
    std::uint16_t tiles;
    // Holds no value when the case must fail, in which case `message` is the expected error.
    std::optional<quorvel::BenchmarkCycles> cycles;
    const char* message;
  };
  // The first row gives intervals of 300, 20 and 1000, hence 1000 and 20. The subtraction works
  // modulo 2^32, so 0x100 - 0xFFFFFF00 is 0x200 and a counter that wraps once still measures
  // correctly. Only a largest interval of zero is refused: one idle tile beside a busy one is
  // accepted, while no tiles at all gives the same error as all zeros. The last rows show that
  // both sample counts must equal the tile count.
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
  // The first binding is the start counter, as the error below confirms. With it gone the lookup
  // fails by name before any interval is computed.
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
  // 2 × 131072 × 64 × 64 = 1,073,741,824 flops in 20,000 / 1.5 GHz = 13.333 µs give 80.531 tflops.
  // The peak is 1472 × 1.5 GHz × 128 = 282.624 tflops, so it counts every execution tile and not
  // just the 1,024 active ones, and the efficiency is 28.49 percent.
  const quorvel::GemmBenchmarkShape gemm{131072, 64, 64};
  EXPECT_EQ(quorvel::gemm_benchmark_line(gemm, measured, 0.0f),
            "workload=gemm-f16-r131072-k64-c64 benchmark=gemm-f16 rows=131072 inner=64 columns=64 activeTiles=1024 "
            "executionTiles=1472 inputBytes=16777216 weightBytes=8192 cycles=20000 minimumTileCycles=19000 "
            "deviceMicroseconds=13.333 tflops=80.531 peakTflops=282.624 efficiencyPercent=28.49 "
            "maximumAbsoluteError=0.000000\n");
  // Without a measurement the line drops the tile and byte counts along with every rate. 0.0078125
  // lies exactly halfway between two six-digit values and prints as 0.007812, the one with the
  // even last digit.
  EXPECT_EQ(quorvel::gemm_benchmark_line(gemm, std::nullopt, 0.0078125f),
            "workload=gemm-f16-r131072-k64-c64 benchmark=gemm-f16 rows=131072 inner=64 columns=64 profiling=false "
            "maximumAbsoluteError=0.007812\n");
  // 2 × 8 rows × 4 × 64 × 256 × 3 = 786,432 × 4 flops over 20,000 cycles.
  const quorvel::MlpBenchmarkShape mlp{2, 8, 64, 256, 3};
  // The factor 4 is two matrix products per block, 64 to 256 and back, at two flops per
  // multiply-add. 3,145,728 flops in 13.333 µs are 0.236 tflops, or 0.08 percent of the peak.
  EXPECT_EQ(quorvel::siglip_mlp_benchmark_line(mlp, measured, 0.015625f),
            "workload=siglip-mlp-f16-b2-t8-d64-h256-n3 benchmark=siglip-mlp-f16 batch=2 tokens=8 rows=16 dimension=64 "
            "hiddenDimension=256 blocks=3 biases=false activeTiles=1024 executionTiles=1472 inputBytes=16777216 "
            "weightBytes=8192 cycles=20000 minimumTileCycles=19000 deviceMicroseconds=13.333 "
            "effectiveGemmTflops=0.236 peakTflops=282.624 efficiencyPercent=0.08 maximumAbsoluteError=0.015625\n");
  // Unlike the GEMM line, this one also loses `rows` when nothing was measured; that field is
  // batch times tokens, 2 × 8 = 16 above.
  EXPECT_EQ(quorvel::siglip_mlp_benchmark_line(mlp, std::nullopt, 0.5f),
            "workload=siglip-mlp-f16-b2-t8-d64-h256-n3 benchmark=siglip-mlp-f16 batch=2 tokens=8 dimension=64 "
            "hiddenDimension=256 blocks=3 biases=false profiling=false maximumAbsoluteError=0.500000\n");
}

TEST(ConstantInputs, RulesByTensorNameAndValue) {
  using quorvel::diagnostic::DiagnosticTensor;
  // Sets only the name, value id and shape, which is what these rules and the filling depend on;
  // the other fields stay value-initialized.
  const auto tensor = [](std::optional<std::string> name, std::uint32_t value, std::vector<std::uint32_t> shape) {
    DiagnosticTensor t{};
    t.name = std::move(name);
    t.value = zur_codegen::graph::ValueId{value};
    t.shape = std::move(shape);
    return t;
  };
  // The four tensors cover a name the GEMM rule singles out, one it does not, a scalar without a
  // name, and the name the attention rule singles out.
  const std::vector<DiagnosticTensor> inputs{tensor("left", 0, {2, 3}), tensor("right", 1, {3}),
                                             tensor(std::nullopt, 2, {}), tensor("input", 3, {2})};
  // The rule gives "left" 1.0 and everything else 0.25, unnamed tensors included. With an inner
  // dimension of 64, each element of the product is therefore 64 × 1.0 × 0.25 = 16, the value the
  // GEMM benchmark expects from the device.
  const auto gemm = quorvel::constant_inputs(inputs, quorvel::gemm_benchmark_input_value);
  ASSERT_EQ(gemm.size(), 4u);
  EXPECT_EQ(gemm.at(inputs[0].value), (quorvel::diagnostic::HostTensor{{2, 3}, std::vector<float>(6, 1.0f)}));
  EXPECT_EQ(gemm.at(inputs[1].value), (quorvel::diagnostic::HostTensor{{3}, std::vector<float>(3, 0.25f)}));
  // An empty shape is a scalar: the product over no dimensions is 1, so there is one element and
  // not none.
  EXPECT_EQ(gemm.at(inputs[2].value), (quorvel::diagnostic::HostTensor{{}, {0.25f}}));
  EXPECT_EQ(gemm.at(inputs[3].value).values, std::vector<float>(2, 0.25f));

  // Here "input" is 1.0 and every other tensor is 1 / width, so a sum over 1152 products comes
  // back to about 1. That keeps the expected output near 1 however many blocks follow each other.
  const auto attention = quorvel::constant_inputs(inputs, quorvel::projected_attention_input_rule(1152));
  EXPECT_EQ(attention.at(inputs[3].value).values, std::vector<float>(2, 1.0f));
  EXPECT_EQ(attention.at(inputs[0].value).values, std::vector<float>(6, 1.0f / 1152.0f));
  EXPECT_EQ(attention.at(inputs[2].value).values, std::vector<float>{1.0f / 1152.0f});

  // A later tensor of the same value replaces the earlier one.
  const std::vector<DiagnosticTensor> repeated{tensor("left", 5, {1}), tensor("right", 5, {4})};
  // The map is keyed by value id, and both tensors have id 5. The result takes its shape and its
  // fill from the second one: four elements of 0.25, with nothing left of the single 1.0.
  const auto replaced = quorvel::constant_inputs(repeated, quorvel::gemm_benchmark_input_value);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced.begin()->second, (quorvel::diagnostic::HostTensor{{4}, std::vector<float>(4, 0.25f)}));
}

TEST(ProjectedAttentionExpectedValue, WeightsRoundedToHalfPrecisionThenPowered) {
  // 16 heads: width 1152, half(1 / 1152) = 0.0008678436279296875.
  EXPECT_EQ(quorvel::projected_attention_expected_value(1152, 0), 1.0f);
  // One block multiplies by width times the rounded weight: 1152 × 0.0008678436279296875 =
  // 0.999755859375. Zero blocks leave the input value 1.0.
  EXPECT_EQ(quorvel::projected_attention_expected_value(1152, 1), 0.999755859375f);
  EXPECT_EQ(quorvel::projected_attention_expected_value(1152, 2), 0.999755859375f * 0.999755859375f);
  EXPECT_EQ(fmt::format("{:.6f}", quorvel::projected_attention_expected_value(1152, 2)), "0.999512");
  const float x = 0.999755859375f;
  const float x2 = x * x;
  // The comparison is exact, so the order of the multiplications matters. The fifth power is built
  // by repeated squaring, as x^4 times x; five multiplications in a row may round differently in
  // the last bit.
  const float x4 = x2 * x2;
  EXPECT_EQ(quorvel::projected_attention_expected_value(1152, 5), x4 * x);
}

// The runners against a device that is opened but never asked for anything.
class BenchmarkRefusalTest : public quorvel_test::ScriptedDeviceTest {};

TEST_F(BenchmarkRefusalTest, BadShapesAndClocksAreRefusedBeforeTheDevice) {
  auto runtime = zur_runtime::Runtime::open("sim:z600", quorvel_test::kEmptyCapture);
  ASSERT_TRUE(runtime.has_value());
  // Cleared after opening, so that whatever the log holds at the end comes from the runners.
  sim->clear_access_log();
  // An empty package and graph are enough, because each call below must be refused before it needs
  // anything from them.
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
  // The list is evaluated from first to last before the loop starts, so all eight calls have
  // finished when the results are compared. Two rows pass a bad shape together with a zero clock
  // and expect the shape message, which fixes the order of the two checks. In the last row
  // 59,652,324 heads × 72 = 4,294,967,328 exceeds the 32-bit maximum of 4,294,967,295; 72 is the
  // width per head, 1152 / 16.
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
  // The log is not cleared between the calls, so this one check covers all of them.
  EXPECT_TRUE(sim->access_log().empty());
  EXPECT_TRUE(sim->acknowledgements().empty());
}

// The output image of a "run" call: "output.0" holding `value` in every
// logical element (packed by the package's own storage record), and, when
// the package profiles, tile k's counters starting at 1000 + k and running
// `intervals`[k] cycles. Other outputs stay zero.
Bytes benchmark_output(const zur_codegen::package::CompiledPackage& compiled, float value,
                       const std::function<std::uint32_t(std::size_t)>& intervals) {
  const auto& app = compiled.application;
  const auto entry = std::ranges::find_if(compiled.outputs, [](const auto& t) { return t.name == "output.0"; });
  EXPECT_NE(entry, compiled.outputs.end());
  Bytes image;
  for (const auto& binding : app.outputs) {
    // The outputs lie end to end in binding order, so each one starts where the image ended so
    // far. Growing the image fills the new bytes with zero, which is all that outputs without a
    // case below receive.
    const std::size_t offset = image.size();
    image.resize(offset + quorvel_runner_test::binding_size(binding));
    if (binding.name == "output.0") {
      // Starts at 1 so that a scalar, whose shape is empty, counts as one element.
      std::size_t elements = 1;
      for (std::uint32_t d : entry->shape) elements *= d;
      const quorvel::diagnostic::HostValueMap values{
          {entry->value, quorvel::diagnostic::HostTensor{entry->shape, std::vector<float>(elements, value)}}};
      // Packing a span of one binding gives bytes that start at that binding, so they are copied
      // to its offset in the image.
      const auto packed = quorvel::diagnostic::pack_bindings(std::span(&binding, 1), compiled.outputs, values);
      EXPECT_TRUE(packed.has_value()) << packed.error().message;
      if (packed) std::copy(packed->begin(), packed->end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
      continue;
    }
    const bool start = binding.name == "profile.start-cycle";
    if (!start && binding.name != "profile.end-cycle") continue;
    for (std::size_t k = 0; k < binding.slices.size(); ++k) {
      // `intervals` is called only for slices of the end counter. A caller may therefore pass an
      // empty function when the package has no profile bindings; with them, calling it would
      // throw.
      const std::uint32_t counter = static_cast<std::uint32_t>(1000 + k) + (start ? 0 : intervals(k));
      for (int b = 0; b < 4; ++b) {
        // The counter is written least significant byte first: 1005 = 0x3ED becomes ED 03 00 00. A
        // slice's host offset counts from the start of its binding, not of the image.
        image[offset + binding.slices[k].host_offset + b] = static_cast<std::uint8_t>(counter >> (8 * b));
      }
    }
  }
  return image;
}

// The runners on compiled packages against a scripted device whose "run"
// call returns a given output image.
class BenchmarkRunTest : public quorvel_test::ScriptedDeviceTest {
 protected:
  // A fresh device with the package loaded, "initialize" (when the package
  // has weights) answered without output and "run" writing `output`.
  std::optional<zur_runtime::Runtime> scripted(const zur_package::Application& app, std::span<const std::uint8_t> output) {
    // Every call replaces the fixture's device, so no marks or memory from an earlier run in the
    // same test remain. It is installed before the runtime is opened so that the runtime finds it.
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
    auto runtime = loaded_runtime(app, app.host_exchange.initial_mark);
    if (!runtime) return std::nullopt;
    std::vector<zur_sim::device::MarkStep> steps;
    // The marks of both calls form one script in the order the runner makes the calls, initialize
    // before run. A package without weights must not get the initialize marks, since nothing would
    // use them up before the run.
    if (!app.weights.empty()) {
      steps = quorvel_runner_test::call_marks(quorvel_runner_test::host_call(app, "initialize"), {});
    }
    const auto run = quorvel_runner_test::call_marks(quorvel_runner_test::host_call(app, "run"), output);
    steps.insert(steps.end(), run.begin(), run.end());
    sim->script_marks(steps);
    return runtime;
  }

  // Keeps the printed text beside the result, so a test can also check that a failed run reported
  // nothing.
  struct Outcome {
    std::expected<void, zur_common::Error> result;
    std::string out;
  };

  // `profiling` and `profile` are independent: the first asks for measured cycles, the second
  // names a file. The shape and the 64 tiles are fixed here and must match the options in
  // `kGemmBenchmark` the package is compiled with. The error stream has to stay empty even when
  // the run fails.
  Outcome gemm(const quorvel_runner_test::CompiledWorkload& built, std::span<const std::uint8_t> output,
               bool profiling, const std::optional<std::filesystem::path>& profile = std::nullopt) {
    auto runtime = scripted(built.compiled.application, output);
    if (!runtime) return {std::unexpected(zur_common::Error::msg("not loaded")), ""};
    std::ostringstream out;
    std::ostringstream err;
    auto result = quorvel::run_gemm_benchmark(*runtime, built.compiled.application, built.compiled, 64,
                                              {1024, 64, 64}, 1'500'000'000, 5, profile, profiling, out, err);
    EXPECT_EQ(err.str(), "");
    return {std::move(result), out.str()};
  }
};

const std::vector<std::string> kGemmBenchmark{"--workload", "gemm-benchmark", "--benchmark-rows", "1024",
                                              "--benchmark-inner", "64", "--benchmark-columns", "64"};

TEST_F(BenchmarkRunTest, GemmBenchmarkExpectsSixteenAndReportsTheSlowestTile) {
  const auto& built = quorvel_runner_test::compiled_options(kGemmBenchmark, 64);
  const auto& app = built.compiled.application;
  // Tile 5 is the slowest, every other tile takes 19,000 cycles.
  const auto intervals = [](std::size_t k) { return k == 5 ? 20000u : 19000u; };
  zur_common::testing::ScratchDir dir("gemm-benchmark-profile");
  const auto profile = dir.path() / "gemm.profile";
  {
    // 16 is the exact product for the constant inputs, 64 × 1.0 × 0.25, hence the maximum error of
    // zero in the report.
    const auto outcome = gemm(built, benchmark_output(built.compiled, 16.0f, intervals), true, profile);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    // A tile may hold several slices of the output, so a set counts each tile once. This is the
    // `activeTiles` of the report.
    std::set<std::uint32_t> tiles;
    for (const auto& b : app.outputs) {
      if (b.name == "output.0") {
        for (const auto& s : b.slices) tiles.insert(s.tile);
      }
    }
    // The byte counts are summed from the package's own bindings instead of written as numbers,
    // since they follow from the layout the compiler chose.
    std::uint64_t input_bytes = 0;
    for (const auto& b : app.inputs) input_bytes += quorvel_runner_test::binding_size(b);
    std::uint64_t weight_bytes = 0;
    for (const auto& b : app.weights) weight_bytes += quorvel_runner_test::binding_size(b);
    // 2 × 1024 × 64 × 64 flops in 20,000 cycles at 1.5 GHz, against 64 × 1.5 GHz × 128.
    const std::string line = fmt::format(
        "workload=gemm-f16-r1024-k64-c64 benchmark=gemm-f16 rows=1024 inner=64 columns=64 activeTiles={} "
        "executionTiles=64 inputBytes={} weightBytes={} cycles=20000 minimumTileCycles=19000 "
        "deviceMicroseconds=13.333 tflops=0.629 peakTflops=12.288 efficiencyPercent=5.12 "
        "maximumAbsoluteError=0.000000\n",
        tiles.size(), input_bytes, weight_bytes);
    // The profile covers every tile of the device.
    EXPECT_TRUE(outcome.out.starts_with("profile=" + profile.string() + " tiles=1472 ")) << outcome.out;
    // The profile line comes first and the benchmark line last; only these two ends are fixed, not
    // the text between them.
    EXPECT_TRUE(outcome.out.ends_with(line)) << outcome.out;
    EXPECT_TRUE(std::filesystem::exists(profile));
  }
  {
    // Without profiling: the short line and no profile file, even with a path.
    std::filesystem::remove(profile);
    const auto outcome = gemm(built, benchmark_output(built.compiled, 16.0f, intervals), false, profile);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    EXPECT_EQ(outcome.out,
              "workload=gemm-f16-r1024-k64-c64 benchmark=gemm-f16 rows=1024 inner=64 columns=64 profiling=false "
              "maximumAbsoluteError=0.000000\n");
    EXPECT_FALSE(std::filesystem::exists(profile));
  }
  {
    // 16.25 is beyond atol 0.01 + rtol 0.002 of 16.
    const auto outcome = gemm(built, benchmark_output(built.compiled, 16.25f, intervals), true);
    // The tolerance comes to 0.01 + 0.002 × 16 = 0.042, far less than the difference of 0.25.
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_TRUE(outcome.result.error().message.starts_with("numerical comparison failed for "))
        << outcome.result.error().message;
    // The values are compared before the benchmark line is written, so a wrong result never comes
    // with a performance figure.
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(BenchmarkRunTest, ProfiledRunOfAPackageWithoutProfileBindingsFails) {
  auto options = kGemmBenchmark;
  options.push_back("--no-profile");
  const auto& built = quorvel_runner_test::compiled_options(options, 64);
  // Confirms the premise first: with profile bindings present, the missing-binding error below
  // could not occur.
  for (const auto& b : built.compiled.application.outputs) EXPECT_FALSE(b.name.starts_with("profile.")) << b.name;
  const auto output = benchmark_output(built.compiled, 16.0f, [](std::size_t) { return 1u; });
  // The output values are correct, so this failure comes from the cycle measurement alone. The
  // same image passes once profiling is off.
  const auto profiled = gemm(built, output, true);
  ASSERT_FALSE(profiled.result.has_value());
  EXPECT_EQ(profiled.result.error().message, "package has no profile.start-cycle output binding");
  EXPECT_EQ(profiled.out, "");
  const auto unprofiled = gemm(built, output, false);
  ASSERT_TRUE(unprofiled.result.has_value()) << unprofiled.result.error().message;
  EXPECT_TRUE(unprofiled.out.ends_with("profiling=false maximumAbsoluteError=0.000000\n")) << unprofiled.out;
}

TEST_F(BenchmarkRunTest, AttentionBenchmarkExpectsTheHalfPrecisionProductPerBlock) {
  // The runner only needs a package whose "output.0" the device fills: any
  // compiled graph serves, so the small GEMM smoke package stands in for the
  // projected attention, with the expected value written in its output
  // precision (half precision rounds 0.999756 up to 1.0).
  const auto& built = quorvel_runner_test::compiled_workload("gemm-smoke", 64);
  struct Case {
    std::uint32_t blocks;
    float device;
    // A format string whose `{}` takes the number of output elements, each of which counts as one
    // check.
    std::string line;
  };
  // Near 1, half precision has steps of 2^-11 below 1. One block expects 1 - 2^-12, halfway
  // between two of them, which rounds to the even neighbour 1.0 and leaves an error of 2^-12 =
  // 0.000244. For two blocks the device value 1 - 2^-11 is representable, and it differs from the
  // squared expectation by only about 6e-8, which prints as zero.
  const std::vector<Case> cases{
      {0, 1.0f, "attentionNumericalChecks={} blocks=0 expected=1.000000 maxError=0.000000 numericalTest=PASS\n"},
      {1, 0.999755859375f,
       "attentionNumericalChecks={} blocks=1 expected=0.999756 maxError=0.000244 numericalTest=PASS\n"},
      {2, 0.99951171875f,
       "attentionNumericalChecks={} blocks=2 expected=0.999512 maxError=0.000000 numericalTest=PASS\n"},
  };
  const auto entry = std::ranges::find_if(built.compiled.outputs, [](const auto& t) { return t.name == "output.0"; });
  ASSERT_NE(entry, built.compiled.outputs.end());
  std::size_t elements = 1;
  for (std::uint32_t d : entry->shape) elements *= d;
  const auto attention = [&](float device, std::uint32_t blocks) -> std::pair<std::expected<void, zur_common::Error>, std::string> {
    // The empty function stands for the cycle intervals; the attention report has no cycle fields
    // to check.
    auto runtime = scripted(built.compiled.application, benchmark_output(built.compiled, device, {}));
    if (!runtime) return {std::unexpected(zur_common::Error::msg("not loaded")), ""};
    std::ostringstream out;
    std::ostringstream err;
    // With 16 heads the model width is 16 × 72 = 1152, the width behind the expected values in the
    // table.
    auto result = quorvel::run_projected_attention_benchmark(*runtime, built.compiled.application, built.compiled,
                                                             blocks, 16, 1'500'000'000, 5, std::nullopt, out, err);
    EXPECT_EQ(err.str(), "");
    return {std::move(result), out.str()};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    const auto [result, out] = attention(c.device, c.blocks);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The pattern comes from the table and is not a compile-time constant, so it needs
    // `fmt::runtime`.
    EXPECT_EQ(out, fmt::format(fmt::runtime(c.line), elements));
  }
  // The block count is checked after the run call, against a signed 32-bit range.
  const auto [result, out] = attention(1.0f, 2147483648u);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "out of range integral type conversion attempted");
  EXPECT_EQ(out, "");
}

}  // namespace

