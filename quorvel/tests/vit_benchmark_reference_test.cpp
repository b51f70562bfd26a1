// The small ViT benchmark through the dispatcher's reference row against the
// scripted simulated device, whose tiles return the host reference of the
// images the runner packs (a golden model): one encoder layer and two (one
// structured repeat), judged per output row by cosine similarity; a device
// output whose rows point the other way fails on that rule.
#include "quorvel/tests/scripted_device_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/compiler_configuration.hpp"
#include "quorvel/diagnostic/evaluate_operations.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/runner_dispatch.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "quorvel/tests/test_support.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-common/testing/fake_sdk.hpp"

namespace {

namespace dx = quorvel::diagnostic;
namespace rs = quorvel_runner_test;

constexpr std::uint16_t kVitTiles = 64;

// The command line of the small ViT benchmark with `layers` encoder layers
// on the simulated device.
std::vector<std::string> vit_command(std::uint32_t layers) {
  return {"cfg",         "--sdk",         zur_common::testing::built_sdk().string(),
          "--device",    "sim:z600",      "--tiles",
          std::to_string(kVitTiles),      "--timeout-seconds",
          "5",           "--workload",    "siglip-vit-benchmark",
          "--vit-small", "--vit-layers",  std::to_string(layers)};
}

// The small ViT with `layers` encoder layers, configured as the program
// configures it but from the baseline plan (the runner needs a package of
// the workload, not the best one), built once per test program.
const rs::CompiledWorkload& small_vit(std::uint32_t layers) {
  static std::mutex guard;
  static std::map<std::uint32_t, std::unique_ptr<rs::CompiledWorkload>> built;
  quorvel_road_test::use_test_kernel_cache();
  const std::lock_guard lock(guard);
  auto& slot = built[layers];
  if (slot) return *slot;
  slot = std::make_unique<rs::CompiledWorkload>();
  const quorvel::Arguments arguments = quorvel_test::parsed(vit_command(layers));
  const auto values = quorvel::derive_startup_values(arguments);
  EXPECT_TRUE(values.has_value());
  if (!values) return *slot;
  auto configured = quorvel::configure_compiler(arguments, *values, quorvel::ConfigurationSteps{});
  EXPECT_TRUE(configured.has_value()) << (configured ? "" : configured.error().message);
  if (!configured) return *slot;
  configured->package.pipeline.optimization_steps = 0;
  auto compiled = zur_codegen::package::build_package(configured->graph, configured->package);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
  if (compiled) *slot = rs::CompiledWorkload{std::move(configured->graph), std::move(*compiled)};
  return *slot;
}

// The run call's collected output image with "output.0" holding the host
// reference of the inputs the runner prepares, rounded as the device rounds;
// every other output stays zero.
std::vector<std::uint8_t> golden_vit_output(const rs::CompiledWorkload& built) {
  const auto& compiled = built.compiled;
  auto prepared = dx::prepare_inputs(built.graph, compiled.application, compiled.inputs, false);
  EXPECT_TRUE(prepared.has_value());
  if (!prepared) return {};
  dx::HostValueMap values = prepared->values;
  const auto evaluated = dx::evaluate_operations(built.graph.operations, built.graph, values,
                                                 compiled.value_precisions, compiled.multiply_precisions);
  EXPECT_TRUE(evaluated.has_value());
  const auto entry = std::ranges::find_if(compiled.outputs, [](const auto& t) { return t.name == "output.0"; });
  EXPECT_NE(entry, compiled.outputs.end());
  if (!evaluated || entry == compiled.outputs.end()) return {};
  const dx::HostValueMap result{{entry->value, values.at(entry->value)}};
  std::vector<std::uint8_t> output;
  for (const auto& binding : compiled.application.outputs) {
    if (binding.name != "output.0") {
      output.resize(output.size() + rs::binding_size(binding));
      continue;
    }
    auto packed = dx::pack_bindings(std::span(&binding, 1), compiled.outputs, result);
    EXPECT_TRUE(packed.has_value()) << packed.error().message;
    if (packed) output.insert(output.end(), packed->begin(), packed->end());
  }
  std::uint64_t collected = 0;
  for (const auto& slice : rs::host_call(compiled.application, "run").outputs) {
    collected = std::max(collected, slice.host_offset + slice.length);
  }
  output.resize(collected);
  return output;
}

// The same for the small ViT with `layers` encoder layers, computed once per
// test program: the host evaluation is most of a test's time, and the golden
// and negated cases of one layer share it.
const std::vector<std::uint8_t>& golden_vit_output(std::uint32_t layers) {
  static std::mutex guard;
  static std::map<std::uint32_t, std::vector<std::uint8_t>> computed;
  const rs::CompiledWorkload& built = small_vit(layers);
  const std::lock_guard lock(guard);
  const auto found = computed.find(layers);
  if (found != computed.end()) return found->second;
  return computed.emplace(layers, golden_vit_output(built)).first->second;
}

class VitBenchmarkReference : public quorvel_test::ScriptedDeviceTest {
 public:
  struct Outcome {
    quorvel::RunnerResult result;
    std::string out;
  };

  // "initialize" and one "run" whose tiles return `output`, then the
  // dispatcher on the command line the shell would give.
  Outcome dispatch(const rs::CompiledWorkload& built, std::uint32_t layers, const std::vector<std::uint8_t>& output) {
    const auto& app = built.compiled.application;
    std::vector<zur_sim::device::MarkStep> steps;
    if (!app.weights.empty()) steps = rs::call_marks(rs::host_call(app, "initialize"), {});
    const auto run = rs::call_marks(rs::host_call(app, "run"), output);
    steps.insert(steps.end(), run.begin(), run.end());
    sim->script_marks(steps);

    const quorvel::Arguments arguments = quorvel_test::parsed(vit_command(layers));
    const auto values = quorvel::derive_startup_values(arguments);
    EXPECT_TRUE(values.has_value());
    Outcome outcome{std::unexpected(zur_common::Error::msg("not run")), ""};
    auto runtime = loaded_runtime(app, app.host_exchange.initial_mark);
    if (!runtime || !values) return outcome;
    std::ostringstream out;
    std::ostringstream err;
    outcome.result = quorvel::dispatch_runner(*runtime, arguments, *values,
                                              quorvel::LoadedRun{app, built.graph, &built.compiled, nullptr},
                                              quorvel::Runners{}, out, err);
    outcome.out = out.str();
    EXPECT_EQ(err.str(), "");
    return outcome;
  }
};

// The printed number after `key=` on its line; none when the line is missing.
std::optional<double> printed_value(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(out.substr(at + key.size() + 1));
}

// The golden device output of the small ViT with `layers` encoder layers
// passes through the dispatcher with the three pass lines.
void expect_golden_output_passes(VitBenchmarkReference& test, std::uint32_t layers) {
  const auto& built = small_vit(layers);
  ASSERT_FALSE(built.compiled.outputs.empty()) << "the package did not build";
  const auto outcome = test.dispatch(built, layers, golden_vit_output(layers));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message << "\n" << outcome.out;
  const auto cosine = printed_value(outcome.out, "referenceMinimumCosineSimilarity");
  ASSERT_TRUE(cosine.has_value()) << outcome.out;
  EXPECT_GT(*cosine, 0.99);
  EXPECT_NE(outcome.out.find("referenceInference=1 numericalTest=PASS\n"), std::string::npos) << outcome.out;
  const auto dispatcher_line = outcome.out.find("referenceMaximumAbsoluteError=");
  ASSERT_NE(dispatcher_line, std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(" numericalTest=PASS\n", dispatcher_line), std::string::npos) << outcome.out;
  // The device returned the reference as the device rounds it.
  EXPECT_EQ(printed_value(outcome.out, "referenceMaximumAbsoluteError"), 0.0) << outcome.out;
}

TEST_F(VitBenchmarkReference, GoldenOutputOfOneEncoderLayerPassesTheCosineRule) {
  expect_golden_output_passes(*this, 1);
}

TEST_F(VitBenchmarkReference, GoldenOutputOfTwoRepeatedEncoderLayersPassesTheCosineRule) {
  expect_golden_output_passes(*this, 2);
}

TEST_F(VitBenchmarkReference, NegatedOutputFailsTheCosineRule) {
  const auto& built = small_vit(1);
  ASSERT_FALSE(built.compiled.outputs.empty()) << "the package did not build";
  auto output = golden_vit_output(1);
  // Every element of the collected image with its sign flipped: each output
  // row points the other way (cosine -1).
  const auto entry =
      std::ranges::find_if(built.compiled.outputs, [](const auto& t) { return t.name == "output.0"; });
  ASSERT_NE(entry, built.compiled.outputs.end());
  const std::size_t width = entry->precision.element_size();
  for (std::size_t i = width - 1; i < output.size(); i += width) output[i] ^= 0x80;
  const auto outcome = dispatch(built, 1, output);
  ASSERT_FALSE(outcome.result.has_value()) << outcome.out;
  EXPECT_NE(outcome.result.error().message.find("minimum embedding cosine similarity"), std::string::npos)
      << outcome.result.error().message;
  EXPECT_EQ(outcome.out.find("numericalTest=PASS"), std::string::npos) << outcome.out;
}

}  // namespace
