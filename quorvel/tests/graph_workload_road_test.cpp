/*
 * Runs the program's graph workload path with full command lines and checks exit status, both
 * output streams and the files left behind. Steps such as the expansion benchmark, the phase
 * replay, the row inspection and the completion runner are replaced through graph_steps() with
 * lambdas that record their arguments, so a test sees which steps ran and in what order. Several
 * options end the run early, and those tests also check that later stages were not reached. The
 * last test replaces nothing and runs the default workload to its end, first in process and then
 * as a separate program.
 */
#include "quorvel/graph_workload_road.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/read_package.hpp"
#include "quorvel/schedule_snapshot_file.hpp"
#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;
using quorvel::RunnerResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class GraphWorkloadRoad : public rt::RoadTest {};

TEST_F(GraphWorkloadRoad, ExpansionBenchmarkWritesItsJsonAndPrintsNothing) {
  std::vector<bool> caching;
  // Returns a fixed text, so the test covers how the flags and the path are passed on and not the
  // benchmark itself. It captures locals by reference, so it must not be called after this test
  // body ends.
  rt::graph_steps().benchmark_expansion = [&](const auto&, const auto& config,
                                              bool cached) -> std::expected<std::string, zur_common::Error> {
    caching.push_back(cached);
    EXPECT_EQ(config.pipeline.tile_count, 64);
    return std::string("{\n  \"stages\": []\n}");
  };
  const auto path = scratch() / "expansion.json";
  auto r = run(with_device({"--tiles", "64", "--workload", "gemm-smoke", "--benchmark-expansion", path.string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(zur_common::testing::read_text(path), "{\n  \"stages\": []\n}");
  // The benchmark ends the run before any package is written.
  EXPECT_FALSE(std::filesystem::exists(package()));

  r = run(with_device({"--tiles", "64", "--benchmark-expansion", path.string(), "--benchmark-expansion-uncached"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // One entry for each run: caching is on by default, and the uncached flag turns it off.
  EXPECT_EQ(caching, (std::vector<bool>{true, false}));

  // A file that cannot be created is named, with the system's words as its cause.
  r = run(with_device({"--tiles", "64", "--benchmark-expansion", (scratch() / "missing/e.json").string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: create " + (scratch() / "missing/e.json").string() +
                       "\n\nCaused by:\n    No such file or directory\n");
}

TEST_F(GraphWorkloadRoad, CaptureWritesTheBaselineScheduleCompactAndEnds) {
  const auto path = scratch() / "captured.json";
  auto r =
      run(with_device({"--tiles", "64", "--workload", "gemm-smoke", "--capture-exchange-schedule", path.string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  auto captured = quorvel::read_schedule_snapshot(path);
  ASSERT_TRUE(captured) << captured.error().message;
  EXPECT_EQ(captured->tile_count, 64);
  EXPECT_EQ(r.out, fmt::format("Captured {} exchange phases to {}\n", captured->phases.size(), path.string()));
  // Compact: exactly what the snapshot writer gives for what was read back.
  const auto again = scratch() / "again.json";
  // Writing back what was read and comparing the texts shows that the capture uses the same writer
  // format, without a stored copy of the schedule.
  ASSERT_TRUE(quorvel::write_schedule_snapshot(again, *captured));
  EXPECT_EQ(zur_common::testing::read_text(path), zur_common::testing::read_text(again));
  // Compact also means no newline at the end of the file.
  EXPECT_EQ(zur_common::testing::read_text(path).find('\n'), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(package()));

  r = run(with_device({"--tiles", "64", "--capture-exchange-schedule", (scratch() / "missing/c.json").string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: create " + (scratch() / "missing/c.json").string() +
                       "\n\nCaused by:\n    No such file or directory\n");
}

TEST_F(GraphWorkloadRoad, BuildWritesThePackageAndRunsWhatTheFileHolds) {
  std::vector<zur_package::Application> loaded;
  rt::graph_steps().runners.completion = [&](const auto&, const zur_package::Application& application,
                                             auto) -> RunnerResult {
    // Keeps a copy, because the reference belongs to the run and the comparison happens after it
    // has ended.
    loaded.push_back(application);
    return {};
  };
  auto r = run(with_device({}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "package=" + package().string() + " tiles=1472 hardwareTest=PASS\n");
  auto written = quorvel::read_package(package());
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_EQ(loaded.size(), 1u);
  // Ties the three together: what the runner received equals what can be read back from the file
  // on disk.
  EXPECT_EQ(loaded[0], *written);
  EXPECT_EQ(written->tiles.size(), 1472u);
}

TEST_F(GraphWorkloadRoad, CompilerErrorsEndTheRunAsTheyAre) {
  // 100 is below the limit of 1472 but is not a multiple of 64. The message must come out with no
  // added context and no cause section.
  auto r = run(with_device({"--tiles", "100"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid package build: tile count must be a nonzero multiple of 64 and at most 1472\n");
  EXPECT_FALSE(std::filesystem::exists(package()));
}

TEST_F(GraphWorkloadRoad, ExportPrintsTheScheduleLineThenEndsOrReplays) {
  std::vector<std::string> replays;
  // Records what reaches the builder and hands back an empty package, which is enough because the
  // execute step below is replaced as well.
  rt::graph_steps().build_phase_replay = [&](const zur_codegen::package::CompiledPackage& compiled, std::uint64_t phase,
                                             const zur_elf::Toolchain& toolchain, const std::filesystem::path& source)
      -> std::expected<quorvel::exchange_stress::PhaseReplayPackage, zur_common::Error> {
    replays.push_back(fmt::format("build phase={} phases={} compiler={} source={}", phase,
                                  compiled.exchange_phases.size(), toolchain.compiler.string(),
                                  source.filename().string()));
    return quorvel::exchange_stress::PhaseReplayPackage{};
  };
  rt::graph_steps().execute_exchange_replay = [&](const quorvel::Arguments& arguments, const auto&,
                                                  const quorvel::StartupValues& values, std::ostream& out,
                                                  std::ostream&) -> std::expected<void, zur_common::Error> {
    replays.push_back(fmt::format("execute samples={} bootloader={}", arguments.exchange_replay_samples,
                                  values.bootloader.filename().string()));
    out << "replayed\n";
    // Fails on purpose: the status of 1 and this message on standard error then prove that the
    // result of the replay becomes the result of the run.
    return std::unexpected(zur_common::Error::msg("replay result"));
  };
  rt::graph_steps().runners.completion = [&](auto&, auto&, auto) -> RunnerResult {
    // Reached only if the run goes on to the device after an export, which would be an error in
    // both forms below.
    ADD_FAILURE() << "an export ends the run before the device";
    return {};
  };

  // Without a replay the export ends the run.
  const auto path = scratch() / "schedule.json";
  auto exported = run(with_device({"--export-exchange-schedule", path.string()}));
  EXPECT_EQ(exported.status, 0) << exported.err;
  // The default workload has no exchange phases, so both counts are zero, yet the line is still
  // printed and the package still written.
  EXPECT_EQ(exported.out, "exchangeSchedule=" + path.string() + " tiles=1472 phases=0 transfers=0\n");
  EXPECT_TRUE(std::filesystem::exists(package()));
  EXPECT_TRUE(replays.empty());

  // With one, the export comes first, then the replay, whose result ends the run.
  auto replayed = run(with_device({"--tiles", "64", "--workload", "gemm-smoke", "--optimization-steps", "0",
                                   "--export-exchange-schedule", path.string(), "--exchange-replay-phase", "1",
                                   "--exchange-replay-samples", "9"}));
  auto schedule = quorvel::read_schedule_snapshot(path);
  ASSERT_TRUE(schedule) << schedule.error().message;
  // Counted from the file itself, so the totals on the printed line are checked against what was
  // exported. Requiring more than zero keeps the match from being an empty one.
  std::size_t transfers = 0;
  for (const auto& phase : schedule->phases) transfers += phase.transfers.size();
  EXPECT_GT(transfers, 0u);
  EXPECT_EQ(replayed.status, 1);
  EXPECT_EQ(replayed.out, fmt::format("exchangeSchedule={} tiles=64 phases={} transfers={}\n", path.string(),
                                      schedule->phases.size(), transfers) +
                              "replayed\n");
  EXPECT_EQ(replayed.err, "Error: replay result\n");
  // Exactly one build followed by one execute. The vector is still empty after the first run, so
  // both entries belong to the replay run.
  EXPECT_EQ(replays,
            (std::vector<std::string>{fmt::format("build phase=1 phases={} compiler={} source=static_runtime.S",
                                                  schedule->phases.size(), (rt::sdk_path() / "bin/zurcc").string()),
                                      "execute samples=9 bootloader=tile_bootloader_cc_zur21.elf"}));

  // The schedule file cannot be created: the path names the failure.
  auto refused = run(with_device({"--export-exchange-schedule", (scratch() / "missing/s.json").string()}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: create " + (scratch() / "missing/s.json").string() +
                             "\n\nCaused by:\n    No such file or directory\n");
}

TEST_F(GraphWorkloadRoad, InspectionReadsTheFileAndNeverTouchesTheDevice) {
  // The first run reuses a package, so one must already be on disk.
  save_package(rt::runtime_only_package());
  std::vector<std::string> inspected;
  rt::graph_steps().inspect_rows =
      [&](const zur_package::Application& application,
          std::optional<std::uint32_t> tile) -> std::expected<std::string, zur_common::Error> {
    inspected.push_back(
        fmt::format("tiles={} tile={}", application.tiles.size(), tile ? std::to_string(*tile) : "none"));
    return std::string("exchangeRows=0");
  };
  auto with_missing_device = [&](std::vector<std::string> options) {
    auto args = with_device(std::move(options));
    // Relies on with_device putting the device path at index 4. If the layout of that command line
    // changes, this index has to follow, or the test would overwrite some other argument.
    args[4] = "/nonexistent";
    return args;
  };
  auto reused = run(with_missing_device({"--reuse-package", "--inspect-exchanges", "--inspect-exchange-tile", "5"}));
  EXPECT_EQ(reused.status, 0) << reused.err;
  EXPECT_EQ(reused.out, "exchangeRows=0\n");
  // Together with the path that does not exist, this shows that inspection never opened the
  // device.
  EXPECT_FALSE(sim->is_open());

  auto built = run(with_missing_device({"--inspect-exchanges"}));
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "exchangeRows=0\n");
  // The first entry carries the chosen tile; the second, from a run without the tile option, shows
  // that no tile is passed then.
  EXPECT_EQ(inspected, (std::vector<std::string>{"tiles=1472 tile=5", "tiles=1472 tile=none"}));

  // A reused package that is not there.
  std::filesystem::remove(package());
  auto missing = run(with_missing_device({"--reuse-package", "--inspect-exchanges"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: open " + package().string() + "\n\nCaused by:\n    No such file or directory\n");
}

// The default workload from end to end with the real completion check: the
// runtime-only package is built, written, read back, loaded and checked.
TEST_F(GraphWorkloadRoad, DiagnosticWorkloadPassesEndToEnd) {
  std::ostringstream out;
  std::ostringstream err;
  int status = 0;
  {
    // The block limits the change of working directory to the run itself.
    quorvel_test::WorkingDirectory cd(scratch());
    status = quorvel::run_main(quorvel_test::command(with_device({})), out, err);
  }
  // Skips only for this one message together with a nonzero status. Other failures fall through to
  // the checks below and fail the test.
  if (status != 0 && err.str().find("is not built yet") != std::string::npos) {
    GTEST_SKIP() << "the completion check is not built in this tree: " << err.str();
  }
  const std::string pass = "package=" + package().string() + " tiles=1472 hardwareTest=PASS\n";
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(out.str(), pass);

  // The same from the shell, on the device the program offers itself.
  std::filesystem::remove(package());
  // The child process inherits this setting. Log lines mixed into its output would break the exact
  // comparison with the single pass line.
  zur_common::testing::EnvOverride quiet("SPDLOG_LEVEL", "off");
  rt::ProgramProcess program(with_device({}));
  // Starts at a value that is not success, so a status that was never filled in fails the check.
  int exit_status = -1;
  const auto text = program.finish(&exit_status);
  EXPECT_EQ(exit_status, 0) << text;
  EXPECT_EQ(text, pass);
}

}  // namespace
