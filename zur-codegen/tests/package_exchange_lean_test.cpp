// A program whose planned exchanges overrun a tile's exchange-table budget is
// planned again exchange-lean by the package build, and the build carries on
// with that program; a program that fits is built as planned. Lean selection
// takes only plans expansion accepts, and when the lean attempt fails too, the
// build fails with the planner's own program's error, caused by the lean one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_build_test_support.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"
#include "zur-codegen/package/local/optimize.hpp"
#include "zur-codegen/package/local/validate.hpp"
#include "zur-common/error.hpp"
#include "zur-common/testing/scratch.hpp"

namespace package_exchange_lean_test {

namespace {

using namespace zur_codegen;
using mid::baseline::PlanSelection;
using package::PackageBuildError;
using package_search_test::events_of;
using package_search_test::with_message;
using zur_common::testing::JsonValue;
using zur_common::testing::ScratchDir;

constexpr std::uint16_t kTiles = 64;
// Between the encoded exchange tables of the standard plan's busiest tile
// (3,660 bytes) and of the lean plan's (2,652 bytes).
constexpr std::uint64_t kBudget = 3072;

// A SigLIP-style MLP, [batch, tokens, width] through a hidden layer four
// times as wide, inputs formatted by the planner; by default [1, 64, 64].
baseline_smoke::Workload mlp(std::uint32_t batch = 1, std::uint32_t tokens = 64, std::uint32_t width = 64) {
  baseline_smoke::Workload w{.graph = {}, .config = mid::PipelineConfig(kTiles)};
  const auto left = *w.graph.host_input("left", graph::TensorShape{batch, tokens, width});
  const auto up = *w.graph.parameter("up", graph::TensorShape{1, width, 4 * width});
  const auto down = *w.graph.parameter("down", graph::TensorShape{1, 4 * width, width});
  (void)w.graph.set_outputs({*w.graph.gemm(*w.graph.gelu(*w.graph.gemm(left, up)), down)});
  const mid::layout::Precision f16{mid::layout::Precision::F16{}};
  w.config = std::move(w.config)
                 .with_automatic_input(left, f16)
                 .with_automatic_input(up, f16)
                 .with_automatic_input(down, f16);
  return w;
}

package::PackageConfig config(std::uint64_t budget, std::uint64_t steps = 0) {
  package::PackageConfig c = package_build_test::package_config(mlp(), steps);
  c.pipeline.exchange_table_budget_bytes = budget;
  return c;
}

// The back end run on one lowered program by hand, as the build's first validation runs it.
std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError> validated(
    PlanSelection selection, const package::PackageConfig& c) {
  const baseline_smoke::Workload w = mlp();
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(kTiles);
  auto lowered = mid::baseline::lower(w.graph, c.pipeline, model, mid::baseline::Recipe{}, selection);
  ZUR_ASSERT(lowered.has_value(), "the MLP plans");
  auto runtime = c.toolchain.compile(c.runtime_source, "static_runtime", {});
  ZUR_ASSERT(runtime.has_value(), "the stand-in runtime compiles");
  const package::local::ValidatorContext context{.runtime_object = runtime->object, .package = c, .pipeline = c.pipeline};
  exchange::reuse::ExchangeScheduleCache recipes;
  return package::local::validate(*lowered, c.pipeline, std::nullopt,
                                  std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context);
}

struct Build {
  std::expected<package::CompiledPackage, PackageBuildError> package;
  std::vector<JsonValue> events;
};

Build build(const package::PackageConfig& c) {
  Build b{std::unexpected(PackageBuildError::invalid("not built")), {}};
  b.events = events_of([&] { b.package = package::build_package(mlp().graph, c); });
  return b;
}

std::vector<std::string> phases(const Build& b) {
  std::vector<std::string> names;
  for (const auto& event : with_message(b.events, "package build phase finished")) {
    names.push_back(event["fields"]["phase"].as_string());
  }
  return names;
}

bool has_phase(const Build& b, const std::string& phase) {
  const std::vector<std::string> names = phases(b);
  return std::ranges::find(names, "\"" + phase + "\"") != names.end();
}

TEST(ExchangeLeanIncumbent, IsBuiltWhenTheStandardProgramOverrunsTheExchangeBudget) {
  const package::PackageConfig tight = config(kBudget);
  const auto standard = validated(PlanSelection::Standard, tight);
  ASSERT_FALSE(standard.has_value());
  ASSERT_TRUE(std::holds_alternative<PackageBuildError::ExchangeBudgetExceeded>(standard.error().value))
      << standard.error().message();
  const auto lean = validated(PlanSelection::ExchangeLean, tight);
  ASSERT_TRUE(lean.has_value() && lean->has_value()) << lean.error().message();

  const Build b = build(tight);
  ASSERT_TRUE(b.package.has_value()) << b.package.error().message();
  // The standard program's failure is logged, and the package is the lean program's.
  const auto planned = with_message(b.events, "planned exchange-lean incumbent");
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0]["fields"]["error"], "\"" + standard.error().message() + "\"");
  EXPECT_TRUE(has_phase(b, "lower_exchange_lean_incumbent"));
  EXPECT_EQ(b.package->application, (*lean)->application.application);
}

TEST(ExchangeLeanIncumbent, IsNotPlannedForAProgramThatFits) {
  const package::PackageConfig roomy = config(mid::PipelineConfig(kTiles).exchange_table_budget_bytes);
  const auto standard = validated(PlanSelection::Standard, roomy);
  ASSERT_TRUE(standard.has_value() && standard->has_value()) << standard.error().message();
  const auto lean = validated(PlanSelection::ExchangeLean, roomy);
  ASSERT_TRUE(lean.has_value() && lean->has_value()) << lean.error().message();
  ASSERT_NE((*standard)->application.application, (*lean)->application.application);

  const Build b = build(roomy);
  ASSERT_TRUE(b.package.has_value()) << b.package.error().message();
  EXPECT_TRUE(with_message(b.events, "planned exchange-lean incumbent").empty());
  EXPECT_FALSE(has_phase(b, "lower_exchange_lean_incumbent"));
  EXPECT_EQ(b.package->application, (*standard)->application.application);
}

// A lean program over the budget too: the build fails with the standard
// program's overrun, the figure to size the budget by, caused by the lean one.
TEST(ExchangeLeanIncumbent, FailsWithTheStandardOverrunCausedByTheLeanOneWhenItDoesNotFitEither) {
  const package::PackageConfig tiny = config(1024);
  const auto standard = validated(PlanSelection::Standard, tiny);
  ASSERT_FALSE(standard.has_value());
  const auto lean = validated(PlanSelection::ExchangeLean, tiny);
  ASSERT_FALSE(lean.has_value());
  ASSERT_NE(standard.error(), lean.error());
  const Build b = build(tiny);
  ASSERT_FALSE(b.package.has_value());
  EXPECT_EQ(b.package.error(), PackageBuildError(standard.error()).with_fallback(lean.error()));
  EXPECT_EQ(zur_common::render_error_report(zur_common::chain_of(b.package.error())),
            "Error: " + standard.error().message() + "\n\nCaused by:\n    " + lean.error().message());
  EXPECT_EQ(with_message(b.events, "planned exchange-lean incumbent").size(), 1u);
}

// Two batch matrices that one shard of the GELU result holds together: the
// lean program hands that result to the second GEMM in the layout the GELU
// wrote, and expansion refuses to copy stacked matrices between two panel
// layouts. Either selection's program expands (the fragment limit, a
// screen of its own, is lifted).
TEST(ExchangeLeanIncumbent, IsMadeOfPlansExpansionAccepts) {
  const baseline_smoke::Workload w = mlp(2, 32, 128);
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(kTiles);
  mid::PipelineConfig unlimited = w.config;
  unlimited.exchange_transfer_limit_per_tile = std::numeric_limits<std::uint64_t>::max();
  for (const PlanSelection selection : {PlanSelection::Standard, PlanSelection::ExchangeLean}) {
    const char* name = selection == PlanSelection::Standard ? "standard" : "exchange-lean";
    const auto lowered = mid::baseline::lower(w.graph, w.config, model, mid::baseline::Recipe{}, selection);
    ASSERT_TRUE(lowered.has_value()) << name << ": " << lowered.error().message();
    const auto expanded =
        package::expand_and_measure(lowered->program, unlimited, std::make_shared<low::expand::cache::ExpansionCache>());
    EXPECT_TRUE(expanded.has_value()) << name << ": " << expanded.error().message();
  }
}

// The search goes on from the lean program, and its saved state holds a
// recipe that plans that program again without a second failure.
TEST(ExchangeLeanIncumbent, IsSearchedFromAndResumedFromItsSavedState) {
  ScratchDir dir;
  package::PackageConfig searched = config(kBudget, 2);
  searched.pipeline.save_search_state = dir.path() / "state.json";
  const Build first = build(searched);
  ASSERT_TRUE(first.package.has_value()) << first.package.error().message();
  EXPECT_EQ(with_message(first.events, "planned exchange-lean incumbent").size(), 1u);

  package::PackageConfig resumed = config(kBudget, 0);
  resumed.pipeline.load_search_state = dir.path() / "state.json";
  const Build second = build(resumed);
  ASSERT_TRUE(second.package.has_value()) << second.package.error().message();
  EXPECT_TRUE(with_message(second.events, "planned exchange-lean incumbent").empty());
  EXPECT_EQ(second.package->application, first.package->application);
}

// Which failures of the planner's own program send the search to the lean
// one: those of a program that does not fit a tile, and no others.
TEST(ExchangeLeanIncumbent, IsPlannedAfterFailuresOfAProgramThatDoesNotFitATileOnly) {
  const baseline_smoke::Workload w = mlp();
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(kTiles);
  const auto lean = mid::baseline::lower(w.graph, w.config, model, mid::baseline::Recipe{}, PlanSelection::ExchangeLean);
  ASSERT_TRUE(lean.has_value());
  const place::PlacementError out_of_memory{place::PlacementError::OutOfMemory{.bytes = 600000}};
  const struct {
    const char* name;
    PackageBuildError failure;
    bool retried;
  } cases[] = {
      {"exchange tables over budget", PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{3660, 3072}), true},
      {"storage out of memory", PackageBuildError(PackageBuildError::Placement{out_of_memory}), true},
      {"other placement failure", PackageBuildError(PackageBuildError::Placement{{place::PlacementError::Overflow{}}}),
       false},
      {"other failure", PackageBuildError::invalid("kernel refused"), false},
  };
  for (const auto& c : cases) {
    std::vector<mid::baseline::Recipe> validated;
    const package::local::SearchBackEnd back_end{
        .validate = [&](const mid::baseline::Baseline& baseline, const mid::PipelineConfig&, const auto&, const auto&,
                        auto&, std::optional<std::uint64_t>, package::local::ExpansionHandOver*, std::stop_token)
            -> std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError> {
          validated.push_back(baseline.recipe);
          if (validated.size() == 1) return std::unexpected(c.failure);
          package::local::ValidatedCandidate built;
          return std::optional(std::move(built));
        },
        .propose_mapping = [](const auto&, const auto&) -> std::expected<std::optional<std::vector<std::uint16_t>>, PackageBuildError> {
          return std::nullopt;
        }};
    mid::PipelineConfig unsearched = w.config;
    unsearched.optimization_steps = 0;
    const auto searched = package::local::optimize(w.graph, unsearched, std::nullopt, back_end);
    EXPECT_EQ(searched.has_value(), c.retried) << c.name;
    if (c.retried) {
      ASSERT_EQ(validated.size(), 2u) << c.name;
      EXPECT_EQ(validated[1], lean->recipe) << c.name;
    } else {
      EXPECT_EQ(validated.size(), 1u) << c.name;
      if (!searched) {
        EXPECT_EQ(searched.error(), c.failure) << c.name;
      }
    }
  }
}

// Whatever ends the lean attempt, the build fails with the standard
// program's error, the lean attempt's outcome as its cause, unless the lean
// attempt failed the same way, which the report then says once.
TEST(ExchangeLeanIncumbent, FailsWithTheStandardErrorCausedByWhateverEndedTheLeanAttempt) {
  const baseline_smoke::Workload w = mlp();
  const PackageBuildError standard(PackageBuildError::ExchangeBudgetExceeded{3660, 3072});
  const low::expand::ExpansionError refused{low::expand::ExpansionError::InvalidOperatorPlan{}};
  const PackageBuildError outcomes[] = {
      PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{9136, 3072}),
      PackageBuildError(refused),
      PackageBuildError::invalid("kernel refused"),
      standard,
  };
  for (const PackageBuildError& outcome : outcomes) {
    std::size_t validations = 0;
    const package::local::SearchBackEnd back_end{
        .validate = [&](const mid::baseline::Baseline&, const mid::PipelineConfig&, const auto&, const auto&, auto&,
                        std::optional<std::uint64_t>, package::local::ExpansionHandOver*, std::stop_token)
            -> std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError> {
          return std::unexpected(++validations == 1 ? standard : outcome);
        },
        .propose_mapping = [](const auto&, const auto&) -> std::expected<std::optional<std::vector<std::uint16_t>>, PackageBuildError> {
          return std::nullopt;
        }};
    mid::PipelineConfig unsearched = w.config;
    unsearched.optimization_steps = 0;
    const auto searched = package::local::optimize(w.graph, unsearched, std::nullopt, back_end);
    ASSERT_FALSE(searched.has_value()) << outcome.message();
    EXPECT_EQ(validations, 2u) << outcome.message();
    EXPECT_EQ(searched.error(), PackageBuildError(standard).with_fallback(outcome)) << outcome.message();
    const zur_common::Error chain = zur_common::chain_of(searched.error());
    EXPECT_EQ(chain.message, standard.message());
    if (outcome == standard) {
      EXPECT_EQ(chain.source, nullptr) << "the same failure reported twice";
      continue;
    }
    ASSERT_NE(chain.source, nullptr) << outcome.message();
    EXPECT_EQ(chain.source->message, outcome.message());
  }
}

}  // namespace

}  // namespace package_exchange_lean_test
