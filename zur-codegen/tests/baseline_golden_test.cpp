// The lowered programs of the smoke workloads, compared byte for byte with the
// debug texts stored under tests/golden/. Work that only makes the planner
// faster must leave every one of them unchanged. After an intended change of
// the planner's output, run this test once with ZUR_UPDATE_GOLDEN=1 to rewrite
// the files, and review their diff.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/golden.hpp"
#include "zur-common/testing/scratch.hpp"

namespace baseline_golden_test {

namespace {

using namespace baseline_smoke;
namespace fs = std::filesystem;
namespace testing_files = zur_common::testing;

struct GoldenCase {
  std::string name;
  std::function<Workload(std::uint16_t)> workload;
  std::uint16_t tiles;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name << " on " << c.tiles << " tiles"; }

std::string case_name(const ::testing::TestParamInfo<GoldenCase>& info) {
  std::string name = info.param.name + "_" + std::to_string(info.param.tiles);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

fs::path golden_path(const GoldenCase& c) {
  return testing_files::source_dir() / "zur-codegen" / "tests" / "golden" /
         (c.name + "-" + std::to_string(c.tiles) + ".txt");
}

class LoweredSmokeProgram : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(LoweredSmokeProgram, MatchesItsGoldenText) {
  const GoldenCase& c = GetParam();
  const Workload workload = c.workload(c.tiles);
  const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(
      c.tiles);
  const auto program = zur_codegen::mid::lower_baseline(workload.graph, workload.config, model);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  const std::string text = zur_common::debug_string(*program) + "\n";

  zur_common::testing::expect_golden(golden_path(c), text);
}

INSTANTIATE_TEST_SUITE_P(SmokeWorkloads, LoweredSmokeProgram,
                         ::testing::Values(GoldenCase{"gemm-smoke", gemm_smoke, 64},
                                           GoldenCase{"gemm-smoke", gemm_smoke, 1472},
                                           GoldenCase{"mlp-smoke", mlp_smoke, 64},
                                           GoldenCase{"mlp-smoke", mlp_smoke, 1472},
                                           GoldenCase{"attention-smoke", attention_smoke, 64},
                                           GoldenCase{"attention-smoke", attention_smoke, 1472}),
                         case_name);

}  // namespace

}  // namespace baseline_golden_test
