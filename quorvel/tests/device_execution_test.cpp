// The smoke workloads compiled by the compiler and executed on the simulated
// device: each package is built once per process with the stand-in SDK of the
// build tree (gemm-smoke with the program's search steps, the others from the
// baseline plan, which keeps their compilation cheap), loaded on "sim:z600", fed its weights with "initialize" and its
// inputs with "run", and its output image decoded and compared with what the
// workload must produce. Every tile must end its program, and the output must
// not depend on how many threads the simulation uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/tests/device_execution_support.hpp"

namespace {

using namespace quorvel_device_test;
using quorvel::Workload;

TEST(DeviceExecution, GemmSmokeOutputEqualsTheSelectedRightRowsExactly) {
  const SmokePackage& smoke = smoke_package(Workload::GemmSmoke, kProgramSearchSteps);
  ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  const auto& package = *smoke.package;
  EXPECT_EQ(package.application.tiles.size(), 1472u);
  const SmokeImages images = gemm_smoke_images(package);
  const DeviceRun run = run_on_device(package.application, images.weights, images.inputs, "sim:z600");
  ASSERT_TRUE(run.output.has_value()) << run.output.error() << fault_text(run);
  EXPECT_EQ(run.unfinished, std::vector<UnfinishedTile>{});
  EXPECT_EQ(run.violations, std::vector<std::string>{});
  EXPECT_EQ(run.faults, std::vector<std::string>{});
  const auto checked = check_gemm_output(package, *run.output);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(*checked, 262144u);
}

TEST(DeviceExecution, BatchedGemmSmokeShiftsTheSelectedRowPerBatch) {
  const SmokePackage& smoke = smoke_package(Workload::BatchedGemmSmoke, 0);
  ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  const auto& package = *smoke.package;
  const SmokeImages images = gemm_smoke_images(package);
  const DeviceRun run = run_on_device(package.application, images.weights, images.inputs, "sim:z600");
  ASSERT_TRUE(run.output.has_value()) << run.output.error() << fault_text(run);
  EXPECT_EQ(run.unfinished, std::vector<UnfinishedTile>{});
  EXPECT_EQ(run.violations, std::vector<std::string>{});
  EXPECT_EQ(run.faults, std::vector<std::string>{});
  const auto checked = check_gemm_output(package, *run.output);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(*checked, 786432u);
}

TEST(DeviceExecution, MlpSmokeMatchesTheQuantisedHostReference) {
  const SmokePackage& smoke = smoke_package(Workload::MlpSmoke, 0);
  ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  const auto& package = *smoke.package;
  auto prepared = quorvel::diagnostic::prepare_inputs(smoke.graph, package.application, package.inputs, false);
  ASSERT_TRUE(prepared.has_value()) << chain_text(prepared.error());
  const auto reference = host_reference(smoke.graph, package, prepared->values);
  ASSERT_TRUE(reference.has_value()) << reference.error();

  const DeviceRun run = run_on_device(package.application, prepared->weights, prepared->inputs, "sim:z600");
  ASSERT_TRUE(run.output.has_value()) << run.output.error() << fault_text(run);
  EXPECT_EQ(run.unfinished, std::vector<UnfinishedTile>{});
  EXPECT_EQ(run.violations, std::vector<std::string>{});
  EXPECT_EQ(run.faults, std::vector<std::string>{});
  const auto* entry = output_entry(package);
  ASSERT_NE(entry, nullptr);
  std::ostringstream out;
  const auto error = quorvel::verify_logical_output(package.application.outputs, *entry, *run.output, *reference,
                                                    quorvel::ReferenceTolerance{quorvel::ReferenceTolerance::Elementwise{
                                                        .atol = 0.02f, .rtol = 0.0f}},
                                                    out);
  ASSERT_TRUE(error.has_value()) << chain_text(error.error());
  // GeLU of a GEMM of Gaussian data is not all zeros: the comparison saw real values.
  EXPECT_EQ(reference->size(), 4096u);
  EXPECT_GT(std::ranges::count_if(*reference, [](float v) { return v > 0.1f; }), 100);
}

// The tile tasks of a superstep may run in any order on any thread; what the
// tiles write must not depend on it.
TEST(DeviceExecution, OneThreadAndTheDefaultGiveTheSameOutputImage) {
  const SmokePackage& smoke = smoke_package(Workload::GemmSmoke, kProgramSearchSteps);
  ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  const auto& package = *smoke.package;
  const SmokeImages images = gemm_smoke_images(package);
  const DeviceRun one = run_on_device(package.application, images.weights, images.inputs, "sim:z600,threads=1");
  const DeviceRun many = run_on_device(package.application, images.weights, images.inputs, "sim:z600");
  ASSERT_TRUE(one.output.has_value()) << one.output.error();
  ASSERT_TRUE(many.output.has_value()) << many.output.error();
  EXPECT_FALSE(one.output->empty());
  EXPECT_TRUE(*one.output == *many.output);
}

// Supervisors that stop at the runtime's completion label, with their
// completion words set, have finished too.
TEST(DeviceExecution, StoppingAtTheCompletionLabelCountsAsFinished) {
  const SmokePackage& smoke = smoke_package(Workload::GemmSmoke, kProgramSearchSteps);
  ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  const auto& package = *smoke.package;
  const SmokeImages images = gemm_smoke_images(package);
  const DeviceRun run = run_on_device(package.application, images.weights, images.inputs, "sim:z600,completion=label");
  ASSERT_TRUE(run.output.has_value()) << run.output.error() << fault_text(run);
  EXPECT_EQ(run.unfinished, std::vector<UnfinishedTile>{});
  EXPECT_EQ(run.label_stops, package.application.tiles.size());
  const auto checked = check_gemm_output(package, *run.output);
  EXPECT_TRUE(checked.has_value()) << checked.error();
}

}  // namespace
