/*
 * Exercises the local candidate validation on one small workload, checking its result, its logged
 * phases and the exchange schedules it leaves with the caller. A shared fixture supplies the
 * planned baseline, package configuration and compiled runtime; each test wraps these in a
 * `ValidatorContext` and passes a schedule cache of its own, so what that cache holds afterwards
 * comes from that test's runs. Tests that care about order run the validation inside an event
 * capture and compare the finished phases in sequence. Expected values mostly come from a second
 * route, such as a direct compilation or a full run without a cycles bound, rather than from fixed
 * numbers.
 */
#include "zur-codegen/package/local/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "exchange_smoke_programs.hpp"
#include "package_build_test_support.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/local/cycles_lower_bound.hpp"
#include "zur-codegen/package/local/kernel_objects.hpp"
#include "zur-codegen/package/local/kernel_plan.hpp"
#include "zur-codegen/package/placement/model_mapping.hpp"

namespace package_validate_test {

namespace {

namespace fs = std::filesystem;
using namespace zur_codegen;
using package::PackageBuildError;
using package::local::ValidatorContext;

// mlp-smoke at 64 tiles, its package configuration and its compiled runtime, built once.
struct Fixture {
  // Must stay declared ahead of `config`: default member initializers run in declaration order,
  // and `config` is computed from this workload.
  baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(64);
  package::PackageConfig config = package_build_test::package_config(workload, 0);
  // Starts out empty and is filled in by `fixture()`, because compiling needs the toolchain held
  // in `config`.
  zur_elf::KernelArtifact runtime;
  mid::baseline::Baseline baseline;
};

// Builds the fixture on the first call through a static initializer and returns the same object
// afterwards. The object is not deleted, so references to it hold until the process ends. Tests
// get it as const and copy a configuration before changing it.
const Fixture& fixture() {
  static const Fixture* built = [] {
    auto* f = new Fixture;
    auto runtime = f->config.toolchain.compile(f->config.runtime_source, "static_runtime", {});
    // The GoogleTest `ASSERT_*` macros return void on failure, so they cannot be used in this
    // lambda, which returns a pointer.
    ZUR_ASSERT(runtime.has_value(), "the stand-in runtime compiles");
    f->runtime = *runtime;
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(64);
    auto baseline = mid::baseline::lower(f->workload.graph, f->workload.config, model, mid::baseline::Recipe{});
    ZUR_ASSERT(baseline.has_value(), "mlp-smoke plans");
    f->baseline = std::move(*baseline);
    return f;
  }();
  return *built;
}

// Checks the object list in two steps: an empty plan must give just the runtime's bytes, then a
// real plan of n compilations must give n + 1 entries. Entry 0 is the runtime and entry i + 1
// belongs to compilation i, so three compilations fill entries 1 to 3.
TEST(CandidateValidation, ObjectsAreTheRuntimeThenOneKernelObjectPerCompilationInPlanOrder) {
  const Fixture& f = fixture();
  const ValidatorContext context{.runtime_object = f.runtime.object, .package = f.config, .pipeline = f.config.pipeline};
  const auto runtime_bytes = package::local::read_object_file(f.runtime.object).value();

  auto only_runtime = package::local::kernel_objects(kernel::build::KernelBuildPlan{}, context);
  ASSERT_TRUE(only_runtime.has_value()) << only_runtime.error().message();
  EXPECT_EQ(*only_runtime, std::vector<std::vector<std::uint8_t>>{runtime_bytes});

  const low::LowProgram& program = exchange_smoke::placed(exchange_smoke::Workload::Mlp, 64).program;
  kernel::specialization::KernelInventory inventory;
  // Every tile's work goes into the one inventory before the plan is derived from it, so the plan
  // covers the kernels of the whole program.
  for (const low::TileWorkList& tile : program.tiles) ASSERT_TRUE(inventory.collect(program, tile).has_value());
  const kernel::build::KernelBuildPlan plan = kernel::build::KernelBuildPlan::from_inventory(inventory).value();
  // With fewer than two compilations the loop below could not tell plan order from any other
  // order.
  ASSERT_GE(plan.compilations.size(), 2u);
  auto objects = package::local::kernel_objects(plan, context);
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  ASSERT_EQ(objects->size(), plan.compilations.size() + 1);
  EXPECT_EQ((*objects)[0], runtime_bytes);
  for (std::size_t i = 0; i < plan.compilations.size(); ++i) {
    const auto& compilation = plan.compilations[i];
    // Compiles the same source, name and defines directly and compares the bytes. This relies on
    // the toolchain giving identical output for identical input, so anything that varies between
    // two compilations would break the comparison.
    const auto artifact =
        f.config.toolchain.compile(f.config.runtime_directory / compilation.source, compilation.name, compilation.defines);
    ASSERT_TRUE(artifact.has_value());
    EXPECT_EQ((*objects)[i + 1], package::local::read_object_file(artifact->object).value()) << compilation.name;
  }

  // A runtime object that cannot be read.
  const ValidatorContext missing{.runtime_object = "/nonexistent/runtime.o", .package = f.config,
                                 .pipeline = f.config.pipeline};
  // The plan is the one that has just built, so the unreadable runtime path is the one thing that
  // differs, and the `Io` error must come from reading it.
  auto unread = package::local::kernel_objects(plan, missing);
  ASSERT_FALSE(unread.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Io>(unread.error().value));
}

TEST(CandidateValidation, BuildsThePackageAndLeavesItsSchedulesWithTheCaller) {
  const Fixture& f = fixture();
  const ValidatorContext context{.runtime_object = f.runtime.object, .package = f.config, .pipeline = f.config.pipeline};
  exchange::reuse::ExchangeScheduleCache recipes;
  auto validated = package::local::validate(f.baseline, f.workload.config, std::nullopt,
                                            std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context);
  // The result has two layers: the outer `expected` holds an error when validation fails, while
  // the inner `optional` is empty when a candidate is stopped for not beating a cycles figure. No
  // figure is passed here, so both layers must hold a value.
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  ASSERT_TRUE(validated->has_value());
  EXPECT_GT((*validated)->cycles, 0u);
  EXPECT_TRUE((*validated)->application.application.validate().has_value());
  EXPECT_EQ(recipes.recipes(), (*validated)->plan.schedule_recipes.recipes());
  // Without this the equality above would also hold for two empty caches.
  EXPECT_FALSE(recipes.recipes().empty());
}

// A one-byte table budget makes the validation fail late, after the exchanges have been lowered.
// The caller's cache must still hold one recipe for each exchange phase of the program, so a later
// attempt can start from them.
TEST(CandidateValidation, AFailedAssemblyStillHandsBackThisAttemptsSchedules) {
  const Fixture& f = fixture();
  mid::PipelineConfig tight = f.config.pipeline;
  // The budget is tightened in the context's pipeline alone; the configuration passed as an
  // argument stays as it was. The refusal therefore comes from the context's copy.
  tight.exchange_table_budget_bytes = 1;
  const ValidatorContext context{.runtime_object = f.runtime.object, .package = f.config, .pipeline = tight};
  exchange::reuse::ExchangeScheduleCache recipes;
  auto failed = package::local::validate(f.baseline, f.workload.config, std::nullopt,
                                         std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::ExchangeBudgetExceeded>(failed.error().value))
      << failed.error().message();
  // The expected count comes from a separately placed program of the same workload and tile count.
  // The check that it is above zero keeps the comparison from passing on an empty cache.
  const std::size_t phases = exchange_smoke::placed(exchange_smoke::Workload::Mlp, 64).program.graph->exchange_phases.size();
  ASSERT_GT(phases, 0u);
  EXPECT_EQ(recipes.recipes().size(), phases);
}

// To beat a figure a candidate must come in strictly below it. Take a lower bound of 100 and final
// cycles of 120: a figure of 100 stops it at the bound, 101 and 120 let it through to its final
// cycles and stop it there, and 121 gets it built.
TEST(CandidateValidation, ACandidateThatCannotBeatTheCyclesStopsAtItsBoundOrAtItsFinalCycles) {
  const Fixture& f = fixture();
  const ValidatorContext context{.runtime_object = f.runtime.object, .package = f.config, .pipeline = f.config.pipeline};
  // Each run gets a fresh expansion cache, so no run can reuse what an earlier one expanded. The
  // schedule cache comes from the caller, which inspects it afterwards.
  const auto run = [&](std::optional<std::uint64_t> beat, exchange::reuse::ExchangeScheduleCache& recipes) {
    return package::local::validate(f.baseline, f.workload.config, std::nullopt,
                                    std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context, beat);
  };
  exchange::reuse::ExchangeScheduleCache full_recipes;
  const auto full = run(std::nullopt, full_recipes);
  ASSERT_TRUE(full.has_value() && full->has_value());
  // Computed from the finished plan of the unbounded run. The later runs must arrive at this same
  // number by themselves, which the logged `cycles_lower_bound` confirms.
  const std::uint64_t bound = package::local::cycles_lower_bound((*full)->plan.low);
  ASSERT_GT(bound, 0u);
  ASSERT_LE(bound, (*full)->cycles);

  // At the bound: stopped before placement, its recipes untouched.
  exchange::reuse::ExchangeScheduleCache recipes;
  // Declared outside the lambda because the capture returns the events; the validation's own
  // result has to be carried out through this variable.
  std::optional<std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError>> stopped;
  const auto events = package_search_test::events_of([&] { stopped = run(bound, recipes); });
  ASSERT_TRUE(stopped->has_value()) << stopped->error().message();
  EXPECT_FALSE(stopped->value().has_value());
  EXPECT_TRUE(recipes.recipes().empty());
  std::vector<std::string> phases;
  for (const auto& event : package_search_test::with_message(events, "package build phase finished")) {
    phases.push_back(event["fields"]["phase"].as_string());
  }
  // The field strings keep their JSON quotes, hence the escaped quotes in the expected names. The
  // list is compared whole, so an extra phase, such as a placement, would fail the test too.
  EXPECT_EQ(phases, (std::vector<std::string>{"\"expand_and_screen\"", "\"bound_candidate_cycles\""}));
  const auto logged = package_search_test::with_message(events, "stopped candidate at its cycles lower bound");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["fields"]["cycles_lower_bound"], std::to_string(bound));
  EXPECT_EQ(logged[0]["fields"]["cycles"], std::to_string(bound));

  // Above it the candidate is placed, lowered and costed as in full, but
  // built into a package only when its final cycles come in below.
  for (const std::uint64_t beat : {bound + 1, (*full)->cycles, (*full)->cycles + 1}) {
    exchange::reuse::ExchangeScheduleCache above_recipes;
    std::optional<std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError>> above;
    const auto above_events = package_search_test::events_of([&] { above = run(beat, above_recipes); });
    ASSERT_TRUE(above->has_value()) << above->error().message();
    // Holds for the stopped candidates as well: they went through exchange lowering, and the
    // schedules made there remain with the caller even though no package results.
    EXPECT_EQ(above_recipes.recipes().size(), full_recipes.recipes().size()) << beat;
    const auto final_stop = package_search_test::with_message(above_events, "stopped candidate at its final cycles");
    std::vector<std::string> above_phases;
    for (const auto& event : package_search_test::with_message(above_events, "package build phase finished")) {
      above_phases.push_back(event["fields"]["phase"].as_string());
    }
    // The image building phase marks that a package was really assembled, which separates a
    // candidate stopped at its final cycles from one that was built and then dropped.
    const bool built = std::ranges::find(above_phases, "\"build_tile_images\"") != above_phases.end();
    // Strictly greater, so a candidate that merely equals the figure counts as not beating it and
    // takes the other branch.
    if (beat > (*full)->cycles) {
      ASSERT_TRUE(above->value().has_value()) << beat;
      EXPECT_EQ(above->value()->cycles, (*full)->cycles);
      EXPECT_TRUE(built);
      EXPECT_TRUE(final_stop.empty());
    } else {
      EXPECT_FALSE(above->value().has_value()) << beat;
      EXPECT_FALSE(built) << beat;
      EXPECT_NE(std::ranges::find(above_phases, "\"optimize_exchange_placement\""), above_phases.end()) << beat;
      ASSERT_EQ(final_stop.size(), 1u) << beat;
      EXPECT_EQ(final_stop[0]["fields"]["final_cycles"], std::to_string((*full)->cycles));
      EXPECT_EQ(final_stop[0]["fields"]["cycles"], std::to_string(beat));
    }
  }
}

// The kernels are planned and compiled beside placement and exchange
// lowering, and are taken after it: a kernel compilation that fails is the
// validation's error, ahead of an assembly that would fail after it, and the
// phase events read as when the kernels were built after the lowering, the
// kernel planning included when a cycles bound planned them before placement.
TEST(CandidateValidation, AKernelBuildFailureComesAfterTheLoweringAndBeforeTheAssembly) {
  const Fixture& f = fixture();
  exchange::reuse::ExchangeScheduleCache full_recipes;
  const ValidatorContext good{.runtime_object = f.runtime.object, .package = f.config, .pipeline = f.config.pipeline};
  const auto full = package::local::validate(f.baseline, f.workload.config, std::nullopt,
                                             std::make_shared<low::expand::cache::ExpansionCache>(), full_recipes, good);
  ASSERT_TRUE(full.has_value() && full->has_value());
  const std::uint64_t bound = package::local::cycles_lower_bound((*full)->plan.low);

  // Kernel sources that cannot be read: the first compilation's error.
  package::PackageConfig broken = f.config;
  // Just the kernel source directory is broken. The runtime object in the context stays readable,
  // so the failure can come from nothing but compiling the kernels.
  broken.runtime_directory = "/nonexistent/device";
  const auto plan = package::local::collect_kernel_plan((*full)->plan.low);
  ASSERT_TRUE(plan.has_value() && !plan->compilations.empty());
  const auto& first = plan->compilations.front();
  // Repeats the plan's first compilation against the missing directory to obtain the exact error
  // expected. The validation must report this one, whichever of its compilations fails first in
  // time.
  const auto refused = broken.toolchain.compile(broken.runtime_directory / first.source, first.name, first.defines);
  ASSERT_FALSE(refused.has_value());
  const PackageBuildError expected(refused.error());

  using Phases = std::vector<std::pair<std::string, std::string>>;
  // The order without a cycles figure: kernel phases are reported after the lowering. The list
  // ends with the failed compilation, so an assembly phase appearing after it would break the
  // match.
  const Phases after_lowering = {{"\"expand_and_screen\"", "true"},       {"\"place_candidate\"", "true"},
                                 {"\"lower_candidate_exchanges\"", "true"}, {"\"plan_kernels\"", "true"},
                                 {"\"compile_kernels\"", "false"}};
  // With a cycles figure the kernel planning moves ahead of placement, next to the bound and the
  // kernel run check, and is not reported a second time. Compilation still comes last.
  const Phases bounded = {{"\"expand_and_screen\"", "true"},        {"\"bound_candidate_cycles\"", "true"},
                          {"\"plan_kernels\"", "true"},             {"\"check_kernel_runs\"", "true"},
                          {"\"place_candidate\"", "true"},          {"\"lower_candidate_exchanges\"", "true"},
                          {"\"compile_kernels\"", "false"}};
  // On its own this budget makes validation fail with `ExchangeBudgetExceeded`, as an earlier test
  // shows. Paired with broken kernel sources, it proves that the compilation error is the one
  // reported.
  mid::PipelineConfig tight_budget = f.config.pipeline;
  tight_budget.exchange_table_budget_bytes = 1;
  struct Case {
    const char* name;
    const mid::PipelineConfig* pipeline;
    std::optional<std::uint64_t> cycles_to_beat;
    const Phases* phases;
  };
  // The cases point at the pipelines and phase lists above, so those must outlive the loop. `bound
  // + 1` is the smallest figure that gets past the lower bound check and so reaches the kernels.
  for (const Case& c : {Case{"kernels fail", &f.config.pipeline, std::nullopt, &after_lowering},
                        Case{"assembly would fail after them", &tight_budget, std::nullopt, &after_lowering},
                        Case{"kernels planned before placement", &f.config.pipeline, bound + 1, &bounded}}) {
    const ValidatorContext context{.runtime_object = f.runtime.object, .package = broken, .pipeline = *c.pipeline};
    exchange::reuse::ExchangeScheduleCache recipes;
    std::optional<std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError>> validated;
    const auto events = package_search_test::events_of([&] {
      validated = package::local::validate(f.baseline, f.workload.config, std::nullopt,
                                           std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context,
                                           c.cycles_to_beat);
    });
    ASSERT_FALSE(validated->has_value()) << c.name;
    EXPECT_EQ(validated->error(), expected) << c.name << ": " << validated->error().message();
    Phases phases;
    for (const auto& event : package_search_test::with_message(events, "package build phase finished")) {
      phases.emplace_back(event["fields"]["phase"].as_string(), event["fields"]["success"].as_string());
    }
    EXPECT_EQ(phases, *c.phases) << c.name;
    // The lowering's schedules stay with the caller.
    EXPECT_EQ(recipes.recipes().size(), full_recipes.recipes().size()) << c.name;
  }
}

TEST(CandidateValidation, AHandedOverExpansionBuildsWhatExpandingTheProgramAgainBuilds) {
  const Fixture& f = fixture();
  const ValidatorContext context{.runtime_object = f.runtime.object, .package = f.config, .pipeline = f.config.pipeline};
  // A null `hand_over` makes the validation expand the program itself. An empty one is filled by a
  // successful run, and a filled one serves as the starting point for the next run.
  const auto run = [&](const mid::PipelineConfig& config, const std::optional<std::vector<std::uint16_t>>& mapping,
                       package::local::ExpansionHandOver* hand_over) {
    exchange::reuse::ExchangeScheduleCache recipes;
    return package::local::validate(f.baseline, config, mapping, std::make_shared<low::expand::cache::ExpansionCache>(),
                                    recipes, context, std::nullopt, hand_over);
  };
  // Collects four figures per screening event, so comparing two lists checks the values and the
  // number of screenings together. A list of four entries means exactly one screening took place.
  const auto screening_figures = [](const std::vector<zur_common::testing::JsonValue>& events) {
    std::vector<std::string> figures;
    for (const auto& event : package_search_test::with_message(events, "screened exchange table geometry")) {
      for (const char* key : {"estimated_row_bytes", "heuristic_row_bytes", "geometry_fragments_per_tile",
                              "fragment_limit"}) {
        figures.push_back(event["fields"][key].as_string());
      }
    }
    return figures;
  };

  // The incumbent hands over its unmapped graph: the very one its plan holds.
  // Once placed it reports its expansion, program and placement, which the
  // rest of its validation keeps as they are: the tile mapping proposed from
  // them then is the one proposed from the finished plan.
  package::local::ExpansionHandOver hand_over;
  int reported = 0;
  std::shared_ptr<const low::graph::TileGraph> reported_graph;
  std::optional<place::Placement> reported_placement;
  std::optional<package::placement::ModelledMapping> proposed_early;
  // Runs in the middle of the validation and captures the locals by reference, so it must not be
  // called once they are gone. It proposes a mapping from the state at that moment, for comparison
  // with one proposed from the finished plan.
  hand_over.placed = [&](const package::ExpandedProgram& expanded, const low::LowProgram& program,
                          const place::Placement& placement) {
    ++reported;
    EXPECT_EQ(expanded.graph, program.graph);
    reported_graph = program.graph;
    reported_placement = placement;
    auto modelled = package::placement::model_mapping(program, placement, true);
    // A failed `ASSERT_TRUE` here leaves just the lambda, not the test. `proposed_early` then
    // stays empty, which the test body checks before reading it.
    ASSERT_TRUE(modelled.has_value());
    proposed_early = std::move(*modelled);
  };
  const auto incumbent = run(f.workload.config, std::nullopt, &hand_over);
  ASSERT_TRUE(incumbent.has_value() && incumbent->has_value());
  ASSERT_TRUE(hand_over.expanded.has_value());
  // Compares shared pointers, so it demands the very same graph object; an equal copy would fail.
  EXPECT_EQ(hand_over.expanded->graph, (*incumbent)->plan.low.graph);
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(reported_graph, (*incumbent)->plan.low.graph);
  EXPECT_TRUE(reported_placement == (*incumbent)->plan.placement);
  const auto proposed_after = package::placement::model_mapping((*incumbent)->plan.low, (*incumbent)->plan.placement, true);
  ASSERT_TRUE(proposed_after.has_value() && proposed_early.has_value());
  EXPECT_EQ(proposed_early->mapping, proposed_after->mapping);
  EXPECT_EQ(proposed_early->cycles, proposed_after->cycles);
  // The hand-over is used again below. Dropping the callback keeps those runs from raising the
  // count or overwriting the early proposal.
  hand_over.placed = nullptr;
  // A second owner of the graph, kept so that the later pointer comparisons refer to an object
  // that is still alive, whatever happens to the hand-over.
  const std::shared_ptr<const low::graph::TileGraph> unmapped = hand_over.expanded->graph;

  // Under another mapping, starting from it builds what expanding again builds,
  // screened and logged alike; the hand-over is left as it was.
  std::vector<std::uint16_t> reversed(64);
  // Swaps the tiles end for end: entry 0 becomes 63, entry 1 becomes 62 and entry 63 becomes 0.
  // Each tile occurs once, and none keeps its own number.
  for (std::uint16_t i = 0; i < 64; ++i) reversed[i] = static_cast<std::uint16_t>(63 - i);
  std::optional<std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError>> expanded_again;
  const auto again_events = package_search_test::events_of([&] { expanded_again = run(f.workload.config, reversed, nullptr); });
  std::optional<std::expected<std::optional<package::local::ValidatedCandidate>, PackageBuildError>> handed;
  const auto handed_events = package_search_test::events_of([&] { handed = run(f.workload.config, reversed, &hand_over); });
  ASSERT_TRUE(expanded_again->has_value() && expanded_again->value().has_value());
  ASSERT_TRUE(handed->has_value() && handed->value().has_value()) << handed->error().message();
  const package::local::ValidatedCandidate& want = expanded_again->value().value();
  const package::local::ValidatedCandidate& got = handed->value().value();
  EXPECT_EQ(got.cycles, want.cycles);
  EXPECT_EQ(got.application.exchange_table_base, want.application.exchange_table_base);
  EXPECT_TRUE(got.application.application.tiles == want.application.application.tiles);
  // The mapped candidate must have a graph of its own, since the unmapped one stays in the
  // hand-over for further runs.
  EXPECT_NE(got.plan.low.graph, unmapped);
  // Must hold before the loop, which indexes both value lists by the same position.
  ASSERT_EQ(got.plan.low.graph->values.size(), want.plan.low.graph->values.size());
  for (std::size_t i = 0; i < want.plan.low.graph->values.size(); ++i) {
    ASSERT_EQ(got.plan.low.graph->values[i].tile, want.plan.low.graph->values[i].tile) << i;
  }
  EXPECT_EQ(screening_figures(handed_events), screening_figures(again_events));
  EXPECT_EQ(screening_figures(handed_events).size(), 4u);
  ASSERT_TRUE(hand_over.expanded.has_value());
  EXPECT_EQ(hand_over.expanded->graph, unmapped);

  // A held expansion is screened again under the configuration it is given.
  mid::PipelineConfig tight_limit = f.workload.config;
  const std::uint64_t fragments = hand_over.expanded->footprint.maximum_transfer_chunks_per_tile;
  ASSERT_GT(fragments, 0u);
  // One below the largest chunk count of any tile, so the refusal is certain: a maximum of 10
  // gives a limit of 9 and an error naming 10 and 9. This limit goes in through the configuration
  // argument, not the context's pipeline, so the screening must read it from there.
  tight_limit.exchange_transfer_limit_per_tile = fragments - 1;
  const auto refused = run(tight_limit, reversed, &hand_over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PackageBuildError::exchange_transfer_limit_exceeded(fragments, fragments - 1));

  // A validation that fails hands nothing over.
  mid::PipelineConfig tight_budget = f.config.pipeline;
  tight_budget.exchange_table_budget_bytes = 1;
  const ValidatorContext over_budget{.runtime_object = f.runtime.object, .package = f.config, .pipeline = tight_budget};
  package::local::ExpansionHandOver unfilled;
  // The budget failure comes after expansion, so an expanded program did exist by then. The empty
  // hand-over shows that it is filled on success, not as soon as the expansion is ready.
  exchange::reuse::ExchangeScheduleCache recipes;
  const auto failed = package::local::validate(f.baseline, f.workload.config, std::nullopt,
                                               std::make_shared<low::expand::cache::ExpansionCache>(), recipes,
                                               over_budget, std::nullopt, &unfilled);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(unfilled.expanded.has_value());
}

}  // namespace

}  // namespace package_validate_test
