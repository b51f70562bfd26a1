// The final pass of package assembly on small candidates linked with the
// stand-in runtime: one image per physical tile built for its logical tile,
// the "completion" binding and "run" entry point, the run invocation count,
// the kept schedule recipes, the cost event, and every check of a final
// size against the room the sizing pass reserved (reached by enlarging the
// final sizes through the assembly's adjustments).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zur-codegen/package/assembly/final_size_adjustments.hpp"
#include "zur-codegen/package/build_package_from_objects.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-codegen/package/runtime_retained_symbols.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"
#include "zur-codegen/tests/package_assembly_fixture.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/json_value.hpp"

namespace {

using assembly_fixture::Candidate;
using zur_codegen::package::BuiltApplication;
using zur_codegen::package::PackageBuildError;
using zur_codegen::package::assembly::FinalSizeAdjustments;
using Result = std::expected<std::pair<std::uint64_t, BuiltApplication>, PackageBuildError>;

const std::vector<std::string> kAllPhases = {"link_runtime",      "size_tile_code", "place_storage",
                                             "lower_exchanges",   "optimize_exchange_placement",
                                             "prepare_tile_code", "emit_tile_code", "build_tile_images",
                                             "assemble_application"};

struct Assembled {
  Result result;
  std::vector<zur_common::testing::JsonValue> events;
};

// The configuration of the candidate's build, as the planner's tests make it.
zur_codegen::mid::PipelineConfig config_of(const Candidate& c) {
  return zur_codegen::mid::PipelineConfig(c.plan.low.graph->tile_count);
}

Assembled assemble(Candidate c, std::optional<zur_codegen::mid::PipelineConfig> given = std::nullopt,
                   std::uint32_t invocations = 1, const FinalSizeAdjustments& adjustments = {}) {
  const zur_codegen::mid::PipelineConfig config = given.value_or(config_of(c));
  Assembled out{std::unexpected(PackageBuildError::invalid("not run")), {}};
  out.events = assembly_fixture::json_events("info,zur_codegen::package::assembly=debug", [&] {
    out.result = zur_codegen::package::assembly::build_package_adjusted(c.plan, config, c.objects, c.kernel_plan,
                                                                       invocations, adjustments);
  });
  return out;
}

using assembly_fixture::hosted;
using assembly_fixture::quiet;
// The hosted candidate assembled with three runs per "run" call, shared.
const Assembled& hosted_three_runs() {
  static const Assembled a = assemble(hosted(), std::nullopt, 3);
  return a;
}

std::uint64_t field_number(const zur_common::testing::JsonValue& event, const char* name) {
  return std::stoull(event["fields"][name].as_string());
}

TEST(AssemblyFinalPass, BuildsEveryPhysicalTileForItsLogicalTile) {
  const Assembled& run = hosted_three_runs();
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  const auto& [final_cycles, built] = *run.result;
  const zur_package::Application& app = built.application;
  EXPECT_EQ(assembly_fixture::finished_phases(run.events), kAllPhases);
  for (const auto& finished : assembly_fixture::events_named(run.events, "package build phase finished")) {
    EXPECT_EQ(finished["fields"]["success"], "true");
  }

  ASSERT_EQ(app.tiles.size(), 1472u);
  for (std::uint32_t p = 0; p < app.tiles.size(); ++p) ASSERT_EQ(app.tiles[p].physical_tile, p);

  // The "completion" word closes the outputs; one "run" entry point; every
  // "run" call runs three times.
  ASSERT_EQ(app.outputs.size(), 2u);
  EXPECT_EQ(app.outputs[0].name, "output.0");
  EXPECT_EQ(app.outputs.back(),
            (zur_package::Binding{"completion", "u32", {1}, {zur_package::RegionSlice{0, 0x58000, 0, 4}}}));
  EXPECT_EQ(app.inputs.size(), 1u);
  EXPECT_EQ(app.weights.size(), 1u);
  EXPECT_EQ(app.entry_points, (std::vector<zur_package::EntryPoint>{{"run", 0, 0}}));
  bool has_run = false;
  for (const zur_package::HostCall& call : app.host_exchange.calls) {
    if (call.name != "run") continue;
    has_run = true;
    EXPECT_EQ(call.invocations, 3u);
  }
  EXPECT_TRUE(has_run);
  EXPECT_TRUE(app.device_config_writes.empty());
  EXPECT_TRUE(app.profile_tiles.empty());
  EXPECT_TRUE(app.validate().has_value());

  // The cost event carries the returned estimate.
  const auto costed = assembly_fixture::events_named(run.events, "costed final placed program");
  ASSERT_EQ(costed.size(), 1u);
  EXPECT_EQ(field_number(costed[0], "final_cycles"), final_cycles);

  // The exchange table check reports the allocation's planned bytes and
  // capacity, and the table base is the allocation's start.
  const zur_codegen::memory::MemoryAllocation* tables = nullptr;
  for (const auto& a : built.memory_map.allocations()) {
    if (a.name == "exchange row tables") tables = &a;
  }
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(built.exchange_table_base, tables->range.first);
  const auto checked = assembly_fixture::events_named(run.events, "checked final exchange table capacity");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["level"], "DEBUG");
  EXPECT_EQ(field_number(checked[0], "planned_bytes"), tables->range.second - tables->range.first);
  EXPECT_EQ(field_number(checked[0], "capacity_bytes"), tables->reserved.second - 64 - tables->range.first);
  EXPECT_LE(field_number(checked[0], "final_bytes"), field_number(checked[0], "capacity_bytes"));
  ASSERT_EQ(built.exchange_phases.size(), 1u);
  EXPECT_EQ(built.exchange_schedule.phases.size(), 1u);

  // Image p carries the runtime linked for logical tile logical_of(p): its
  // linked segments are those of a link with that tile's symbols.
  const Candidate& c = hosted();
  const auto retained = zur_codegen::package::retained_runtime_routines(c.plan.low, false);
  // The generated code is the piece before the runtime state.
  const auto& first_segments = app.tiles[0].segments;
  ASSERT_GE(first_segments.size(), 3u);
  ASSERT_EQ(first_segments.back().address, 0x58000u);
  const std::uint32_t code_address = first_segments[first_segments.size() - 2].address;
  struct Sample {
    std::uint32_t physical;
    std::uint32_t logical;
  };
  // The Z600 order puts logical tiles 0, 1, 2 on physical 0, 2, 64; the
  // program has two tiles, so physical 64 runs the skeleton.
  for (const Sample s : {Sample{0, 0}, Sample{2, 1}, Sample{64, 2}}) {
    auto symbols = zur_codegen::package::runtime_symbols(s.logical, code_address, 0x50180);
    ASSERT_TRUE(symbols);
    auto linked = zur_codegen::package::link_runtime(c.objects, *symbols, c.kernel_plan.compilations, retained);
    ASSERT_TRUE(linked) << linked.error().message();
    const zur_package::TileImage& image = app.tiles[s.physical];
    ASSERT_GT(image.segments.size(), linked->segments.size());
    for (std::size_t i = 0; i < linked->segments.size(); ++i) {
      const auto& segment = linked->segments[i];
      const std::vector<std::uint8_t> bytes(linked->bytes.begin() + segment.offset,
                                            linked->bytes.begin() + segment.offset + segment.size);
      EXPECT_EQ(image.segments[1 + i].address, segment.address) << s.physical;
      EXPECT_EQ(image.segments[1 + i].data, bytes) << "physical tile " << s.physical << " segment " << i;
    }
  }
}

// The plan keeps the final schedules; its provisional phases, superseded by
// the package's final ones, are not kept beside them.
TEST(AssemblyFinalPass, KeepsTheFinalSchedulesInThePlansRecipesAndConsumesItsProvisionalPhases) {
  Candidate c = hosted();
  c.plan.schedule_recipes = zur_codegen::exchange::reuse::ExchangeScheduleCache(c.plan.schedule_recipes.stream_words());
  ASSERT_EQ(c.plan.schedule_recipes.recipe(zur_codegen::low::graph::ExchangePhaseId{0}), nullptr);
  ASSERT_FALSE(c.plan.exchange_phases.empty());
  auto result = zur_codegen::package::build_package_from_objects(c.plan, config_of(c), c.objects, c.kernel_plan, 1);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(c.plan.schedule_recipes.recipe(zur_codegen::low::graph::ExchangePhaseId{0}), nullptr);
  EXPECT_TRUE(c.plan.exchange_phases.empty());
  EXPECT_EQ(result->second.exchange_phases.size(), hosted().plan.exchange_phases.size());
}

// An assembly asked to stop, as a candidate whose step was decided is, ends
// in its exchange lowering with the lowering's stop instead of building a
// package; the same candidate not asked builds one.
TEST(AssemblyFinalPass, AnAssemblyAskedToStopEndsInItsExchangeLowering) {
  for (const bool requested : {false, true}) {
    SCOPED_TRACE(requested ? "asked to stop" : "not asked");
    Candidate c = hosted();
    std::stop_source stop;
    if (requested) stop.request_stop();
    const auto events = assembly_fixture::json_events("info", [&] {
      auto result = zur_codegen::package::build_package_from_objects(c.plan, config_of(c), c.objects, c.kernel_plan,
                                                                     1, std::nullopt, stop.get_token());
      if (requested) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(),
                  PackageBuildError(zur_codegen::exchange::ExchangeLoweringError::stopped()).message());
      } else {
        ASSERT_TRUE(result.has_value()) << result.error().message();
      }
    });
    const std::vector<std::string> phases = assembly_fixture::finished_phases(events);
    ASSERT_FALSE(phases.empty());
    if (requested) {
      EXPECT_EQ(phases.back(), "assemble_package");
      EXPECT_THAT(phases, ::testing::Not(::testing::Contains("optimize_exchange_placement")));
      // The lowering itself gave up, not the pass after it.
      bool lowering_failed = false;
      for (const auto& event : assembly_fixture::events_named(events, "package build phase finished")) {
        if (event["fields"]["phase"].as_string() == "\"lower_exchanges\"") {
          lowering_failed = event["fields"]["success"].as_string() == "false";
        }
      }
      EXPECT_TRUE(lowering_failed);
    } else {
      EXPECT_THAT(phases, ::testing::IsSupersetOf(kAllPhases));
    }
  }
}

// The final sizes checked against the sizing pass's rooms, each pushed just
// past its room by the assembly's adjustments.
TEST(AssemblyFinalPass, RefusesFinalSizesBeyondTheirRooms) {
  const Assembled& baseline = hosted_three_runs();
  ASSERT_TRUE(baseline.result.has_value());
  const auto allocated = assembly_fixture::events_named(baseline.events, "allocated package support memory");
  const auto checked = assembly_fixture::events_named(baseline.events, "checked final exchange table capacity");
  ASSERT_EQ(allocated.size(), 1u);
  ASSERT_EQ(checked.size(), 1u);
  const std::uint64_t host_bytes = field_number(allocated[0], "host_code_bytes");
  const std::uint64_t code_bytes = field_number(allocated[0], "generated_code_bytes");
  const auto final_bytes = static_cast<std::uint32_t>(field_number(checked[0], "final_bytes"));
  const auto planned = static_cast<std::uint32_t>(field_number(checked[0], "planned_bytes"));
  const auto capacity = static_cast<std::uint32_t>(field_number(checked[0], "capacity_bytes"));
  const std::uint32_t to_capacity = capacity - final_bytes;

  const std::uint64_t budget = config_of(hosted()).exchange_table_budget_bytes;
  struct Case {
    const char* name;
    FinalSizeAdjustments adjustments;
    std::uint64_t budget;
    std::string error;  // a regular expression; empty: the build succeeds
    std::string last_phase;
  };
  const std::vector<Case> cases = {
      {"host programs one byte over",
       {.host_code_bytes = 1},
       budget,
       "invalid package build: host program grew after tensor placement: reserved " + std::to_string(host_bytes) +
           ", requires " + std::to_string(host_bytes + 1) + " bytes",
       "optimize_exchange_placement"},
      {"exchange rows at the capacity", {.exchange_table_bytes = to_capacity}, budget, "", "assemble_application"},
      {"exchange rows one byte over the capacity",
       {.exchange_table_bytes = to_capacity + 1},
       budget,
       "invalid package build: final exchange rows require " + std::to_string(capacity + 1) + " bytes; planned " +
           std::to_string(planned) + ", reserved capacity " + std::to_string(capacity),
       "optimize_exchange_placement"},
      // Over the budget as well: the budget is reported.
      {"exchange rows over the budget and the capacity",
       {.exchange_table_bytes = to_capacity + 1},
       planned,
       "exchange tables exceed per-tile budget: " + std::to_string(capacity + 1) + " bytes, limit " +
           std::to_string(planned) + " bytes",
       "optimize_exchange_placement"},
      {"generated code over its room",
       {.generated_code_bytes = static_cast<std::uint32_t>(code_bytes)},
       budget,
       "invalid package build: generated tile code requires [0-9]+ bytes; reserved " + std::to_string(code_bytes),
       "emit_tile_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zur_codegen::mid::PipelineConfig config = config_of(hosted());
    config.exchange_table_budget_bytes = c.budget;
    const Assembled run = assemble(hosted(), config, 3, c.adjustments);
    const std::vector<std::string> phases = assembly_fixture::finished_phases(run.events);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), c.last_phase);
    if (c.error.empty()) {
      EXPECT_TRUE(run.result.has_value()) << run.result.error().message();
      continue;
    }
    ASSERT_FALSE(run.result.has_value());
    EXPECT_THAT(run.result.error().message(), ::testing::MatchesRegex(c.error));
  }
  EXPECT_GT(final_bytes, 0u);
}

TEST(AssemblyFinalPass, WithoutExchangeTablesSkipsTheCapacityCheck) {
  const Assembled run = assemble(quiet(), std::nullopt, 1, {.exchange_table_bytes = 1u << 20});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  EXPECT_TRUE(assembly_fixture::events_named(run.events, "checked final exchange table capacity").empty());
  EXPECT_EQ(run.result->second.exchange_table_base, 0x586E0u);
  EXPECT_EQ(run.result->second.application.tiles.size(), 1472u);
  EXPECT_EQ(run.result->second.application.outputs.size(), 1u);
}

}  // namespace
