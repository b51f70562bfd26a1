// The "attention-smoke" workload run from the shell by the built program on
// the executing simulated device at 64 tiles: the compiled attention (query
// tiled over 16 row groups, the softmax and merge kernels, the result
// normalised into its canonical layout) must match the runner's own
// reference. The run loads the package back from the file it wrote, so a
// second run with "--reuse-package" would add only its cost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;

TEST(SimAttentionSmokeShell, PassesByExecutionAt64Tiles) {
  rt::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("quorvel-attention-shell");
  zur_common::testing::EnvOverride quiet("SPDLOG_LEVEL", "off");
  const std::string package = (scratch.path() / "attention.zurexe").string();
  rt::ProgramProcess program({rt::capture_path().string(), "--sdk", rt::sdk_path().string(), "--device", "sim:z600",
                              "--workload", "attention-smoke", "--tiles", "64", "--package", package});
  int exit_status = -1;
  const std::string text = program.finish(&exit_status);
  EXPECT_EQ(exit_status, 0) << text;
  EXPECT_TRUE(text.starts_with("attentionNumericalChecks=4896 maxError=")) << text;
  EXPECT_NE(text.find(" numericalTest=PASS\npackage=" + package + " tiles=1472 hardwareTest=PASS\n"), std::string::npos)
      << text;
}

}  // namespace
