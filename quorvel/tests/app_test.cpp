/*
 * Runs the program's entry point on whole command lines and checks the exit status, both output
 * streams and which road, if any, took over. Most tests go through the fixture's `run`, where a
 * recording road stores what it was handed in `last_handover()` and fails with `road_error()` when
 * a test sets one. That record outlives a single run, so a test that has already reached a road
 * clears it before relying on it again. The remaining tests call `run_main` with a road that
 * throws, or start a separate process where logging setup, the real exit status or a memory limit
 * matters.
 */
#include "quorvel/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/tests/test_support.hpp"
#include "zur-common/log.hpp"
#include "zur-common/memory_shortfall.hpp"

namespace app_test {

namespace {

using namespace quorvel_test;
using quorvel::Road;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class App : public ProgramTest {};

TEST_F(App, VersionHelpAndParseErrorsEndWithTheParsersStatus) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quorvel 0.1.0\n");
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Build, load, and diagnose the quorvel ZUR21 package\n"));

  // A parse error ends the run before the package directory is made.
  const auto package = scratch() / "made/p.zurexe";
  auto refused = run({"cfg", "--sdk", "sdk", "--package", package.string(), "--bogus"});
  // Status 2 with a lowercase `error: ` marks a command line that cannot be parsed. Failures after
  // parsing give status 1 and start with `Error: `.
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, StartsWith("error: "));
  EXPECT_FALSE(fs::exists(package.parent_path()));
  EXPECT_FALSE(last_handover());
}

TEST_F(App, ChecksAndRoadFailuresPrintTheErrorChain) {
  // 65536 is one more than a 16-bit tile count can hold (65535). The parser accepts it and the
  // later check refuses it, hence status 1 and not 2.
  auto one = run({"cfg", "--sdk", "sdk", "--tiles", "65536"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out, "");
  expect_golden("failure_one_cause.txt", one.err);
  EXPECT_FALSE(last_handover());

  // `msg` is the root cause and each `context` wraps what came before, so "run failed" is the
  // outermost message and the other three are its causes. One of them spans two lines, so the
  // golden text also fixes how a line break inside a cause is laid out.
  road_error() = zur_common::Error::msg("device timeout: HSP register 0x3030: expected 1, observed 0")
                     .context("first line of a cause\nits second line")
                     .context("read /tmp/quorvel.zurexe")
                     .context("run failed");
  auto three = run({"cfg", "--sdk", "sdk"});
  EXPECT_EQ(three.status, 1);
  expect_golden("failure_three_causes.txt", three.err);

  // An error without context prints as a single line, with no "Caused by:" section.
  road_error() = zur_common::Error::msg("no cause");
  EXPECT_EQ(run({"cfg", "--sdk", "sdk"}).err, "Error: no cause\n");
}

TEST_F(App, HandsOverToTheFirstMatchingRoad) {
  struct Case {
    std::vector<std::string> args;
    Road road;
  };
  // The rows that combine options fix the precedence: exchange-stress wins over a replay schedule,
  // a schedule wins over gemm-smoke, and with neither the graph workload is the default.
  const std::vector<Case> cases = {
      {{}, Road::GraphWorkload},
      {{"--workload", "gemm-smoke"}, Road::GraphWorkload},
      {{"--workload", "exchange-stress"}, Road::ExchangeStress},
      {{"--replay-exchange-schedule", "s.json", "--exchange-replay-phase", "3"}, Road::ScheduleReplay},
      {{"--workload", "gemm-smoke", "--replay-exchange-schedule", "s.json", "--exchange-replay-phase", "3"},
       Road::ScheduleReplay},
      {{"--workload", "exchange-stress", "--replay-exchange-schedule", "s.json", "--exchange-replay-phase", "3"},
       Road::ExchangeStress},
      {{"--workload", "exchange-stress", "--diagnostic-run"}, Road::ExchangeStress},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cfg", "--sdk", "/sdk", "--package", (scratch() / "p.zurexe").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Without the reset, a run that never reached a road would be judged by the previous case's
    // record.
    last_handover().reset();
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_TRUE(last_handover());
    EXPECT_EQ(last_handover()->road, c.road) << args.back();
  }

  // The road gets the parsed arguments beside the values derived from them: `--mlp-dim 64` stays
  // 64 in `arguments`, while `values` holds a hidden width of 256 that no option names. The
  // bootloader path comes from the SDK, the runtime source from the source tree.
  auto r = run({"cfg", "--sdk", "/sdk", "--tiles", "64", "--workload", "siglip-mlp-benchmark", "--mlp-dim", "64",
                "--package", (scratch() / "p.zurexe").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& values = last_handover()->values;
  EXPECT_EQ(values.tile_count, 64u);
  EXPECT_EQ(values.mlp_hidden_width, 256u);
  EXPECT_EQ(values.bootloader, "/sdk/bin/zur/tile_bootloader_cc_zur21.elf");
  EXPECT_EQ(values.runtime_source, zur_common::testing::source_dir() / "device/static_runtime.S");
  EXPECT_EQ(last_handover()->arguments.mlp_dim, 64u);
}

TEST_F(App, CreatesThePackageDirectoryBeforeTheChecks) {
  const auto directory = scratch() / "a/b";
  // The tile count makes the run fail in its checks, so a directory that exists afterwards must
  // have been made before them.
  auto r = run({"cfg", "--sdk", "sdk", "--package", (directory / "p.zurexe").string(), "--tiles", "65536"});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(fs::is_directory(directory));
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022, for example, the directory must have mode 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);

  const auto reused = scratch() / "reused";
  // A reused package has to exist already, so no directory is made for it. The run still succeeds
  // because the recording road does not open the package.
  EXPECT_EQ(run({"cfg", "--sdk", "sdk", "--reuse-package", "--package", (reused / "p.zurexe").string()}).status, 0);
  EXPECT_FALSE(fs::exists(reused));

  // A package without a directory part needs none.
  EXPECT_EQ(run({"cfg", "--sdk", "sdk", "--package", "p.zurexe"}).status, 0);

  // A regular file in the middle of the path makes creating the directory fail for every user,
  // which missing permissions would not do for root.
  zur_common::testing::write_text(scratch() / "file", "");
  const auto blocked = scratch() / "file/sub";
  last_handover().reset();
  auto failed = run({"cfg", "--sdk", "sdk", "--package", (blocked / "p.zurexe").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, StartsWith("Error: create " + blocked.string() + "\n\nCaused by:\n    "));
  EXPECT_FALSE(last_handover());
}

TEST_F(App, LoadsDotenvBeforeParsingAndTheEnvironmentWins) {
  zur_common::testing::write_text(scratch() / ".env", "ZUR_SDK_ENABLED=/dotenv/sdk\n");
  ASSERT_EQ(run({"cfg"}).status, 0);
  EXPECT_EQ(last_handover()->arguments.sdk, "/dotenv/sdk");
  EXPECT_EQ(last_handover()->values.bootloader, "/dotenv/sdk/bin/zur/tile_bootloader_cc_zur21.elf");

  // The `.env` file is still in place, so in this run both sources name an SDK.
  EnvOverride environment("ZUR_SDK_ENABLED", "/environment/sdk");
  ASSERT_EQ(run({"cfg"}).status, 0);
  EXPECT_EQ(last_handover()->arguments.sdk, "/environment/sdk");
}

// Logging starts after `.env` is loaded, so its format may come from there.
// The check runs in a fresh process, where no log writer is installed yet.
TEST_F(App, StartsLoggingAfterLoadingDotenv) {
  // The "threadsafe" style executes the test binary again for the child instead of only forking,
  // so no log state of earlier tests carries over. Clearing both variables leaves `.env` as the
  // source of the format and keeps an outside level from dropping the probe. The child points
  // standard output at standard error because EXPECT_EXIT matches only the latter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EnvOverride format("ZUR_LOG_FORMAT", std::nullopt);
  EnvOverride level("SPDLOG_LEVEL", std::nullopt);
  zur_common::testing::write_text(scratch() / ".env", "ZUR_LOG_FORMAT=json\n");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        run({"--version"});
        ZUR_LOG(Info, "quorvel", "probe");
        std::fflush(stdout);
        // _Exit skips the fixture's destructor, which would remove this process's own scratch directory.
        std::error_code ignored;
        fs::remove_all(scratch(), ignored);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\\{.*\"fields\":\\{\"message\":\"probe\"\\}\\}");
}

// The process `main` returns the status of `run_main`.
TEST_F(App, TheProgramExitsWithTheRunsStatus) {
  const auto program = zur_common::testing::binary_dir() / "quorvel/quorvel";
  // The shell appends the program's exit status to the text, so one string holds both streams and
  // the status. `env -u` keeps an SDK set by the caller from changing the result.
  auto shell = [&](const std::string& args) {
    const std::string command = "cd '" + scratch().string() + "' && env -u ZUR_SDK_ENABLED '" + program.string() +
                                "' " + args + " 2>&1; echo status=$?";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
    return output;
  };
  EXPECT_EQ(shell("--version"), "quorvel 0.1.0\nstatus=0\n");
  EXPECT_THAT(shell(""), AllOf(StartsWith("error: CONFIGURATION is required\n"), HasSubstr("status=2\n")));
  EXPECT_THAT(shell("cfg --sdk sdk --tiles 65536"),
              AllOf(StartsWith("Error: tile count exceeds u16\n"), HasSubstr("status=1\n")));
}

// A road that runs out of memory ends the run like any failing step.
TEST_F(App, AFailedAllocationEndsTheRunWithAnError) {
  // This test passes its own roads to `run_main` directly, so it has to enter the scratch
  // directory itself.
  WorkingDirectory cd(scratch());
  quorvel::Roads roads = recording_roads();
  roads.graph_workload = [](const quorvel::Arguments&, const quorvel::StartupValues&, std::ostream&,
                            std::ostream&) -> std::expected<void, zur_common::Error> { throw std::bad_alloc(); };
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(quorvel::run_main(command({"cfg", "--sdk", "sdk"}), out, err, roads), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Error: out of memory: a memory allocation failed\n");

  // A shortfall found before allocating says which memory fell short.
  roads.graph_workload = [](const quorvel::Arguments&, const quorvel::StartupValues&, std::ostream&,
                            std::ostream&) -> std::expected<void, zur_common::Error> {
    // The exception's own text takes the place of the generic sentence after "out of memory: ".
    throw zur_common::MemoryShortfall("the tile memory needs 2.0 MiB, but the memory cgroup leaves 1.0 MiB");
  };
  std::ostringstream short_err;
  EXPECT_EQ(quorvel::run_main(command({"cfg", "--sdk", "sdk"}), out, short_err, roads), 1);
  EXPECT_EQ(short_err.str(),
            "Error: out of memory: the tile memory needs 2.0 MiB, but the memory cgroup leaves 1.0 MiB\n");
}

// Under a tight address-space limit the program still starts, reaches its
// checks and reports: no BLAS threads (each with its stack and buffers) are
// started before the program has chosen how many it wants (a library that
// starts them at load either dies or retries its allocations without end).
TEST_F(App, TheProgramStartsUnderATightAddressSpaceLimit) {
  const auto program = zur_common::testing::binary_dir() / "quorvel/quorvel";
  // `ulimit -v` counts KiB, so the limit is 307,200,000 bytes, and `&&` keeps the program from
  // running without it. If the program hangs, `timeout` ends it after 120 seconds with status 124,
  // which fails the check below. The thread-count variables are removed because a value set by the
  // caller could hide threads started at load.
  const std::string command = "cd '" + scratch().string() +
                              "' && ulimit -v 300000 && timeout 120 env -u ZUR_SDK_ENABLED -u OPENBLAS_NUM_THREADS "
                              "-u OMP_NUM_THREADS '" +
                              program.string() + "' cfg --sdk sdk --tiles 65536 2>&1; echo status=$?";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  EXPECT_THAT(output, AllOf(StartsWith("Error: tile count exceeds u16\n"), HasSubstr("status=1\n")));
}

}  // namespace

}  // namespace app_test
