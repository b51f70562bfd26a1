// A calibrated fixture run of the small ViT, from the shell by the built
// program on the executing simulated device at 64 tiles. The fixture stands
// in for one prepared outside: the Gaussian test data as logical F32 tensors
// and, as the independent expected output, the host reference evaluated in
// unquantised single precision; the calibration gives every weight but the
// patch embedding one shared FP8 scale. The device, multiplying in FP8 under
// that calibration, must stay within the fixture's cosine bound.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/compiler_configuration.hpp"
#include "quorvel/diagnostic/evaluate_operations.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "quorvel/tests/test_support.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"

namespace reference_fixture_calibrated_shell_test {

namespace {

namespace fs = std::filesystem;
namespace rt = quorvel_road_test;
using zur_codegen::graph::ComputeGraph;
using zur_codegen::graph::GraphInputKind;

constexpr int kSharedScale = -4;

std::string bytes_of(const std::vector<float>& values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

// A tensor descriptor of the manifest naming `file` in the fixture directory.
std::string descriptor(const std::vector<std::uint32_t>& shape, const std::string& file) {
  return fmt::format(R"({{"shape": [{}], "file": "{}"}})", fmt::join(shape, ", "), file);
}

// Writes the fixture of `graph` with one case into `dir`, and its calibration
// as `dir`/calibration.json.
void write_fixture(const ComputeGraph& graph, const fs::path& dir) {
  quorvel::diagnostic::HostValueMap values;
  std::vector<std::string> parameters, inputs, scales;
  for (const auto& input : graph.inputs) {
    zur_codegen::package::DiagnosticTensor metadata;
    metadata.shape = input.shape.dims;
    metadata.value = input.value;
    auto tensor = quorvel::diagnostic::prepare_input(input, metadata, true);
    ASSERT_TRUE(tensor.has_value()) << tensor.error().message;
    const std::string file = input.name + ".f32";
    zur_common::testing::write_text(dir / file, bytes_of(tensor->values));
    const std::string entry = fmt::format(R"("{}": {})", input.name, descriptor(input.shape.dims, file));
    (input.kind == GraphInputKind::Parameter ? parameters : inputs).push_back(entry);
    if (input.name.starts_with("vit.") && input.name.ends_with(".weight") && input.name != "vit.embedding.weight") {
      const std::string stem = input.name.substr(4, input.name.size() - 4 - 7);
      scales.push_back(fmt::format(R"("{}": {{"weight": {}, "activation": {}}})", stem, kSharedScale, kSharedScale));
    }
    values.insert_or_assign(input.value, std::move(*tensor));
  }
  const auto evaluated = quorvel::diagnostic::evaluate_operations(graph.operations, graph, values, {}, {});
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error().message;
  ASSERT_EQ(graph.outputs.size(), 1u);
  const auto& expected = values.at(graph.outputs[0]);
  zur_common::testing::write_text(dir / "expected.f32", bytes_of(expected.values));
  zur_common::testing::write_text(
      dir / "manifest.json",
      fmt::format(R"({{"parameters": {{{}}}, "cases": [{{"name": "gaussian", "inputs": {{{}}}, "expected": {}}}]}})",
                  fmt::join(parameters, ", "), fmt::join(inputs, ", "), descriptor(expected.shape, "expected.f32")));
  zur_common::testing::write_text(
      dir / "calibration.json",
      fmt::format(R"({{"shared_operand_scale": true, "fp16_embedding": true, "nearest": [], "scales": {{{}}}}})",
                  fmt::join(scales, ", ")));
}

TEST(CalibratedReferenceFixture, SmallVitPassesItsCosineCheckOnTheDevice) {
  rt::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("quorvel-calibrated-fixture");
  const std::vector<std::string> workload = {"--tiles", "64", "--workload", "siglip-vit-benchmark", "--vit-small"};

  std::vector<std::string> configure = {"cfg", "--sdk", zur_common::testing::built_sdk().string()};
  configure.insert(configure.end(), workload.begin(), workload.end());
  const auto arguments = quorvel_test::parsed(configure);
  const auto startup = quorvel::derive_startup_values(arguments);
  ASSERT_TRUE(startup.has_value());
  const auto configuration = quorvel::configure_compiler(arguments, *startup, quorvel::ConfigurationSteps{});
  ASSERT_TRUE(configuration.has_value()) << configuration.error().message;
  const fs::path fixture = scratch.path() / "fixture";
  fs::create_directories(fixture);
  write_fixture(configuration->graph, fixture);
  if (HasFatalFailure()) return;

  zur_common::testing::EnvOverride quiet("SPDLOG_LEVEL", "off");
  std::vector<std::string> args{rt::capture_path().string(), "--sdk", rt::sdk_path().string(), "--device", "sim:z600",
                                "--package", (scratch.path() / "vit.zurexe").string(), "--reference-run",
                                "--reference-fixture", fixture.string(), "--reference-calibration",
                                (fixture / "calibration.json").string(), "--reference-inferences", "1"};
  args.insert(args.end(), workload.begin(), workload.end());
  rt::ProgramProcess program(std::move(args));
  int exit_status = -1;
  const std::string text = program.finish(&exit_status);
  EXPECT_EQ(exit_status, 0) << text;
  EXPECT_NE(text.find("referenceFixtureCase=gaussian\n"), std::string::npos) << text;
  EXPECT_NE(text.find("numericalTest=PASS\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(fixture / "device-0.bin"));
}

}  // namespace

}  // namespace reference_fixture_calibrated_shell_test
