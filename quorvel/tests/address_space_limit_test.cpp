// A run under an address-space limit, as a shared machine may set one: the
// mlp-smoke workload at 64 tiles (a few hundred megabytes at its peak) builds,
// runs on the executing simulated device and passes under a 2 GB limit, which
// the simulated device's tile memory alone once exceeded. Where the machine
// allows, it does so started again with small heaps.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorvel/tests/child_program.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-common/process_memory.hpp"
#include "zur-common/small_heaps.hpp"
#include "zur-common/testing/scratch.hpp"

namespace address_space_limit_test {
namespace {

namespace rt = quorvel_road_test;
using quorvel_child_program::ChildProgram;
using namespace std::chrono_literals;

TEST(AddressSpaceLimit, MlpSmokePassesUnderTwoGigabytes) {
  rt::use_test_kernel_cache();
  // Tunables of the test run's own would keep the program's heaps as they are.
  const zur_common::testing::EnvOverride own_heaps("GLIBC_TUNABLES", std::nullopt);
  const zur_common::testing::ScratchDir scratch("quorvel-address-space");
  ChildProgram run({rt::capture_path().string(), "--sdk", rt::sdk_path().string(), "--device", "sim:z600",
                    "--workload", "mlp-smoke", "--tiles", "64", "--package", "mlp.zurexe"},
                   {.directory = scratch.path(), .address_space_limit = 2'000'000'000,
                    .log_filter = "info,quorvel::thread_room=debug"});
  // A bound only so that a run that never ends fails instead of hanging.
  const std::optional<int> status = run.status_within(600s);
  // The end of the output, where the error is: a whole log would hide it.
  const std::string& output = run.output();
  const std::string end = output.substr(output.size() - std::min<std::size_t>(output.size(), 3000));
  EXPECT_EQ(status, std::optional<int>(0)) << end;
  EXPECT_NE(output.find(" hardwareTest=PASS\n"), std::string::npos) << end;
  const auto small = zur_common::small_heaps_for(
      zur_common::AddressLimits{.address_space = 2'000'000'000, .data = std::nullopt}, std::nullopt,
      zur_common::small_file_text("/proc/meminfo"), zur_common::small_file_text("/proc/sys/vm/nr_overcommit_hugepages"),
      ::gnu_get_libc_version());
  const std::uint64_t heap_bytes = small ? small->heap_bytes : zur_common::kLargeHeapBytes;
  EXPECT_NE(output.find(" heap_bytes=" + std::to_string(heap_bytes) + " "), std::string::npos) << end;
}

}  // namespace
}  // namespace address_space_limit_test
