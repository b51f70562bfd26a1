// Cycle profiling through package assembly and the whole build: the sample
// area, the profile bindings among the outputs, the plans the package keeps,
// and a profiled smoke package whose counters, filled in by hand where the
// host reads them, come back as a report that writes and reads back equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_build_test_support.hpp"
#include "zur-codegen/package/assembly/cycle_profiling.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-codegen/package/build_package_from_objects.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/package_assembly_fixture.hpp"
#include "zur-codegen/tests/package_profile_fixture.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-package/profile_report.hpp"
#include "zur-package/tests/profile_test_support.hpp"

namespace {

namespace lg = zur_codegen::low::graph;
using profile_fixture::ProfileProgram;
using profile_fixture::provenance;
using zur_codegen::package::PackageBuildError;
using Spec = zur_codegen::mid::op::TileKernelSpec;

// Returns the first allocation with this name, or null when there is none, so callers assert on
// the pointer before reading the range. The pointer refers to the map's entry and must not be used
// after the map is gone.
const zur_codegen::memory::MemoryAllocation* allocation_named(const zur_codegen::memory::TileMemoryMap& map,
                                                              std::string_view name) {
  for (const auto& allocation : map.allocations()) {
    if (allocation.name == name) return &allocation;
  }
  return nullptr;
}

TEST(ProfileSampleStorage, RoomForTheBusiestTilesCountersAboveTheCode) {
  ProfileProgram p;
  std::vector<zur_codegen::low::TileWork> ten;
  // Each run gets its own provenance (0,0), (1,1) and so on, because equal neighbours would merge
  // into one step. Ten separate steps need eleven counters, 11 x 4 = 44 bytes; the three phases on
  // the other tile would need just 16.
  for (std::uint32_t i = 0; i < 10; ++i) ten.push_back(p.kernel(Spec{Spec::Gelu{}}, provenance(i, i)));
  const auto phases = std::vector{p.phase(provenance(1, 1)), p.phase(provenance(2, 2)), p.phase(provenance(3, 3))};
  const auto program = p.program({ten, phases});

  zur_codegen::memory::TileMemoryMap map;
  const auto samples = zur_codegen::package::assembly::allocate_profile_samples(program, true, map);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_EQ(samples->bytes, 44u);
  const auto* allocation = allocation_named(map, "cycle profile samples");
  ASSERT_NE(allocation, nullptr);
  EXPECT_EQ(samples->base, allocation->range.first);
  EXPECT_GE(allocation->range.first, 0x80000u);
  EXPECT_EQ(allocation->range.second - allocation->range.first, 44u);

  // More phases than any tile's steps: one counter per phase, and one more.
  ProfileProgram q;
  // Three phases and one closing counter make 4 x 4 = 16 bytes.
  const auto waits = q.program({{q.phase(provenance(1, 1)), q.phase(provenance(1, 1)), q.phase(provenance(1, 1))}, {}});
  zur_codegen::memory::TileMemoryMap phase_map;
  EXPECT_EQ(zur_codegen::package::assembly::allocate_profile_samples(waits, true, phase_map)->bytes, 16u);

  // A tile without work waits through tile 0's repeat even when its body
  // has no step; its two counters must fit.
  ProfileProgram r;
  // Tile 0 gets no step from the empty body, but a waiting tile counts the repeat as one wait: 2
  // counters x 4 bytes = 8.
  const auto hollow = r.program({{r.repeat({}, 1, provenance(1, 1))}});
  zur_codegen::memory::TileMemoryMap hollow_map;
  EXPECT_EQ(zur_codegen::package::assembly::allocate_profile_samples(hollow, true, hollow_map)->bytes, 8u);

  // Without profiling nothing is allocated.
  zur_codegen::memory::TileMemoryMap untouched;
  const auto off = zur_codegen::package::assembly::allocate_profile_samples(program, false, untouched);
  ASSERT_TRUE(off.has_value());
  // The absent base, rather than an address of 0, is what tells that there is no sample area.
  EXPECT_EQ(off->base, std::nullopt);
  EXPECT_EQ(off->bytes, 0u);
  EXPECT_TRUE(untouched.allocations().empty());
}

TEST(ProfileSampleStorage, ThePackageKeepsOnlyPlansWithSteps) {
  using zur_package::TileProfilePlan;
  const TileProfilePlan stepped{4, {zur_package::ProfileStep{}}};
  const TileProfilePlan later{9, {zur_package::ProfileStep{}, zur_package::ProfileStep{}}};
  // The input mixes empty plans at both ends, a missing plan in the middle and two real ones. The
  // result must drop the first two sorts and keep the real plans in their given order.
  std::vector<std::optional<TileProfilePlan>> plans = {TileProfilePlan{0, {}}, stepped, std::nullopt, later,
                                                       TileProfilePlan{12, {}}};
  EXPECT_EQ(zur_codegen::package::assembly::tile_profile_plans(std::move(plans)),
            (std::vector<TileProfilePlan>{stepped, later}));
}

TEST(ProfileSampleStorage, EveryRunStoresItsStartAndEndCyclesOnlyWhenProfiling) {
  using zur_codegen::package::assembly::cycle_sample_addresses;
  // The two cycle words are neighbours, 4 bytes apart, and come as a pair: both addresses are set
  // or neither is.
  EXPECT_EQ(cycle_sample_addresses(true).start, std::optional<std::uint32_t>{0x58004});
  EXPECT_EQ(cycle_sample_addresses(true).end, std::optional<std::uint32_t>{0x58008});
  EXPECT_EQ(cycle_sample_addresses(false).start, std::nullopt);
  EXPECT_EQ(cycle_sample_addresses(false).end, std::nullopt);
}

// Keeps the order of the bindings, so comparing the result with a list also checks the order in
// which the host receives the outputs.
std::vector<std::string> names_of(const std::vector<zur_package::Binding>& bindings) {
  std::vector<std::string> names;
  for (const auto& binding : bindings) names.push_back(binding.name);
  return names;
}

// Looks the binding up by its name member through a projection. The reference points into
// app.outputs, so the application must stay alive and its outputs unchanged while it is used.
const zur_package::Binding& binding_named(const zur_package::Application& app, std::string_view name) {
  const auto found = std::ranges::find(app.outputs, name, &zur_package::Binding::name);
  EXPECT_NE(found, app.outputs.end()) << name;
  return *found;
}

// The "profile.cycles" slices are exactly the plans': one per plan, in
// physical order, 4 x (steps + 1) bytes each at the sample base, laid end to
// end; so every physical tile's counted steps equal its instrumented steps.
void expect_slices_match_plans(const zur_package::Application& app, std::uint32_t base) {
  const zur_package::Binding& cycles = binding_named(app, "profile.cycles");
  EXPECT_EQ(cycles.precision, "u32");
  // The loop indexes both lists with one counter, so their sizes must agree first. A failed
  // assertion leaves this helper but not the calling test.
  ASSERT_EQ(cycles.slices.size(), app.profile_tiles.size());
  // Running totals over the plans before the current one. Plans of 2 and 1 steps give lengths 12
  // and 8, host offsets 0 and 12, and 3 + 2 = 5 counters.
  std::uint64_t offset = 0;
  std::uint64_t counters = 0;
  for (std::size_t i = 0; i < app.profile_tiles.size(); ++i) {
    const zur_package::TileProfilePlan& plan = app.profile_tiles[i];
    const zur_package::RegionSlice& slice = cycles.slices[i];
    SCOPED_TRACE(plan.tile);
    EXPECT_FALSE(plan.steps.empty());
    // Strictly rising tile numbers check the order and also rule out two plans for one tile.
    if (i > 0) {
      EXPECT_LT(app.profile_tiles[i - 1].tile, plan.tile);
    }
    EXPECT_EQ(slice.tile, plan.tile);
    EXPECT_EQ(slice.address, base);
    EXPECT_EQ(slice.length, 4 * (plan.steps.size() + 1));
    EXPECT_EQ(slice.host_offset, offset);
    // Step indices must be dense from 0, since step k is read from counters k and k + 1.
    for (std::size_t k = 0; k < plan.steps.size(); ++k) EXPECT_EQ(plan.steps[k].index, k);
    offset += slice.length;
    counters += plan.steps.size() + 1;
  }
  // The shape is one dimension counted in u32 counters, not in bytes.
  EXPECT_EQ(cycles.shape, std::vector<std::uint32_t>{static_cast<std::uint32_t>(counters)});
}

bool has_symbol(const zur_package::Application& app, std::string_view name) {
  return std::ranges::any_of(app.debug_symbols, [&](const auto& s) { return s.name == name; });
}

TEST(ProfiledAssembly, AddsTheProfileBindingsSamplesAndPlans) {
  using assembly_fixture::hosted;
  zur_codegen::mid::PipelineConfig config(hosted().plan.low.graph->tile_count);
  config.profiling = true;
  auto c = hosted();
  // Holds an error until the build has run, so a capture that skips its callback cannot pass.
  std::expected<std::pair<std::uint64_t, zur_codegen::package::BuiltApplication>, PackageBuildError> result =
      std::unexpected(PackageBuildError::invalid("not run"));
  const auto events = assembly_fixture::json_events("info", [&] {
    result = zur_codegen::package::build_package_from_objects(c.plan, config, c.objects, c.kernel_plan, 1);
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const zur_codegen::package::BuiltApplication& built = result->second;
  const zur_package::Application& app = built.application;

  // The order is part of the check: the cycle counters lie between the start and end cycles, and
  // completion comes last.
  EXPECT_EQ(names_of(app.outputs), (std::vector<std::string>{"output.0", "profile.start-cycle", "profile.cycles",
                                                             "profile.end-cycle", "completion"}));
  const auto* samples = allocation_named(built.memory_map, "cycle profile samples");
  ASSERT_NE(samples, nullptr);
  // The whole area must lie between these bounds. The end may equal 0xE7BB0 because range.second
  // is one past the last byte.
  EXPECT_GE(samples->range.first, 0x80000u);
  EXPECT_LE(samples->range.second, 0xE7BB0u);
  const auto support = assembly_fixture::events_named(events, "allocated package support memory");
  ASSERT_EQ(support.size(), 1u);
  EXPECT_EQ(std::stoull(support[0]["fields"]["profile_bytes"].as_string()),
            samples->range.second - samples->range.first);

  // Both logical tiles exchange; every other physical tile waits through the
  // one phase. The busiest tile sets the area's size.
  ASSERT_EQ(app.profile_tiles.size(), 1472u);
  // The maximum starts at the phase count, not at 0, because the area has room for one counter per
  // phase and one more even when no tile has that many steps.
  std::size_t busiest = built.exchange_phases.size();
  for (const auto& plan : app.profile_tiles) busiest = std::max(busiest, plan.steps.size());
  EXPECT_EQ(samples->range.second - samples->range.first, 4 * (busiest + 1));
  expect_slices_match_plans(app, samples->range.first);
  // Gives the physical tiles on which logical tiles 0 and 1 run, which are the two that have work
  // of their own.
  const auto order = zur_codegen::package::z600_tile_order(2);
  for (const auto& plan : app.profile_tiles) {
    const bool active = plan.tile == order[0] || plan.tile == order[1];
    for (const auto& step : plan.steps) {
      // Comparing two booleans checks both directions: a working tile has no idle step, and a
      // waiting tile has nothing but idle steps.
      EXPECT_EQ(step.work_kind == zur_package::ProfileWorkKind::Idle, !active) << plan.tile;
    }
  }
  EXPECT_TRUE(has_symbol(app, "tarnwick_static_sample_cycle"));

  ASSERT_TRUE(app.validate().has_value());
  // A write and read through a real file must keep the plans and bindings, since the whole
  // application is compared.
  zur_common::testing::ScratchDir dir;
  const auto read = package_build_test::round_trip(app, dir.path() / "profiled.zurpkg");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, app);
}

enum class Smoke { Gemm, Mlp };

// Builds each workload once and keeps the result, including a failed one, so later calls do not
// build again. The entry is never replaced after it is set and sits behind a unique_ptr in a
// static map, so the returned reference stays valid after the lock is released.
const std::expected<zur_codegen::package::CompiledPackage, PackageBuildError>& profiled_smoke(Smoke which) {
  static std::mutex mutex;
  static std::map<Smoke, std::unique_ptr<std::expected<zur_codegen::package::CompiledPackage, PackageBuildError>>>
      built;
  // The lock is held during the build as well, so a second caller waits for the result instead of
  // starting the same build.
  std::lock_guard lock(mutex);
  auto& entry = built[which];
  if (!entry) {
    const baseline_smoke::Workload w = which == Smoke::Gemm ? baseline_smoke::gemm_smoke(64) : baseline_smoke::mlp_smoke(64);
    auto config = package_build_test::package_config(w, 0);
    config.pipeline.profiling = true;
    entry = std::make_unique<std::expected<zur_codegen::package::CompiledPackage, PackageBuildError>>(
        zur_codegen::package::build_package(w.graph, config));
  }
  return *entry;
}

// Takes the furthest slice end rather than the sum of the lengths, so gaps between slices count
// too. Slices at offsets 0 and 12 with lengths 12 and 8 give 20; a binding without slices gives 0.
std::uint64_t host_size(const zur_package::Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) size = std::max(size, slice.host_offset + slice.length);
  return size;
}

// Writes the value with its lowest byte first: 0x12345678 becomes 78 56 34 12. The caller must
// leave room for four bytes from at.
void put_counter(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t value) {
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
}

TEST(ProfiledBuild, SmokePackagesReportEveryPlannedStepWithItsCounters) {
  for (const Smoke which : {Smoke::Gemm, Smoke::Mlp}) {
    SCOPED_TRACE(which == Smoke::Gemm ? "gemm-smoke" : "mlp-smoke");
    const auto& package = profiled_smoke(which);
    ASSERT_TRUE(package.has_value()) << package.error().message();
    const zur_package::Application& app = package->application;
    const std::vector<std::string> names = names_of(app.outputs);
    // Taking end() - 5 below is valid only with at least five names. Just the last five are
    // compared, so further outputs may come before them.
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
              (std::vector<std::string>{"output.0", "profile.start-cycle", "profile.cycles", "profile.end-cycle",
                                        "completion"}));
    ASSERT_EQ(app.profile_tiles.size(), 1472u);
    const zur_package::Binding& cycles = binding_named(app, "profile.cycles");
    // Guards the calls to front(). One address is enough as the base because the helper checks
    // every slice against it.
    ASSERT_FALSE(cycles.slices.empty());
    expect_slices_match_plans(app, cycles.slices.front().address);
    EXPECT_GE(cycles.slices.front().address, 0x80000u);

    // The collected output: every output binding's bytes end to end; the
    // counters of tile t are t x 1000 + k where the host reads them.
    std::uint64_t total = 0;
    // Records the bytes of all bindings before "profile.cycles"; it must be taken before the
    // binding's own size is added.
    std::uint64_t cycles_start = 0;
    for (const auto& binding : app.outputs) {
      if (binding.name == "profile.cycles") cycles_start = total;
      total += host_size(binding);
    }
    // The filler is not zero, so a report that reads outside the counters written below gets
    // values that do not match.
    std::vector<std::uint8_t> output(total, 0xA5);
    for (const auto& slice : cycles.slices) {
      // A slice holds one more counter than its plan has steps. Tile 3 with two steps gets 3000,
      // 3001 and 3002, which must come back as steps 3000 to 3001 and 3001 to 3002.
      for (std::uint64_t k = 0; k < slice.length / 4; ++k) {
        put_counter(output, cycles_start + slice.host_offset + 4 * k, static_cast<std::uint32_t>(slice.tile * 1000 + k));
      }
    }
    const auto report = app.profile_report(output, 1'330'000'000);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_EQ(report->tiles.size(), app.profile_tiles.size());
    for (std::size_t i = 0; i < report->tiles.size(); ++i) {
      const auto& tile = report->tiles[i];
      const auto& plan = app.profile_tiles[i];
      ASSERT_EQ(tile.tile, plan.tile);
      ASSERT_EQ(tile.samples.size(), plan.steps.size());
      for (std::size_t k = 0; k < plan.steps.size(); ++k) {
        EXPECT_EQ(tile.samples[k].step, plan.steps[k]);
        EXPECT_EQ(tile.samples[k].start, plan.tile * 1000 + k);
        // The end of a step is the next counter, which is also the start of the following step.
        EXPECT_EQ(tile.samples[k].end, plan.tile * 1000 + k + 1);
      }
    }

    zur_common::testing::ScratchDir dir;
    const auto path = dir.path() / "profile.zurprof";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(report->write(zur_common::FileDescriptor(fd)).has_value());
    const std::string text = zur_common::testing::read_text(path);
    // The reader takes bytes while the file was read as a string. The span borrows the string's
    // memory, so text has to outlive the call.
    const auto read = zur_package::testing::read_profile_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Pins the version number read back from the file, so a change of it has to be made here as
    // well.
    EXPECT_EQ(read.version, 5u);
    EXPECT_TRUE(read.report == *report);
  }
}

}  // namespace
