// A run under an address-space limit, as a shared machine may set one: the
// mlp-smoke workload at 64 tiles (a few hundred megabytes at its peak) builds,
// runs on the executing simulated device and passes under a 2 GB limit, which
// the simulated device's tile memory alone once exceeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "quorvel/tests/child_program.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-common/testing/scratch.hpp"

namespace address_space_limit_test {
namespace {

namespace rt = quorvel_road_test;
using quorvel_child_program::ChildProgram;
using namespace std::chrono_literals;

TEST(AddressSpaceLimit, MlpSmokePassesUnderTwoGigabytes) {
  rt::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("quorvel-address-space");
  ChildProgram run({rt::capture_path().string(), "--sdk", rt::sdk_path().string(), "--device", "sim:z600",
                    "--workload", "mlp-smoke", "--tiles", "64", "--package", "mlp.zurexe"},
                   {.directory = scratch.path(), .address_space_limit = 2'000'000'000});
  // A bound only so that a run that never ends fails instead of hanging.
  const std::optional<int> status = run.status_within(600s);
  // The end of the output, where the error is: a whole log would hide it.
  const std::string& output = run.output();
  const std::string end = output.substr(output.size() - std::min<std::size_t>(output.size(), 3000));
  EXPECT_EQ(status, std::optional<int>(0)) << end;
  EXPECT_NE(output.find(" hardwareTest=PASS\n"), std::string::npos) << end;
}

}  // namespace
}  // namespace address_space_limit_test
