// The event every benchmark run logs: the device cycles its profile measured
// over every timed tile, beside the compiler's final estimate when the run
// has one, which a run of a package it has just built has.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/benchmark_cycles.hpp"
#include "quorvel/tests/profile_outputs.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-common/testing/scratch.hpp"

namespace benchmark_cycles_event_test {

using quorvel_profile_outputs::profile_outputs;
using quorvel_profile_outputs::ProfileOutputs;

std::vector<std::string> events(const ProfileOutputs& p, std::optional<std::uint64_t> estimate) {
  return zur_common::testing::logged_events(
      "warn,quorvel=info", [&] { quorvel::log_benchmark_cycles("gemm-benchmark", p.bindings, p.image, estimate); });
}

TEST(BenchmarkCyclesEvent, MeasuredCyclesBesideTheEstimate) {
  struct Case {
    const char* name;
    ProfileOutputs outputs;
    std::optional<std::uint64_t> estimate;
    std::string event;
  };
  const std::vector<Case> cases{
      // Three timed tiles, the slowest 1,000 cycles.
      {"profiled, with an estimate", profile_outputs({100, 5, 7}, {400, 25, 1007}), 900,
       "benchmark device cycles workload=\"gemm-benchmark\" cycles=Some(1000) minimum_tile_cycles=Some(20) "
       "timed_tiles=3 final_estimate_cycles=Some(900)"},
      {"profiled, without an estimate", profile_outputs({0, 50}, {300, 350}), std::nullopt,
       "benchmark device cycles workload=\"gemm-benchmark\" cycles=Some(300) minimum_tile_cycles=Some(300) "
       "timed_tiles=2 final_estimate_cycles=None"},
      // A package built without profiling has nothing to measure; the run still says so.
      {"no profile bindings", ProfileOutputs{}, 900,
       "benchmark device cycles workload=\"gemm-benchmark\" cycles=None minimum_tile_cycles=None timed_tiles=0 "
       "final_estimate_cycles=Some(900)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = events(c.outputs, c.estimate);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].ends_with(c.event)) << lines[0];
  }
}

// The number a log line gives `key`, none when the line has no such field.
std::optional<std::uint64_t> field_value(std::string_view line, std::string_view key) {
  const std::string marker = fmt::format(" {}=", key);
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + marker.size());
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc{} || end == rest.data()) return std::nullopt;
  return value;
}

// The program builds a small GEMM benchmark, whose plan search replaces its
// incumbent and assembles candidates after the one it accepts, then runs it
// on the executing simulated device: the run's event carries the estimate
// of the package the search accepted, not the last one assembly costed.
TEST(BenchmarkCyclesEvent, BuiltPackageCarriesTheEstimateTheSearchAcceptedIt) {
  namespace rt = quorvel_road_test;
  rt::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("benchmark-cycles-event");
  const zur_common::testing::EnvOverride level(
      "SPDLOG_LEVEL", "warn,zur_codegen::package::local=info,zur_codegen::package::assembly=info,quorvel=info");
  const zur_common::testing::EnvOverride format("ZUR_LOG_FORMAT", std::nullopt);
  rt::ProgramProcess program({rt::capture_path().string(), "--sdk", rt::sdk_path().string(), "--device", "sim:z600",
                              "--tiles", "64", "--package", (scratch.path() / "g.zurexe").string(), "--workload",
                              "gemm-benchmark", "--benchmark-rows", "1024", "--benchmark-inner", "64",
                              "--benchmark-columns", "64"});
  int status = -1;
  const std::string text = program.finish(&status);
  ASSERT_EQ(status, 0) << text;

  // The incumbent's cycles, then each accepted improvement's: the last is the package's.
  std::optional<std::uint64_t> accepted;
  std::set<std::uint64_t> costed;
  std::vector<std::string> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.contains(": validated search incumbent ")) accepted = field_value(line, "cycles");
    if (line.contains(": accepted ") && line.contains(" improvement ")) accepted = field_value(line, "after");
    if (line.contains(": costed final placed program ")) {
      if (auto cycles = field_value(line, "final_cycles")) costed.insert(*cycles);
    }
    if (line.contains(": benchmark device cycles ")) events.push_back(line);
  }
  ASSERT_TRUE(accepted.has_value()) << text;
  EXPECT_TRUE(costed.contains(*accepted)) << text;
  ASSERT_EQ(events.size(), 1u) << text;
  EXPECT_TRUE(events[0].ends_with(fmt::format(" timed_tiles=64 final_estimate_cycles=Some({})", *accepted)))
      << events[0];
}

}  // namespace benchmark_cycles_event_test
