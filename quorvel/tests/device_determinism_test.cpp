// The simulated device runs the tiles of a superstep on a pool of threads and
// an exchange phase on either fabric engine, asynchronously to the host's
// polls; none of it may show in what the program sees. One package, clean and
// with a corrupted send that stops tiles in the exchange, runs on one thread,
// on eight, and on the reference fabric: outputs, cycle counters, faults and
// violations are the same every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "quorvel/tests/device_execution_support.hpp"

namespace device_determinism_test {

namespace {

using namespace quorvel_device_test;
using zur_exchange::diagnostic::SendEncoding;
using zur_exchange::diagnostic::SendOperation;

// A one-way send without its direction bit reaches nobody.
zur_package::Application with_a_lost_send(const zur_package::Application& application) {
  const auto rows = exchange_row_instructions(application);
  const auto send = std::ranges::find_if(rows, [](const RowInstruction& r) {
    const auto* s = std::get_if<SendOperation>(&r.operation);
    return s != nullptr && s->encoding == SendEncoding::Explicit && s->send_control &&
           (*s->send_control == 1 || *s->send_control == 2);
  });
  EXPECT_NE(send, rows.end());
  if (send == rows.end()) return application;
  return with_word_xored(application, send->tile, send->address, *std::get<SendOperation>(send->operation).send_control);
}

TEST(DeviceDeterminism, ThreadCountsAndFabricEnginesGiveTheSameOutputsCyclesAndViolations) {
  const SmokePackage& smoke = smoke_package(quorvel::Workload::GemmSmoke, kProgramSearchSteps);
  ASSERT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  const SmokeImages images = gemm_smoke_images(*smoke.package);
  const zur_package::Application clean = smoke.package->application;
  const zur_package::Application lost_send = with_a_lost_send(clean);
  for (const auto* application : {&clean, &lost_send}) {
    SCOPED_TRACE(application == &clean ? "clean" : "lost send");
    const DeviceRun one = run_on_device(*application, images.weights, images.inputs, "sim:z600,threads=1");
    // The runs must have something to compare: an output, or faults.
    if (application == &clean) {
      ASSERT_TRUE(one.output.has_value()) << one.output.error() << fault_text(one);
    } else {
      ASSERT_FALSE(one.faults.empty());
    }
    for (const char* path : {"sim:z600,threads=8", "sim:z600,fabric=reference"}) {
      SCOPED_TRACE(path);
      const DeviceRun run = run_on_device(*application, images.weights, images.inputs, path);
      EXPECT_TRUE(run.output == one.output);
      EXPECT_TRUE(run.tile_cycles == one.tile_cycles);
      EXPECT_EQ(run.faults, one.faults);
      EXPECT_EQ(run.violations, one.violations);
      EXPECT_EQ(run.exchange_violations, one.exchange_violations);
      EXPECT_EQ(run.receive_errors, one.receive_errors);
      EXPECT_EQ(run.unfinished, one.unfinished);
    }
  }
}

}  // namespace

}  // namespace device_determinism_test
