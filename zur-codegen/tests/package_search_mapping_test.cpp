// The plan search's tile-mapping step inside a real build: with search steps
// the build asks the exchange-load model for a better logical tile mapping of
// the incumbent once, before any improvement step, and validates the
// incumbent again only when the model proposes one.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_build_test_support.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-common/testing/json_value.hpp"

namespace {

using namespace zur_codegen;
using package_search_test::events_of;
using package_search_test::with_message;

// The position of the first event with `message`, or the event count.
std::size_t first_index(const std::vector<zur_common::testing::JsonValue>& events, const std::string& message) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["fields"]["message"] == message) return i;
  }
  return events.size();
}

TEST(PlanSearchTileMapping, ASearchWithStepsModelsTheMappingOnceBeforeImproving) {
  const baseline_smoke::Workload w = baseline_smoke::mlp_smoke(64);
  zur_common::testing::ScratchDir dir;
  package::PackageConfig config = package_build_test::package_config(w, 1);
  config.pipeline.save_search_state = dir.path() / "state.json";
  std::optional<std::expected<package::CompiledPackage, package::PackageBuildError>> built;
  const auto events = events_of([&] { built = package::build_package(w.graph, config); });
  ASSERT_TRUE(built->has_value()) << built->error().message();

  // The model screened its blocked transposes: at least block 64 with widths
  // 2, 4, 8, 16 and 32, each announced.
  const auto screened = with_message(events, "screened tile mappings by exchange resource load");
  ASSERT_EQ(screened.size(), 1u);
  const auto modelled = with_message(events, "modelled tile mapping");
  EXPECT_GE(modelled.size(), 5u);
  EXPECT_EQ(screened[0]["fields"]["candidates"], std::to_string(modelled.size()));
  const auto widths_of_64 = std::count_if(modelled.begin(), modelled.end(),
                                          [](const zur_common::testing::JsonValue& e) {
                                            return e["fields"]["block"] == "64";
                                          });
  EXPECT_EQ(widths_of_64, 5);

  // A mapping is proposed exactly when the best candidate saves modelled
  // cycles, and then the incumbent is validated with it and one outcome logged.
  const bool proposed = std::stoull(screened[0]["fields"]["candidate_cycles"].as_string()) <
                        std::stoull(screened[0]["fields"]["baseline_cycles"].as_string());
  const std::size_t outcomes = with_message(events, "accepted tile mapping improvement").size() +
                               with_message(events, "retained incumbent tile mapping").size() +
                               with_message(events, "retained feasible tile mapping").size();
  EXPECT_EQ(outcomes, proposed ? 1u : 0u);
  EXPECT_TRUE(with_message(events, "retained incumbent after mapping estimate failed").empty());

  // The mapping is modelled as soon as the incumbent is placed, before its
  // exchanges are lowered; the attempt's outcome is taken once the incumbent
  // is validated, and before any improvement step.
  const std::size_t at = first_index(events, "screened tile mappings by exchange resource load");
  std::size_t placed = events.size();
  for (std::size_t i = 0; i < events.size() && placed == events.size(); ++i) {
    if (events[i]["fields"]["message"] == "package build phase finished" &&
        events[i]["fields"]["phase"] == "\"place_candidate\"") {
      placed = i;
    }
  }
  EXPECT_LT(placed, at);
  EXPECT_LT(at, first_index(events, "validated search incumbent"));
  if (proposed) {
    const std::size_t outcome = std::min({first_index(events, "accepted tile mapping improvement"),
                                          first_index(events, "retained incumbent tile mapping"),
                                          first_index(events, "retained feasible tile mapping")});
    EXPECT_LT(first_index(events, "validated search incumbent"), outcome);
    EXPECT_LT(outcome, first_index(events, "evaluating ordered local candidates concurrently"));
  }
  EXPECT_LT(at, first_index(events, "evaluating ordered local candidates concurrently"));

  const auto state = zur_common::testing::JsonValue::parse(package_build_test::file_bytes(dir.path() / "state.json"));
  EXPECT_EQ(state["mapping_checked"], true);
  if (!with_message(events, "accepted tile mapping improvement").empty()) {
    std::vector<std::uint16_t> mapping;
    for (const auto& tile : state["mapping"].elements()) mapping.push_back(static_cast<std::uint16_t>(tile.as_u64()));
    std::ranges::sort(mapping);
    std::vector<std::uint16_t> identity(64);
    std::iota(identity.begin(), identity.end(), std::uint16_t{0});
    EXPECT_EQ(mapping, identity);
  } else {
    EXPECT_TRUE(!state.contains("mapping") || state["mapping"].is_null());
  }
}

}  // namespace
