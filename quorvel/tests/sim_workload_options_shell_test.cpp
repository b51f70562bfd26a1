// Workload options the command line offers, run from the shell by the built
// program on the executing simulated device at 64 tiles: each combination
// must plan, build every kernel, run and pass its own numerical check. The
// cases are the ones whose chosen plans once passed the planner and then
// failed in kernel planning or tile expansion.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "quorvel/tests/road_test_support.hpp"

namespace sim_workload_options_shell_test {

namespace {

namespace rt = quorvel_road_test;

struct OptionsCase {
  std::string name;
  std::vector<std::string> options;
  // The check line the runner prints before the verdict.
  std::string check_prefix;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class SimWorkloadOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(SimWorkloadOptions, BuildsAndPassesAt64Tiles) {
  const OptionsCase& c = GetParam();
  rt::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("quorvel-options-shell");
  zur_common::testing::EnvOverride quiet("SPDLOG_LEVEL", "off");
  const std::string package = (scratch.path() / (c.name + ".zurexe")).string();
  std::vector<std::string> args{rt::capture_path().string(), "--sdk", rt::sdk_path().string(), "--device",
                                "sim:z600", "--tiles", "64", "--package", package};
  args.insert(args.end(), c.options.begin(), c.options.end());
  rt::ProgramProcess program(std::move(args));
  int exit_status = -1;
  const std::string text = program.finish(&exit_status);
  EXPECT_EQ(exit_status, 0) << text;
  EXPECT_NE(text.find(c.check_prefix), std::string::npos) << text;
  EXPECT_NE(text.find("numericalTest=PASS\n"), std::string::npos) << text;
}

// The FP8 casts of these runs narrow GELU results into the AMP-left operand
// of the next GEMM.
INSTANTIATE_TEST_SUITE_P(
    Fp8Casts, SimWorkloadOptions,
    ::testing::Values(OptionsCase{"mlp_smoke", {"--workload", "mlp-smoke", "--fp8-scale", "-3"}, "mlpNumericalChecks="},
                      OptionsCase{"mlp_smoke_materialized",
                                  {"--workload", "mlp-smoke", "--fp8-scale", "-3", "--materialize-conversions"},
                                  "mlpNumericalChecks="},
                      OptionsCase{"siglip_mlp_dim_64",
                                  {"--workload", "siglip-mlp-benchmark", "--fp8-scale", "-4", "--mlp-batch", "1",
                                   "--mlp-tokens", "64", "--mlp-dim", "64"},
                                  "workload=siglip-mlp-"},
                      OptionsCase{"siglip_mlp_dim_128",
                                  {"--workload", "siglip-mlp-benchmark", "--fp8-scale", "-4", "--mlp-batch", "1",
                                   "--mlp-tokens", "64", "--mlp-dim", "128"},
                                  "workload=siglip-mlp-"}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

}  // namespace

}  // namespace sim_workload_options_shell_test
