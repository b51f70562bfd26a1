// Candidate validation of a planned workload whose storage the tile memory
// cannot hold: the planner's per-tile estimate accepts it, but placing the
// expanded program's storage into the usable SRAM ranges fails, and the
// validation stops there with `Placement` in its placement phase, before any
// kernel is planned or compiled.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "package_build_test_support.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/local/validate.hpp"

namespace {

using namespace zur_codegen;
using package::PackageBuildError;
using package_search_test::events_of;
using package_search_test::with_message;

// "left" [2048, 2048] by "right" [2048, 2048] through gemm -> gelu on 64
// tiles, both inputs in formats the planner chooses, under the default
// configuration: the planner accepts it, but its interleaved storage does not
// fit any tile.
baseline_smoke::Workload oversized_workload() {
  baseline_smoke::Workload w{.graph = {}, .config = mid::PipelineConfig(64)};
  const auto left = *w.graph.host_input("left", graph::TensorShape{2048, 2048});
  const auto right = *w.graph.parameter("right", graph::TensorShape{2048, 2048});
  (void)w.graph.set_outputs({*w.graph.gelu(*w.graph.gemm(left, right))});
  const mid::layout::Precision f16{mid::layout::Precision::F16{}};
  w.config = std::move(w.config).with_automatic_input(left, f16).with_automatic_input(right, f16);
  return w;
}

TEST(CandidateValidationPlacement, StorageThatDoesNotFitFailsBeforeAnyKernelIsPlanned) {
  const baseline_smoke::Workload w = oversized_workload();
  const package::PackageConfig config = package_build_test::package_config(w, 0);
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(64);
  auto baseline = mid::baseline::lower(w.graph, w.config, model, mid::baseline::Recipe{});
  ASSERT_TRUE(baseline.has_value()) << baseline.error().message();

  // The runtime object cannot be read, so the kernels built beside the
  // placement fail too; the placement's error is still the one reported.
  const package::local::ValidatorContext context{
      .runtime_object = "/nonexistent/runtime.o", .package = config, .pipeline = config.pipeline};
  exchange::reuse::ExchangeScheduleCache recipes;
  std::optional<std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError>> validated;
  const auto events = events_of([&] {
    validated = package::local::validate(*baseline, w.config, std::nullopt,
                                         std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context);
  });
  ASSERT_FALSE(validated->has_value());
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Placement>(validated->error().value))
      << validated->error().message();
  // Screening ran and placement failed; no later phase ran.
  EXPECT_EQ(with_message(events, "screened exchange table geometry").size(), 1u);
  std::vector<std::pair<std::string, std::string>> phases;
  for (const auto& event : with_message(events, "package build phase finished")) {
    phases.emplace_back(event["fields"]["phase"].as_string(), event["fields"]["success"].as_string());
  }
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, std::string>>{{"\"expand_and_screen\"", "true"},
                                                                      {"\"place_candidate\"", "false"}}));
  EXPECT_TRUE(recipes.recipes().empty());
}

// The kernels are planned and compiled beside placement. However the kernel
// build goes, a placement failure is the validation's error, with the phase
// events of a validation that never reached its kernels.
TEST(CandidateValidationPlacement, APlacementFailureWinsOverAFailingKernelBuild) {
  const baseline_smoke::Workload w = oversized_workload();
  const package::PackageConfig good = package_build_test::package_config(w, 0);
  const auto runtime = good.toolchain.compile(good.runtime_source, "static_runtime", {});
  ASSERT_TRUE(runtime.has_value());
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(64);
  auto baseline = mid::baseline::lower(w.graph, w.config, model, mid::baseline::Recipe{});
  ASSERT_TRUE(baseline.has_value()) << baseline.error().message();

  struct Case {
    const char* name;
    bool runtime_missing;
    bool kernel_sources_missing;
  };
  for (const Case& c : {Case{"kernels build", false, false}, Case{"runtime object missing", true, false},
                        Case{"kernel sources missing", false, true}}) {
    package::PackageConfig config = good;
    if (c.kernel_sources_missing) config.runtime_directory = "/nonexistent/device";
    const package::local::ValidatorContext context{
        .runtime_object = c.runtime_missing ? std::filesystem::path("/nonexistent/runtime.o") : runtime->object,
        .package = config,
        .pipeline = config.pipeline};
    exchange::reuse::ExchangeScheduleCache recipes;
    std::optional<std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError>> validated;
    const auto events = events_of([&] {
      validated = package::local::validate(*baseline, w.config, std::nullopt,
                                           std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context);
    });
    ASSERT_FALSE(validated->has_value()) << c.name;
    EXPECT_TRUE(std::holds_alternative<PackageBuildError::Placement>(validated->error().value))
        << c.name << ": " << validated->error().message();
    std::vector<std::pair<std::string, std::string>> phases;
    for (const auto& event : with_message(events, "package build phase finished")) {
      phases.emplace_back(event["fields"]["phase"].as_string(), event["fields"]["success"].as_string());
    }
    EXPECT_EQ(phases, (std::vector<std::pair<std::string, std::string>>{{"\"expand_and_screen\"", "true"},
                                                                        {"\"place_candidate\"", "false"}}))
        << c.name;
  }
}

}  // namespace
