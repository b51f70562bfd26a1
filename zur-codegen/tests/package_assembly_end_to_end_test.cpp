// Package assembly at the end of the back end's chain: the gemm-smoke and
// mlp-smoke programs planned, expanded, lowered and placed as candidate
// validation places them, their exchanges lowered on the Z600 tile order,
// their kernels planned and compiled with the stand-in runtime by the
// stand-in SDK, then assembled at 64 and 1,472 tiles into a validated
// package that survives a write and a read, names program counters of
// generated and runtime code, and does not depend on the thread count.
//
// gemm-smoke at 1,472 tiles runs with its output-transpose phase 1 emptied
// (540,224 pieces), which the exchange scheduler cannot take in a unit
// test's time; mlp-smoke at 1,472 tiles runs whole.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "zur-codegen/package/build_package_from_objects.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tests/package_assembly_fixture.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-common/file_descriptor.hpp"

namespace {

using zur_codegen::package::BuiltApplication;
using zur_codegen::package::PackageBuildError;
using Result = std::expected<std::pair<std::uint64_t, BuiltApplication>, PackageBuildError>;

struct SmokeCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
  std::optional<std::uint32_t> emptied;
};

void PrintTo(const SmokeCase& c, std::ostream* out) { *out << c.name; }

assembly_fixture::Candidate smoke_candidate(const SmokeCase& c) {
  const exchange_smoke::PlacedProgram& placed = c.emptied
                                                    ? exchange_smoke::placed_emptied(c.workload, c.tiles, *c.emptied)
                                                    : exchange_smoke::placed(c.workload, c.tiles);
  return assembly_fixture::candidate(placed.program, placed.placement);
}

Result assemble(assembly_fixture::Candidate& candidate) {
  const zur_codegen::mid::PipelineConfig config(candidate.plan.low.graph->tile_count);
  return zur_codegen::package::build_package_from_objects(candidate.plan, config, candidate.objects,
                                                          candidate.kernel_plan, 1);
}

// Each case is assembled once per process.
const Result& assembled(const SmokeCase& c) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<const Result>> built;
  std::lock_guard lock(mutex);
  auto& entry = built[c.name];
  if (!entry) {
    assembly_fixture::Candidate candidate = smoke_candidate(c);
    entry = std::make_unique<const Result>(assemble(candidate));
  }
  return *entry;
}

std::vector<std::uint8_t> file_bytes(const zur_package::Application& app, const std::filesystem::path& path) {
  const auto written = app.write_file(path);
  EXPECT_TRUE(written.has_value()) << written.error().message();
  const std::string text = zur_common::testing::read_text(path);
  return {text.begin(), text.end()};
}

class AssemblyEndToEnd : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(AssemblyEndToEnd, BuildsAValidatedPackageThatRoundTripsAndNamesProgramCounters) {
  const Result& result = assembled(GetParam());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const zur_package::Application& app = result->second.application;
  EXPECT_TRUE(app.validate().has_value());
  ASSERT_EQ(app.tiles.size(), 1472u);
  for (std::uint32_t p = 0; p < app.tiles.size(); ++p) ASSERT_EQ(app.tiles[p].physical_tile, p);
  EXPECT_EQ(app.outputs.back().name, "completion");
  EXPECT_FALSE(app.inputs.empty());

  zur_common::testing::ScratchDir scratch;
  const auto path = scratch.path() / "package.bin";
  ASSERT_TRUE(app.write_file(path).has_value());
  auto read = zur_package::Application::read(zur_common::FileDescriptor(::open(path.c_str(), O_RDONLY)));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(*read == app);

  // A counter inside a tile's generated code names its region; one in the
  // runtime names the routine it lies in.
  for (const std::uint32_t p : {0u, 1471u}) {
    const zur_package::TileImage& image = app.tiles[p];
    const zur_package::Segment& code = image.segments[image.segments.size() - 2];
    ASSERT_GT(code.data.size(), 8u);
    EXPECT_EQ(app.symbolize_pc(p, code.address + 8), "generated tile program+0x8") << p;
  }
  const auto complete = std::ranges::find(app.debug_symbols, std::string("tarnwick_static_complete"),
                                          &zur_package::DebugSymbol::name);
  ASSERT_NE(complete, app.debug_symbols.end());
  EXPECT_EQ(app.symbolize_pc(5, complete->address), "tarnwick_static_complete+0x0");
}

INSTANTIATE_TEST_SUITE_P(
    SmokePrograms, AssemblyEndToEnd,
    ::testing::Values(SmokeCase{"gemm_64", exchange_smoke::Workload::Gemm, 64, std::nullopt},
                      SmokeCase{"mlp_64", exchange_smoke::Workload::Mlp, 64, std::nullopt},
                      SmokeCase{"gemm_1472_phase_1_emptied", exchange_smoke::Workload::Gemm, 1472, 1},
                      SmokeCase{"mlp_1472", exchange_smoke::Workload::Mlp, 1472, std::nullopt}),
    [](const ::testing::TestParamInfo<SmokeCase>& info) { return info.param.name; });

TEST(AssemblyEndToEndThreads, OneAndEightThreadsGiveTheSameBytes) {
  const SmokeCase gemm{"gemm_64", exchange_smoke::Workload::Gemm, 64, std::nullopt};
  zur_common::testing::ScratchDir scratch;
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const int threads : {1, 8}) {
    assembly_fixture::Candidate candidate = smoke_candidate(gemm);
    tbb::task_arena arena(threads);
    const Result result = arena.execute([&] { return assemble(candidate); });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    bytes.push_back(file_bytes(result->second.application, scratch.path() / ("threads-" + std::to_string(threads))));
  }
  EXPECT_FALSE(bytes[0].empty());
  EXPECT_TRUE(bytes[0] == bytes[1]);
}

}  // namespace
