/*
 * Builds complete packages from two small graphs, using the tests' SDK, and checks the result, the
 * events logged on the way and the errors returned on bad input. Tests that need only a plain
 * build without search steps take it from `built`, which keeps one result per graph and tile
 * count, so they can run in any order and the first to ask pays for the build. Tests that change
 * the configuration call `build_package` or `build_diagnostic_package` themselves.
 * `expect_sound_package` holds the structural checks shared by the 64-tile and whole-device tests.
 */
#include "zur-codegen/package/build_package.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_build_test_support.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/package/build_diagnostic_package.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-common/testing/json_value.hpp"

namespace package_build_test_cases {

namespace {

namespace fs = std::filesystem;
using namespace zur_codegen;
using package::CompiledPackage;
using package::PackageBuildError;
using package_build_test::package_config;
using package_search_test::events_of;
using package_search_test::with_message;
using zur_common::testing::ScratchDir;

// `workload` and the suite's name generator both treat whatever is not `Gemm` as `Mlp`. A third
// value needs a branch in each: otherwise it would run the mlp graph, and its duplicate test name
// would be rejected by GoogleTest.
enum class Smoke { Gemm, Mlp };

baseline_smoke::Workload workload(Smoke which, std::uint16_t tiles) {
  return which == Smoke::Gemm ? baseline_smoke::gemm_smoke(tiles) : baseline_smoke::mlp_smoke(tiles);
}

// The package and the build's events, built once per (graph, tile count) without search steps.
struct Built {
  std::expected<CompiledPackage, PackageBuildError> package;
  std::vector<zur_common::testing::JsonValue> events;
};

// The lock is held during the build, so a second caller waits for the first one's result instead
// of building the same package again. The returned reference stays valid until the program exits,
// since entries are not erased or replaced. A failed build is kept too: later tests see the same
// error without a retry.
const Built& built(Smoke which, std::uint16_t tiles) {
  static std::mutex mutex;
  static std::map<std::pair<Smoke, std::uint16_t>, std::unique_ptr<Built>> cache;
  std::lock_guard lock(mutex);
  auto& entry = cache[{which, tiles}];
  if (!entry) {
    const baseline_smoke::Workload w = workload(which, tiles);
    // The entry starts out holding an error, which the next statement overwrites from inside the
    // event capture.
    entry = std::make_unique<Built>(Built{std::unexpected(PackageBuildError::invalid("not built")), {}});
    entry->events = events_of([&] { entry->package = package::build_package(w.graph, package_config(w, 0)); });
  }
  return *entry;
}

// The `ASSERT` checks return from this helper only, not from the test that called it, so callers
// make it their last step.
void expect_sound_package(const CompiledPackage& package, const baseline_smoke::Workload& w, std::uint16_t tiles) {
  ASSERT_TRUE(package.application.validate().has_value());
  ScratchDir dir;
  auto read = package_build_test::round_trip(package.application, dir.path() / "first.zurpkg");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, package.application);
  ASSERT_TRUE(read->write_file(dir.path() / "second.zurpkg").has_value());
  // Writing the application that was read back must reproduce the first file byte for byte, which
  // catches differences in the encoding that comparing the two objects would not show.
  EXPECT_EQ(package_build_test::file_bytes(dir.path() / "second.zurpkg"),
            package_build_test::file_bytes(dir.path() / "first.zurpkg"));

  // Inputs by the graph's names, outputs by position.
  ASSERT_EQ(package.inputs.size(), w.graph.inputs.size());
  for (std::size_t i = 0; i < w.graph.inputs.size(); ++i) EXPECT_EQ(package.inputs[i].name, w.graph.inputs[i].name);
  ASSERT_EQ(package.outputs.size(), w.graph.outputs.size());
  for (std::size_t i = 0; i < w.graph.outputs.size(); ++i) {
    EXPECT_EQ(package.outputs[i].name, "output." + std::to_string(i));
    // The generated name carries just the position, so the value id is what ties output i to the
    // graph's output i.
    EXPECT_EQ(package.outputs[i].value, w.graph.outputs[i]);
  }
  // Every shard sits on the physical tile the Z600 order gives its logical tile.
  const std::vector<std::uint16_t> order = package::z600_tile_order(tiles);
  for (const auto* tensors : {&package.inputs, &package.outputs}) {
    for (const package::DiagnosticTensor& tensor : *tensors) {
      EXPECT_FALSE(tensor.shards.empty()) << *tensor.name;
      for (const package::DiagnosticShard& shard : tensor.shards) {
        // Guards the lookup in the next check: a logical tile outside the order would read past
        // the end of the vector.
        ASSERT_LT(shard.tile, order.size());
        EXPECT_EQ(shard.physical_tile, order[shard.tile]);
      }
    }
  }
  EXPECT_FALSE(package.multiply_precisions.empty());
  EXPECT_TRUE(package.value_precisions.contains(w.graph.outputs[0]));
}

TEST(BuildPackage, RefusesTileCountsThatAreNotWholeGroupsOfTheDevice) {
  // The counts cover each part of the rule: 0 is a multiple of 64 but empty, 63 and 65 lie on
  // either side of one group, and 1536 is 24 whole groups where the device's 1472 tiles make 23.
  for (const std::uint16_t tiles : {0, 63, 65, 1536}) {
    // The graph is made for a valid 64 tiles and only the configuration's count is changed, so
    // that count is the one thing to refuse.
    baseline_smoke::Workload w = baseline_smoke::mlp_smoke(64);
    package::PackageConfig config = package_config(w, 0);
    config.pipeline.tile_count = tiles;
    // No runtime is compiled first: an SDK that does not exist would fail there.
    config.toolchain = zur_elf::Toolchain::from_sdk("/nonexistent-sdk");
    auto built = package::build_package(w.graph, config);
    ASSERT_FALSE(built.has_value()) << tiles;
    EXPECT_EQ(built.error(), PackageBuildError::invalid("tile count must be a nonzero multiple of 64 and at most 1472"));
    // The diagnostic build must apply the same check and report the identical error.
    auto diagnostic = package::build_diagnostic_package(w.graph, config);
    ASSERT_FALSE(diagnostic.has_value()) << tiles;
    EXPECT_EQ(diagnostic.error(), built.error());
  }
}

class BuildPackageAt64 : public testing::TestWithParam<Smoke> {};

TEST_P(BuildPackageAt64, BuildsASoundPackage) {
  const Built& b = built(GetParam(), 64);
  ASSERT_TRUE(b.package.has_value()) << b.package.error().message();
  expect_sound_package(*b.package, workload(GetParam(), 64), 64);
}

TEST_P(BuildPackageAt64, RunsItsPhasesInOrderInsideTheBuildSpan) {
  const Built& b = built(GetParam(), 64);
  ASSERT_TRUE(b.package.has_value());
  // Phases are collected as they finish, not as they start, so "plan_package" comes last in the
  // expected list although other phases run inside it.
  std::vector<std::string> phases;
  for (const auto& event : with_message(b.events, "package build phase finished")) {
    // String fields are logged with their quotes as part of the text, hence the escaped quotes in
    // the expected names. Booleans and numbers, such as "true" and "64", carry none.
    phases.push_back(event["fields"]["phase"].as_string());
    EXPECT_EQ(event["fields"]["success"], "true");
    zur_common::testing::JsonValue span;
    ASSERT_TRUE(package_search_test::inside_span(event, "zur_codegen.package.build", &span));
    EXPECT_EQ(span["tile_count"], "64");
    EXPECT_EQ(span["operations"], std::to_string(workload(GetParam(), 64).graph.operations.size()));
  }
  // The runtime compiles before the search.
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "\"compile_runtime\"", "\"lower_incumbent\"", "\"expand_and_screen\"", "\"place_candidate\"",
                        "\"lower_candidate_exchanges\"", "\"plan_kernels\"", "\"compile_kernels\"",
                        "\"link_runtime\"", "\"size_tile_code\"", "\"place_storage\"", "\"lower_exchanges\"",
                        "\"optimize_exchange_placement\"", "\"prepare_tile_code\"", "\"emit_tile_code\"",
                        "\"build_tile_images\"", "\"assemble_application\"", "\"assemble_package\"",
                        "\"save_search_state\"", "\"plan_package\""}));
}

// The phases of "plan_package" cover all of its work: whatever logs inside it
// does so inside a named phase of its own, except the search's decisions
// between its phases.
TEST_P(BuildPackageAt64, DoesAllOfItsPlanningInsideNamedPhases) {
  const Built& b = built(GetParam(), 64);
  ASSERT_TRUE(b.package.has_value());
  std::size_t inside_plan = 0;
  for (const auto& event : b.events) {
    zur_common::testing::JsonValue phase;
    if (!package_search_test::inside_span(event, "zur_codegen.package.phase", &phase)) continue;
    if (phase["phase"] != "\"plan_package\"") continue;
    // The search's decisions are recognised by their log target, not by their message.
    if (event["target"] == "zur_codegen::package::local") continue;
    // The report that "plan_package" itself has finished belongs to no phase nested in it, so it
    // is not counted.
    if (event["fields"]["message"] == "package build phase finished" && event["fields"]["phase"] == "\"plan_package\"") {
      continue;
    }
    ++inside_plan;
    std::size_t phases = 0;
    // One of these spans is "plan_package" itself, so an event inside a nested phase shows at
    // least two.
    for (const auto& span : event["spans"].elements()) phases += span["name"] == "zur_codegen.package.phase" ? 1 : 0;
    EXPECT_GE(phases, 2u) << "outside every named phase of plan_package: " << event["fields"]["message"].as_string();
  }
  // Without this the test would pass with nothing checked if the filters above matched no event,
  // for example after a phase was renamed.
  EXPECT_GT(inside_plan, 0u);
}

TEST_P(BuildPackageAt64, BuildsADiagnosticPackageWithoutProfilingWhateverTheConfigurationAsks) {
  const baseline_smoke::Workload w = workload(GetParam(), 64);
  package::PackageConfig config = package_config(w, 0);
  config.pipeline.profiling = true;
  auto diagnostic = package::build_diagnostic_package(w.graph, config);
  ASSERT_TRUE(diagnostic.has_value()) << diagnostic.error().message();
  EXPECT_TRUE(diagnostic->application.profile_tiles.empty());
  ASSERT_TRUE(diagnostic->application.validate().has_value());
  ASSERT_FALSE(diagnostic->checkpoints.empty());
  for (std::size_t i = 0; i < diagnostic->checkpoints.size(); ++i) {
    // Parity alternates from zero with the checkpoint's position: 0, 1, 0, 1 and so on.
    EXPECT_EQ(diagnostic->checkpoints[i].parity, i % 2);
    EXPECT_FALSE(diagnostic->checkpoints[i].tensors.empty());
    // Checkpoint tensors carry no name, unlike the package's inputs and outputs.
    for (const auto& tensor : diagnostic->checkpoints[i].tensors) EXPECT_EQ(tensor.name, std::nullopt);
  }
  ASSERT_EQ(diagnostic->inputs.size(), w.graph.inputs.size());
  EXPECT_EQ(diagnostic->inputs[0].name, w.graph.inputs[0].name);
  // The plain build is the reference: adding checkpoints must not change the precisions chosen for
  // values or multiplications.
  const Built& plain = built(GetParam(), 64);
  ASSERT_TRUE(plain.package.has_value());
  EXPECT_EQ(diagnostic->value_precisions, plain.package->value_precisions);
  EXPECT_EQ(diagnostic->multiply_precisions, plain.package->multiply_precisions);
}

INSTANTIATE_TEST_SUITE_P(Smoke, BuildPackageAt64, testing::Values(Smoke::Gemm, Smoke::Mlp),
                         [](const auto& info) { return info.param == Smoke::Gemm ? "Gemm" : "Mlp"; });

TEST(BuildPackage, WritesThePlacementProfileOnlyIntoAUsableDirectory) {
  ScratchDir dir;
  const baseline_smoke::Workload w = baseline_smoke::mlp_smoke(64);
  package::PackageConfig config = package_config(w, 0);
  config.pipeline.memory_profile_directory = dir.path() / "profiles";
  ASSERT_TRUE(package::build_package(w.graph, config).has_value());
  bool placement = false;
  // Nothing in the test creates this directory, so the build has to. The iterator throws if it is
  // missing, which also fails the test.
  for (const auto& entry : fs::directory_iterator(dir.path() / "profiles"))
    placement |= entry.path().filename().string().starts_with("placement-");
  EXPECT_TRUE(placement);

  // A file where the directory should be fails the build (the search's own
  // planner profile is the first writer to find out).
  zur_common::testing::write_text(dir.path() / "blocked", "x");
  config.pipeline.memory_profile_directory = dir.path() / "blocked";
  auto blocked = package::build_package(w.graph, config);
  ASSERT_FALSE(blocked.has_value());
  // The message must contain the full path, so that the user can tell which setting is at fault.
  EXPECT_NE(blocked.error().message().find((dir.path() / "blocked").native()), std::string::npos)
      << blocked.error().message();
}

// A runtime that fails to compile is the build's error, reported before
// anything of the search: when the search would fail too (here at once, on
// a search state that cannot be read), when the search would need it, and
// when the build writes memory profiles, of which it writes none.
TEST(BuildPackage, ARuntimeThatFailsToCompileIsTheBuildsErrorWhateverTheSearchDoes) {
  const baseline_smoke::Workload w = baseline_smoke::mlp_smoke(64);
  struct Case {
    const char* name;
    bool search_fails;
    bool profiles;
    std::vector<std::string> failed_phases;
  };
  const std::vector<Case> cases = {
      // The runtime compiles before the search starts, so its failure is the
      // only one: nothing of the search runs.
      {"search would fail too", true, false, {"\"compile_runtime\""}},
      {"search needs the runtime", false, false, {"\"compile_runtime\""}},
      {"memory profiles", false, true, {"\"compile_runtime\""}}};
  for (const Case& c : cases) {
    ScratchDir dir;
    package::PackageConfig config = package_config(w, 0);
    // A source path that does not exist makes the compile fail without needing a broken assembly
    // file.
    config.runtime_source = dir.path() / "missing_runtime.S";
    if (c.search_fails) config.pipeline.load_search_state = dir.path() / "missing_state.json";
    if (c.profiles) config.pipeline.memory_profile_directory = dir.path() / "profiles";
    // Compiling the same missing source directly yields the toolchain's own error, which the build
    // must pass on unchanged apart from wrapping it in its own error type.
    const auto compiled = config.toolchain.compile(config.runtime_source, "static_runtime", {});
    ASSERT_FALSE(compiled.has_value());
    std::optional<std::expected<CompiledPackage, PackageBuildError>> built;
    const auto events = events_of([&] { built = package::build_package(w.graph, config); });
    ASSERT_FALSE(built->has_value()) << c.name;
    EXPECT_EQ(built->error(), PackageBuildError(compiled.error())) << c.name << ": " << built->error().message();
    std::vector<std::string> failed;
    std::size_t runtime_events = 0;
    for (const auto& event : with_message(events, "package build phase finished")) {
      if (event["fields"]["success"] == "false") failed.push_back(event["fields"]["phase"].as_string());
      // Counts successes and failures alike, so the check for exactly one also rules out a second
      // compile attempt.
      runtime_events += event["fields"]["phase"] == "\"compile_runtime\"" ? 1 : 0;
    }
    EXPECT_EQ(runtime_events, 1u) << c.name;
    EXPECT_EQ(failed, c.failed_phases) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "profiles")) << c.name << ": a profile was written before the runtime failed";
  }
}

TEST(BuildPackage, SearchResultsDoNotDependOnTheThreadCount) {
  for (const Smoke which : {Smoke::Gemm, Smoke::Mlp}) {
    const baseline_smoke::Workload w = workload(which, 64);
    std::vector<std::string> packages;
    std::vector<std::string> checkpoints;
    // Both runs take two search steps from the same workload and differ only in how many threads
    // the arena allows.
    for (const int threads : {1, 8}) {
      ScratchDir dir;
      package::PackageConfig config = package_config(w, 2);
      config.pipeline.save_search_state = dir.path() / "state.json";
      std::optional<std::expected<CompiledPackage, PackageBuildError>> built;
      tbb::task_arena(threads).execute([&] { built = package::build_package(w.graph, config); });
      ASSERT_TRUE(built->has_value()) << built->error().message();
      ASSERT_TRUE((*built)->application.write_file(dir.path() / "package.zurpkg").has_value());
      packages.push_back(package_build_test::file_bytes(dir.path() / "package.zurpkg"));
      checkpoints.push_back(package_build_test::file_bytes(dir.path() / "state.json"));
    }
    // Compared inside `EXPECT_TRUE` so that a mismatch does not print two whole binary packages.
    EXPECT_TRUE(packages[0] == packages[1]);
    EXPECT_EQ(checkpoints[0], checkpoints[1]);
    const auto state = zur_common::testing::JsonValue::parse(checkpoints[0]);
    // Proves that the search tried something. Two runs that searched nothing would agree without
    // showing anything about threads.
    EXPECT_GT(state["attempts"].as_u64(), 0u);
    EXPECT_FALSE(state["visited"].empty());
  }
}

// The full Z600 without search steps.
TEST(BuildPackage, BuildsMlpSmokeForTheWholeDevice) {
  // 1472 tiles are 23 groups of 64, the largest count the build accepts. This is a separate cache
  // entry from the 64-tile build.
  const Built& b = built(Smoke::Mlp, 1472);
  ASSERT_TRUE(b.package.has_value()) << b.package.error().message();
  EXPECT_EQ(b.package->application.tiles.size(), 1472u);
  expect_sound_package(*b.package, workload(Smoke::Mlp, 1472), 1472);
}

// gemm-smoke on the full Z600: its output conversion is an all-to-all of
// 540,224 pieces within four groups of 368 tiles, the largest exchange phase
// of the smoke workloads. Too slow for a unit test on a small machine; run
// with ZUR_HEAVY_TESTS=1 (the package build benchmark measures it too).
TEST(BuildPackage, BuildsGemmSmokeForTheWholeDevice) {
  const char* heavy = std::getenv("ZUR_HEAVY_TESTS");
  // The null test comes first because a `std::string` must not be made from a null pointer. Only
  // the exact value "1" enables the test. The skip returns at once, before anything is built.
  if (heavy == nullptr || std::string(heavy) != "1") GTEST_SKIP() << "set ZUR_HEAVY_TESTS=1 to run";
  // The 540,224 pieces are 1472 × 367: each tile exchanges one with each of the other 367 tiles of
  // its group.
  const Built& b = built(Smoke::Gemm, 1472);
  ASSERT_TRUE(b.package.has_value()) << b.package.error().message();
  EXPECT_EQ(b.package->application.tiles.size(), 1472u);
  expect_sound_package(*b.package, workload(Smoke::Gemm, 1472), 1472);
}

}  // namespace

}  // namespace package_build_test_cases
