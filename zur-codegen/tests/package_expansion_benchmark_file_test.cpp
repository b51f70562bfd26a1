/*
 * Pins the text form of an expansion benchmark record and the write of that text to disk. One
 * fully populated record is turned into text, compared with a stored golden file, and then written
 * and read back to show that the file holds the same text. A second test covers the default record
 * and the number forms of the milliseconds, checking just the ends of the text that matter.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zur-codegen/package/benchmark/expansion_benchmark_json.hpp"
#include "zur-common/testing/golden.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

namespace bench = zur_codegen::package::benchmark;

// Every form the file has: integral and fractional milliseconds, null and
// present memory samples, counts up to the largest u64, two categories.
bench::ExpansionBenchmark full_record() {
  bench::ExpansionBenchmark r;
  r.planning_ms = 12;
  r.process_memory = {
      {"start", bench::ProcessMemory{1048576, 1048576}},
      {"mid", bench::ProcessMemory{2097152, 2101248}},
      {"expanded", bench::ProcessMemory{3145728, 4194304}},
      {"footprint", std::nullopt},
      {"tile_lists", bench::ProcessMemory{125952, std::numeric_limits<std::uint64_t>::max()}},
      {"after_plan_drop", std::nullopt},
  };
  r.baseline = bench::ExpansionStatistics{
      .mid_operations = 4,
      .mid_values = 11,
      .expand_ms = 0.25,
      .tile_lists_ms = 1.5,
      .footprint_ms = 3,
      .estimated_row_bytes = 4096,
      .maximum_transfer_chunks_per_tile = 17,
      .geometry = {3, 5, 40},
      .clone_shards_ms = 0.1,
      .clone_kernel_runs_ms = 1e-7,
      .shards = 2944,
      .kernels = 1472,
      .local_copies = 0,
      .exchange_phases = 2,
      .logical_transfers = 7,
      .recipients = 9,
      .panel_mappings = 1,
  };
  r.fragment_cache = {0, 0, 6};
  r.copy_plan_cache = {2, 5, 2};
  r.selection_reuse = {{"other", {2, 2}}, {"compute", {3, 1}}};
  return r;
}

TEST(ExpansionBenchmarkFile, MatchesTheGoldenTextAndIsWrittenWhole) {
  const std::string text = bench::expansion_benchmark_text(full_record());
  zur_common::testing::expect_golden(
      zur_common::testing::source_dir() / "zur-codegen/tests/golden/expansion-benchmark.json", text);

  const zur_common::testing::ScratchDir scratch;
  const auto path = scratch.path() / "benchmark.json";
  // The path already holds other text, so the comparison after the write would fail if the writer
  // appended or left old bytes behind.
  zur_common::testing::write_text(path, "an earlier file");
  ASSERT_TRUE(bench::write_expansion_benchmark(path, full_record()).has_value());
  EXPECT_EQ(zur_common::testing::read_text(path), text);
  // The parent directory "missing" does not exist in the scratch directory, and the writer must
  // report that as a failure instead of creating it.
  EXPECT_FALSE(bench::write_expansion_benchmark(scratch.path() / "missing" / "benchmark.json", full_record()));
}

TEST(ExpansionBenchmarkFile, EmptyMapsAndMillisecondForms) {
  bench::ExpansionBenchmark empty;
  const std::string text = bench::expansion_benchmark_text(empty);
  EXPECT_TRUE(text.starts_with("{\n  \"planning_ms\": 0,\n  \"process_memory\": {},\n  \"baseline\": {\n")) << text;
  EXPECT_TRUE(text.ends_with("\n  \"selection_reuse\": {}\n}")) << text;

  struct Case {
    double ms;
    std::string text;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal itself rounds to
  // 9007199254740992, hence the expected text.
  const std::vector<Case> cases = {
      {12, "12"},
      {0.5, "0.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-7, "1e-7"},
      {123456789012, "123456789012"},
      {9007199254740993.0, "9007199254740992"},
      {1e300, "1e300"},
  };
  for (const Case& c : cases) {
    bench::ExpansionBenchmark record;
    record.planning_ms = c.ms;
    const std::string written = bench::expansion_benchmark_text(record);
    // The comma and newline after the number are part of the prefix, so 12 written as "12.0" would
    // not pass for "12".
    EXPECT_TRUE(written.starts_with("{\n  \"planning_ms\": " + c.text + ",\n"))
        << c.ms << ": " << written.substr(0, 40);
  }
}

}  // namespace
