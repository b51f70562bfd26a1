// The "diagnostic" workload (the device runtime alone on every tile) run from
// the shell by the built program on the executing simulated device: it passes
// only when every tile really completes, at 64 and at 1,472 configured tiles,
// and also when the device stops completed tiles at the completion label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;

TEST(SimDiagnosticWorkloadShell, PassesByExecutionForEveryTileCountAndCompletionForm) {
  struct Case {
    const char* device;
    const char* tiles;
  };
  const Case cases[] = {{"sim:z600", "64"}, {"sim:z600", "1472"}, {"sim:z600,completion=label", "64"}};
  rt::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("quorvel-diagnostic-shell");
  zur_common::testing::EnvOverride quiet("SPDLOG_LEVEL", "off");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " tiles " + c.tiles);
    const std::string package = (scratch.path() / (std::string("p") + c.tiles + ".zurexe")).string();
    rt::ProgramProcess program({rt::capture_path().string(), "--sdk", rt::sdk_path().string(), "--device", c.device,
                                "--workload", "diagnostic", "--tiles", c.tiles, "--package", package});
    int exit_status = -1;
    const std::string text = program.finish(&exit_status);
    EXPECT_EQ(exit_status, 0) << text;
    EXPECT_EQ(text, "package=" + package + " tiles=1472 hardwareTest=PASS\n");
  }
}

}  // namespace
