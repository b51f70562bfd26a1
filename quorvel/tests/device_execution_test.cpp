// The smoke workloads compiled by the compiler and executed on the simulated
// device: each package is built once per process with the stand-in SDK of the
// build tree (gemm-smoke with the program's search steps, the others from the
// baseline plan, which keeps their compilation cheap), loaded on "sim:z600", fed its weights with "initialize" and its
// inputs with "run", and its output image decoded and compared with what the
// workload must produce. Every tile must end its program, and the output must
// not depend on how many threads the simulation uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/tests/device_execution_support.hpp"
#include "quorvel/verify_logical_output.hpp"
#include "zur-exchange/encoding/plan_word.hpp"

namespace device_execution_test {

namespace {

using namespace quorvel_device_test;
using quorvel::Workload;

// Every tile ended its program, and the device saw neither a protocol
// violation nor a tile fault.
void expect_clean(const DeviceRun& run) {
  EXPECT_EQ(run.unfinished, std::vector<UnfinishedTile>{});
  EXPECT_EQ(run.violations, std::vector<std::string>{});
  EXPECT_EQ(run.faults, std::vector<std::string>{});
}

TEST(DeviceExecution, GemmSmokeOutputEqualsTheSelectedRightRowsExactly) {
  const SmokePackage& smoke = smoke_package(Workload::GemmSmoke, kProgramSearchSteps);
  ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  const auto& package = *smoke.package;
  EXPECT_EQ(package.application.tiles.size(), 1472u);
  const SmokeImages images = gemm_smoke_images(package);
  const DeviceRun run = run_on_device(package.application, images.weights, images.inputs, "sim:z600");
  ASSERT_TRUE(run.output.has_value()) << run.output.error() << fault_text(run);
  expect_clean(run);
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
  expect_clean(run);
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
  expect_clean(run);
  const auto* entry = output_entry(package);
  ASSERT_NE(entry, nullptr);
  std::ostringstream out;
  const quorvel::ReferenceTolerance mlp_tolerance{quorvel::ReferenceTolerance::Elementwise{.atol = 0.02f, .rtol = 0.0f}};
  const auto verified =
      quorvel::verify_logical_output(package.application.outputs, *entry, *run.output, *reference, mlp_tolerance, out);
  ASSERT_TRUE(verified.has_value()) << chain_text(verified.error());
  // GeLU of a GEMM of Gaussian data is not all zeros: the comparison saw real values.
  EXPECT_EQ(reference->size(), 4096u);
  EXPECT_GT(std::ranges::count_if(*reference, [](float v) { return v > 0.1f; }), 100);
}

// The tile tasks of a superstep may run in any order on any thread, and the
// fast fabric engine stands in for the cycle-stepped one where it can; what
// the tiles write must depend on neither.
TEST(DeviceExecution, OneThreadAndTheReferenceFabricGiveTheDefaultOutputImage) {
  const std::pair<Workload, std::uint64_t> cases[] = {{Workload::GemmSmoke, kProgramSearchSteps},
                                                      {Workload::MlpSmoke, 0}};
  for (const auto& [workload, steps] : cases) {
    SCOPED_TRACE(workload_option(workload));
    const SmokePackage& smoke = smoke_package(workload, steps);
    ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
    const auto& application = smoke.package->application;
    auto prepared = quorvel::diagnostic::prepare_inputs(smoke.graph, application, smoke.package->inputs, false);
    ASSERT_TRUE(prepared.has_value()) << chain_text(prepared.error());
    const DeviceRun reference = run_on_device(application, prepared->weights, prepared->inputs, "sim:z600");
    ASSERT_TRUE(reference.output.has_value()) << reference.output.error() << fault_text(reference);
    EXPECT_FALSE(reference.output->empty());
    for (const char* path : {"sim:z600,threads=1", "sim:z600,fabric=reference"}) {
      const DeviceRun run = run_on_device(application, prepared->weights, prepared->inputs, path);
      ASSERT_TRUE(run.output.has_value()) << path << ": " << run.output.error() << fault_text(run);
      EXPECT_TRUE(*run.output == *reference.output) << path;
      // The cycle counters follow the tiles' own programs, not the host's threads.
      if (std::string(path) == "sim:z600,threads=1") {
        EXPECT_TRUE(run.tile_cycles == reference.tile_cycles);
      }
    }
  }
}

// The whole gemm-smoke workload at 1,472 tiles, by execution: every output
// element exact, and the same output image and cycle counters on one thread
// as on the pool. The package takes minutes to compile, so this runs only
// with ZUR_HEAVY_TESTS=1.
TEST(DeviceExecutionHeavy, GemmSmokeAt1472TilesIsExactAndDoesNotDependOnThreads) {
  const char* heavy = std::getenv("ZUR_HEAVY_TESTS");
  if (heavy == nullptr || std::string(heavy) != "1") GTEST_SKIP() << "set ZUR_HEAVY_TESTS=1 to run";
  const SmokePackage& smoke = smoke_package(Workload::GemmSmoke, 0, 1472);
  ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  const auto& package = *smoke.package;
  const SmokeImages images = gemm_smoke_images(package);
  const DeviceRun pooled = run_on_device(package.application, images.weights, images.inputs, "sim:z600");
  ASSERT_TRUE(pooled.output.has_value()) << pooled.output.error() << fault_text(pooled);
  expect_clean(pooled);
  const auto checked = check_gemm_output(package, *pooled.output);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(*checked, 138674176u);

  const DeviceRun single = run_on_device(package.application, images.weights, images.inputs, "sim:z600,threads=1");
  ASSERT_TRUE(single.output.has_value()) << single.output.error() << fault_text(single);
  EXPECT_TRUE(*single.output == *pooled.output);
  EXPECT_TRUE(single.tile_cycles == pooled.tile_cycles);
  EXPECT_EQ(single.faults, pooled.faults);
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

namespace {

using zur_exchange::diagnostic::IncomingControlOperation;
using zur_exchange::diagnostic::IncomingControlStream;
using zur_exchange::diagnostic::SendEncoding;
using zur_exchange::diagnostic::SendOperation;

// A corrupted exchange row is not caught by anything before the tiles run it:
// the device must either deliver visibly wrong data or stop.
class CorruptedExchangeRow : public ::testing::Test {
 protected:
  static const CompiledPackage& package() {
    const SmokePackage& smoke = smoke_package(Workload::GemmSmoke, kProgramSearchSteps);
    EXPECT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
    return *smoke.package;
  }
};

// Bit 0 of a receive pointer is its lowest address unit: the data lands 4 bytes off.
TEST_F(CorruptedExchangeRow, AMovedReceivePointerFailsTheOutputCheck) {
  const auto rows = exchange_row_instructions(package().application);
  const auto pointer = std::ranges::find_if(rows, [](const RowInstruction& r) {
    const auto* control = std::get_if<IncomingControlOperation>(&r.operation);
    return control != nullptr && control->control.stream == IncomingControlStream::Pic &&
           (control->control.value & zur_exchange::encoding::kPicFormatBit) == 0 &&
           zur_exchange::encoding::classify(r.word) == zur_exchange::encoding::WordKind::PicControl;
  });
  ASSERT_NE(pointer, rows.end());
  const auto corrupted = with_word_xored(package().application, pointer->tile, pointer->address, 1);
  const SmokeImages images = gemm_smoke_images(package());
  const DeviceRun run = run_on_device(corrupted, images.weights, images.inputs, "sim:z600");
  ASSERT_TRUE(run.output.has_value()) << run.output.error() << fault_text(run);
  const auto checked = check_gemm_output(package(), *run.output);
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error(), ::testing::StartsWith("numerical comparison failed for "));
}

// Without its direction bit a one-way SEND reaches nobody: its receivers stop
// with a receive error and "run" never completes.
TEST_F(CorruptedExchangeRow, ASendWithoutItsDirectionStopsItsReceiversAndFailsTheRun) {
  const auto rows = exchange_row_instructions(package().application);
  const auto send = std::ranges::find_if(rows, [](const RowInstruction& r) {
    const auto* s = std::get_if<SendOperation>(&r.operation);
    return s != nullptr && s->encoding == SendEncoding::Explicit && s->send_control &&
           (*s->send_control == 1 || *s->send_control == 2);
  });
  ASSERT_NE(send, rows.end());
  const std::uint32_t direction = *std::get<SendOperation>(send->operation).send_control;
  const auto corrupted = with_word_xored(package().application, send->tile, send->address, direction);
  const SmokeImages images = gemm_smoke_images(package());
  const DeviceRun run = run_on_device(corrupted, images.weights, images.inputs, "sim:z600");
  ASSERT_FALSE(run.output.has_value());
  EXPECT_THAT(run.output.error(), ::testing::StartsWith("run: "));
  // Every supervisor that stopped, stopped in the exchange with a receive error.
  std::vector<std::uint16_t> stopped;
  for (const UnfinishedTile& t : run.unfinished) {
    if (t.context == 0 && t.state == 2) stopped.push_back(t.tile);
  }
  EXPECT_FALSE(stopped.empty()) << ::testing::PrintToString(run.unfinished);
  std::vector<std::uint16_t> with_receive_errors;
  for (const auto& [tile, error] : run.receive_errors) with_receive_errors.push_back(tile);
  EXPECT_EQ(with_receive_errors, stopped);
}

}  // namespace

}  // namespace device_execution_test
