/*
 * Checks the mid-to-low expansion benchmark against three references: an expansion put together by
 * hand in the test, the events logged while screening and benchmarking, and the JSON file it
 * writes. Three tests share one pair of 64-tile runs, cached and uncached, built on first use and
 * read-only from then on. The others run the benchmark themselves on a repeat, on a config that
 * cannot be planned, and on the 1472-tile smoke workloads. For the file check, mirror structs are
 * filled by the JSON reader and then converted to the benchmark's own record, so one equality
 * covers writing and reading.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/exchange_storage/program_footprint.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/graph/region_builder.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/package/benchmark/benchmark_mid_expansion.hpp"
#include "zur-codegen/package/benchmark/expansion_benchmark_json.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/testing/json_value.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

namespace bench = zur_codegen::package::benchmark;
namespace mid = zur_codegen::mid;
namespace low = zur_codegen::low;
namespace estimate = zur_codegen::estimate;

// The names are in alphabetical order, not in the order of the run, because the count test
// compares them as a whole with the keys it meets while walking process_memory. A new stage has to
// go in at its sorted place.
const std::vector<std::string> kBenchmarkStages = {"after_plan_drop", "expanded",  "footprint", "mid",
                                                   "start",           "tile_lists"};

// Plans with the baseline lowering directly, with no benchmark around it, so that the tests have a
// program to compare with that does not come from the code under test. It takes the same graph and
// config as the benchmarked run, or the counts could not be expected to agree.
mid::MidProgram plan_plainly(const zur_codegen::graph::ComputeGraph& graph, const mid::PipelineConfig& config) {
  auto program = mid::lower_baseline(graph, config, estimate::cycles::Zur21CostModel{});
  ZUR_ASSERT(program.has_value(), "the workload plans");
  return std::move(*program);
}

// Recurses into repeat bodies. A repeat adds what its body holds and nothing for itself, and its
// iteration count is not multiplied in: a repeat of 4 over two operations gives 2, not 3 or 8.
std::uint64_t non_repeat_operation_count(const std::vector<mid::MidOperation>& operations) {
  std::uint64_t count = 0;
  for (const mid::MidOperation& op : operations) {
    const auto* repeat = std::get_if<mid::MidRepeat>(&op.kind.value);
    count += repeat != nullptr ? non_repeat_operation_count(repeat->body.operations) : 1;
  }
  return count;
}

// Adds the occurrences over the categories and leaves the distinct counts out, since only
// occurrences can be set against a count of operations.
std::uint64_t total_selection_occurrences(const bench::ExpansionBenchmark& record) {
  std::uint64_t total = 0;
  for (const auto& [name, reuse] : record.selection_reuse) total += reuse.occurrences;
  return total;
}

// mlp-smoke at 64 tiles, benchmarked once with the ordinary cache and once
// with the disabled one; the events of the cached run kept.
struct Mlp64 {
  // Initialised before the constructor body runs, which needs it. Both runs take this graph and
  // config, so the cache flag is the one input that differs between them.
  baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(64);
  // Optional because the records are assigned in the constructor body, out of the run's result.
  // Once the constructor is through, both hold a value and the tests dereference them without
  // asking.
  std::optional<bench::ExpansionBenchmark> cached;
  std::optional<bench::ExpansionBenchmark> uncached;
  std::vector<zur_common::testing::JsonValue> events;

  Mlp64() {
    // Only the cached run happens inside the capture. The uncached one below stays outside, so
    // that its messages cannot mix with these and a test can expect exactly one benchmark event.
    events = package_search_test::events_of([&] {
      auto run = bench::benchmark_mid_expansion(workload.graph, workload.config, true);
      ZUR_ASSERT(run.has_value(), "mlp-smoke benchmarks");
      cached = std::move(*run);
    });
    auto run = bench::benchmark_mid_expansion(workload.graph, workload.config, false);
    ZUR_ASSERT(run.has_value(), "mlp-smoke benchmarks uncached");
    uncached = std::move(*run);
  }
};

// The static is built on the first call and shared by the tests of this process, which saves
// repeating two benchmark runs per test. It is const, so a test that wants to change a record has
// to copy it first.
const Mlp64& mlp64() {
  static const Mlp64 runs;
  return runs;
}

// Repeats plan, expansion and footprint by hand and compares each count with the one the benchmark
// recorded.
TEST(MidExpansionBenchmark, CountsMatchAnIndependentExpansionOfThePlainPlan) {
  const Mlp64& runs = mlp64();
  const bench::ExpansionBenchmark& r = *runs.cached;
  const mid::MidProgram program = plan_plainly(runs.workload.graph, runs.workload.config);
  // One analysis object goes through the expansion and then the footprint. Its three counters are
  // therefore read only after both calls, as the geometry check below does; reading them earlier
  // could miss what the footprint adds.
  estimate::geometry::GeometryAnalysis analysis;
  auto graph = low::expand::expand_tiles_analyzed(program, false,
                                                  std::make_shared<low::expand::cache::ExpansionCache>(), analysis);
  ASSERT_TRUE(graph.has_value());
  const auto footprint = estimate::exchange_storage::program_footprint_analyzed(**graph, analysis);
  ASSERT_TRUE(footprint.has_value());
  const low::graph::TileGraph& g = **graph;

  // An exchange counts once as a transfer and once per destination as a recipient: one exchange
  // with three destinations adds 1 and 3. It adds to the panels only if its copy order is Panels.
  std::uint64_t transfers = 0, recipients = 0, panels = 0;
  for (const auto& phase : g.exchange_phases) {
    for (const auto& exchange : phase.exchanges) {
      ++transfers;
      recipients += exchange.destinations.size();
      panels += exchange.order == low::copy::CopyOrder::Panels ? 1 : 0;
    }
  }
  const bench::ExpansionStatistics& s = r.baseline;
  EXPECT_EQ(s.mid_operations, program.operations.size());
  EXPECT_EQ(s.mid_values, program.values.size());
  EXPECT_EQ(s.shards, g.values.size());
  EXPECT_EQ(s.kernels, g.kernel_runs.size());
  EXPECT_EQ(s.local_copies, g.copies.size());
  EXPECT_EQ(s.exchange_phases, g.exchange_phases.size());
  EXPECT_EQ(s.logical_transfers, transfers);
  EXPECT_EQ(s.recipients, recipients);
  EXPECT_EQ(s.panel_mappings, panels);
  // Holds as long as no exchange is without destinations on average, which would make it a
  // transfer to nobody.
  EXPECT_GE(s.recipients, s.logical_transfers);
  EXPECT_EQ(s.maximum_transfer_chunks_per_tile, footprint->maximum_transfer_chunks_per_tile);
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // comma in the array's template arguments.
  EXPECT_EQ(s.geometry, (std::array<std::uint64_t, 3>{analysis.view_count(), analysis.copy_count(),
                                                      analysis.receive_rows_count()}));
  // Equality alone would also hold between counters that had both stayed at zero.
  EXPECT_GT(s.geometry[0], 0u);

  // The selections are collected again from the separately planned program, so this also shows
  // that two plans of the same graph and config select alike.
  bench::SelectionCategories categories;
  bench::selections_in(program, program.operations, categories);
  EXPECT_EQ(r.selection_reuse, bench::selection_reuse(categories));

  // Times differ from run to run, so nothing beyond their sign can be expected.
  for (const double ms :
       {r.planning_ms, s.expand_ms, s.tile_lists_ms, s.footprint_ms, s.clone_shards_ms, s.clone_kernel_runs_ms}) {
    EXPECT_GE(ms, 0.0);
  }
  // Collects the names while checking each reading, then compares the whole list, so a missing
  // stage and an unexpected one both fail. A stage without a reading ends the test before it is
  // dereferenced.
  std::vector<std::string> stages;
  for (const auto& [stage, memory] : r.process_memory) {
    stages.push_back(stage);
    ASSERT_TRUE(memory.has_value()) << stage;
    EXPECT_GE(memory->peak_resident_bytes, memory->resident_bytes) << stage;
  }
  EXPECT_EQ(stages, kBenchmarkStages);
}

// Ties the recorded row bytes to what the ordinary screening logs for the same plan, and the
// logged times to those in the record.
TEST(MidExpansionBenchmark, RowBytesAsScreenedAndTheEventWithItsTimes) {
  const Mlp64& runs = mlp64();
  const mid::MidProgram program = plan_plainly(runs.workload.graph, runs.workload.config);
  // The screening runs for its events here; its own result only has to be truthy. It gets a new
  // cache, so nothing carries over from the shared runs.
  const auto events = package_search_test::events_of([&] {
    EXPECT_TRUE(zur_codegen::package::expand_and_screen(program, runs.workload.config, std::nullopt,
                                                        std::make_shared<low::expand::cache::ExpansionCache>()));
  });
  const auto screened = package_search_test::with_message(events, "screened exchange table geometry");
  // Asserted and not just expected, because the next line indexes the first event.
  ASSERT_EQ(screened.size(), 1u);
  // Event fields are compared as text, hence the conversion of the number.
  EXPECT_EQ(screened[0]["fields"]["estimated_row_bytes"], std::to_string(runs.cached->baseline.estimated_row_bytes));
  EXPECT_GT(runs.cached->baseline.estimated_row_bytes, 0u);

  // These events were kept when the shared runs were built, so the benchmark is not run again and
  // its times belong to the very record they are compared with.
  const auto benchmarked = package_search_test::with_message(runs.events, "benchmarked mid-to-low expansion");
  ASSERT_EQ(benchmarked.size(), 1u);
  EXPECT_EQ(benchmarked[0]["level"], "INFO");
  EXPECT_EQ(benchmarked[0]["target"], "zur_codegen::package::benchmark");
  const auto& fields = benchmarked[0]["fields"];
  // The times have to be formatted with debug_string, since the comparison is of text: another
  // rendering of the same double would not match.
  EXPECT_EQ(fields["expand_ms"], zur_common::debug_string(runs.cached->baseline.expand_ms));
  EXPECT_EQ(fields["tile_lists_ms"], zur_common::debug_string(runs.cached->baseline.tile_lists_ms));
}

// Compares the two shared runs: the uncached one has to leave its first two counters at zero and
// still build the same thing.
TEST(MidExpansionBenchmark, DisabledCacheCountsNothing) {
  const Mlp64& runs = mlp64();
  const bench::ExpansionBenchmark& on = *runs.cached;
  const bench::ExpansionBenchmark& off = *runs.uncached;
  // The sum is tested because it is enough that one of the two caches was used.
  EXPECT_GT(on.fragment_cache[0] + on.copy_plan_cache[0], 0u);
  // Only the first two of the three counters are held to zero; the third is left open.
  for (const auto& counters : {off.fragment_cache, off.copy_plan_cache}) {
    EXPECT_EQ(counters[0], 0u);
    EXPECT_EQ(counters[1], 0u);
  }
  // The cache changes how, not what, the expansion builds.
  bench::ExpansionStatistics untimed_on = on.baseline, untimed_off = off.baseline;
  // Works on copies, as the shared records are const. The five times are cleared because they can
  // never be expected to agree, which leaves the counts to the equality below. A further time
  // field in the statistics would have to be cleared here too.
  for (auto* s : {&untimed_on, &untimed_off}) {
    s->expand_ms = s->tile_lists_ms = s->footprint_ms = s->clone_shards_ms = s->clone_kernel_runs_ms = 0;
  }
  EXPECT_EQ(untimed_on, untimed_off);
  EXPECT_EQ(on.selection_reuse, off.selection_reuse);
}

// A 64-tile repeat carrying the parameter "p" through two GELUs.
struct BenchmarkRepeatWorkload {
  zur_codegen::graph::ComputeGraph graph;
  mid::PipelineConfig config{64};

  BenchmarkRepeatWorkload() {
    namespace g = zur_codegen::graph;
    const auto p = *graph.parameter("p", g::TensorShape{64, 64});
    // The config is moved into with_input and the result assigned back, so the member ends up with
    // the input format added.
    config =
        std::move(config).with_input(p, baseline_smoke::f16_format(mid::layout::Layout::block_major_matrix(64, 64)));
    // There is one carried value, p, so the body reads args.carried[0] and returns a vector of one
    // value, which takes its place in the next of the 4 iterations.
    const auto results =
        graph.repeat(4, {p}, {}, {},
                     [](g::RegionBuilder& body,
                        const g::RepeatArguments& args) -> std::expected<std::vector<g::ValueId>, g::GraphError> {
                       auto once = body.gelu(args.carried[0]);
                       if (!once) return std::unexpected(once.error());
                       // The second GELU matters to the test below: a body of one operation would
                       // give the same count as the repeat that holds it, and the two ways of
                       // counting could not be told apart.
                       auto twice = body.gelu(*once);
                       if (!twice) return std::unexpected(twice.error());
                       return std::vector<g::ValueId>{*twice};
                     });
    ZUR_ASSERT(results.has_value(), "the repeat graph builds");
    (void)graph.set_outputs(*results);
  }
};

// The record counts operations in two ways: mid_operations is the length of the top-level list,
// while the selections also reach into repeat bodies.
TEST(MidExpansionBenchmark, RepeatBodiesCountAsSelectionsButNotAsOperations) {
  const BenchmarkRepeatWorkload w;
  const mid::MidProgram program = plan_plainly(w.graph, w.config);
  const auto r = bench::benchmark_mid_expansion(w.graph, w.config, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->baseline.mid_operations, program.operations.size());
  const std::uint64_t walked = non_repeat_operation_count(program.operations);
  // A precondition of the test, not a result. A plan of one repeat over two operations has 1 at
  // the top level and 2 walked; with equal numbers the last check would prove nothing.
  ASSERT_GT(walked, program.operations.size()) << "the plan has a repeat with at least two body operations";
  EXPECT_EQ(total_selection_occurrences(*r), walked);
}

TEST(MidExpansionBenchmark, PlanningFailureIsMid) {
  baseline_smoke::Workload workload = baseline_smoke::gemm_smoke(64);
  // Set after the workload is built, so the graph and the rest of the config stay valid and
  // planning is what fails.
  workload.config.tile_count = 0;
  const auto r = bench::benchmark_mid_expansion(workload.graph, workload.config, true);
  ASSERT_FALSE(r.has_value());
  // The lowering error has to come out as it is, wrapped in the package error, so a caller can
  // still tell which planning step refused.
  EXPECT_EQ(r.error(),
            zur_codegen::package::PackageBuildError(mid::LoweringError{mid::LoweringError::EmptyTileGroup{}}))
      << r.error().message();
}

// The benchmark file read back by the strict reader, into records of its own.
struct BenchmarkFileMemory {
  std::uint64_t resident_bytes = 0, peak_resident_bytes = 0;
};
// The names and the references after them pair up by position. Swapping two of the same type would
// still compile and would show only in the comparison with the original record.
zur_common::json::Status read_json(zur_common::json::Reader& r, BenchmarkFileMemory& m) {
  static constexpr zur_common::json::Field kFields[] = {{"resident_bytes"}, {"peak_resident_bytes"}};
  return r.read_fields("struct ProcessMemory", kFields, m.resident_bytes, m.peak_resident_bytes);
}
struct BenchmarkFileReuse {
  std::uint64_t occurrences = 0, distinct = 0;
};
zur_common::json::Status read_json(zur_common::json::Reader& r, BenchmarkFileReuse& m) {
  static constexpr zur_common::json::Field kFields[] = {{"occurrences"}, {"distinct"}};
  return r.read_fields("struct SelectionReuse", kFields, m.occurrences, m.distinct);
}
struct BenchmarkFileStatistics {
  std::uint64_t mid_operations = 0, mid_values = 0;
  double expand_ms = 0, tile_lists_ms = 0, footprint_ms = 0;
  std::uint64_t estimated_row_bytes = 0, maximum_transfer_chunks_per_tile = 0;
  // A vector, not an array of three, so that a file with another number of entries can be read and
  // then reported by three_counts.
  std::vector<std::uint64_t> geometry;
  double clone_shards_ms = 0, clone_kernel_runs_ms = 0;
  std::uint64_t shards = 0, kernels = 0, local_copies = 0, exchange_phases = 0, logical_transfers = 0, recipients = 0,
                panel_mappings = 0;
};
// Seventeen names and seventeen references in the same order; a field added to the statistics
// needs an entry in both lists, in the struct above and in benchmark_from_read.
zur_common::json::Status read_json(zur_common::json::Reader& r, BenchmarkFileStatistics& m) {
  static constexpr zur_common::json::Field kFields[] = {{"mid_operations"},
                                                        {"mid_values"},
                                                        {"expand_ms"},
                                                        {"tile_lists_ms"},
                                                        {"footprint_ms"},
                                                        {"estimated_row_bytes"},
                                                        {"maximum_transfer_chunks_per_tile"},
                                                        {"geometry"},
                                                        {"clone_shards_ms"},
                                                        {"clone_kernel_runs_ms"},
                                                        {"shards"},
                                                        {"kernels"},
                                                        {"local_copies"},
                                                        {"exchange_phases"},
                                                        {"logical_transfers"},
                                                        {"recipients"},
                                                        {"panel_mappings"}};
  return r.read_fields("struct ExpansionStatistics", kFields, m.mid_operations, m.mid_values, m.expand_ms,
                       m.tile_lists_ms, m.footprint_ms, m.estimated_row_bytes, m.maximum_transfer_chunks_per_tile,
                       m.geometry, m.clone_shards_ms, m.clone_kernel_runs_ms, m.shards, m.kernels, m.local_copies,
                       m.exchange_phases, m.logical_transfers, m.recipients, m.panel_mappings);
}
struct BenchmarkFile {
  double planning_ms = 0;
  // The optional keeps a stage that has no reading apart from a stage that is not in the file.
  std::map<std::string, std::optional<BenchmarkFileMemory>> process_memory;
  BenchmarkFileStatistics baseline;
  std::vector<std::uint64_t> fragment_cache, copy_plan_cache;
  std::map<std::string, BenchmarkFileReuse> selection_reuse;
};
zur_common::json::Status read_json(zur_common::json::Reader& r, BenchmarkFile& m) {
  static constexpr zur_common::json::Field kFields[] = {{"planning_ms"},    {"process_memory"},  {"baseline"},
                                                        {"fragment_cache"}, {"copy_plan_cache"}, {"selection_reuse"}};
  return r.read_fields("struct ExpansionBenchmark", kFields, m.planning_ms, m.process_memory, m.baseline,
                       m.fragment_cache, m.copy_plan_cache, m.selection_reuse);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The loop is
// bounded by both lengths, so a wrong length is reported without reading past the end: {7, 2}
// gives {7, 2, 0} and a failure.
std::array<std::uint64_t, 3> three_counts(const std::vector<std::uint64_t>& counts) {
  EXPECT_EQ(counts.size(), 3u);
  std::array<std::uint64_t, 3> a{};
  for (std::size_t i = 0; i < 3 && i < counts.size(); ++i) a[i] = counts[i];
  return a;
}

bench::ExpansionBenchmark benchmark_from_read(const BenchmarkFile& m) {
  bench::ExpansionBenchmark r;
  r.planning_ms = m.planning_ms;
  for (const auto& [stage, memory] : m.process_memory) {
    // The explicit optional gives both arms of the conditional a common type; a bare ProcessMemory
    // and nullopt have none.
    r.process_memory[stage] =
        memory ? std::optional(bench::ProcessMemory{memory->resident_bytes, memory->peak_resident_bytes})
               : std::nullopt;
  }
  const BenchmarkFileStatistics& s = m.baseline;
  // Filled by position, so the order has to follow the declaration of the statistics struct.
  // Neighbours of the same type, such as shards and kernels, could be swapped without a compile
  // error.
  r.baseline = {s.mid_operations,
                s.mid_values,
                s.expand_ms,
                s.tile_lists_ms,
                s.footprint_ms,
                s.estimated_row_bytes,
                s.maximum_transfer_chunks_per_tile,
                three_counts(s.geometry),
                s.clone_shards_ms,
                s.clone_kernel_runs_ms,
                s.shards,
                s.kernels,
                s.local_copies,
                s.exchange_phases,
                s.logical_transfers,
                s.recipients,
                s.panel_mappings};
  r.fragment_cache = three_counts(m.fragment_cache);
  r.copy_plan_cache = three_counts(m.copy_plan_cache);
  for (const auto& [name, reuse] : m.selection_reuse) r.selection_reuse[name] = {reuse.occurrences, reuse.distinct};
  return r;
}

TEST(MidExpansionBenchmarkZ600, SmokeWorkloadsCachedAndUncachedWriteFilesTheStrictReaderReadsBack) {
  const zur_common::testing::ScratchDir scratch;
  for (const bool gemm : {true, false}) {
    const baseline_smoke::Workload workload = gemm ? baseline_smoke::gemm_smoke(1472) : baseline_smoke::mlp_smoke(1472);
    // Declared inside the workload loop, so a run is never compared with the other workload's
    // record.
    std::optional<bench::ExpansionBenchmark> cached;
    // The cached run has to come first, because the uncached one is checked against it.
    for (const bool use_cache : {true, false}) {
      const std::string name = std::string(gemm ? "gemm" : "mlp") + (use_cache ? " cached" : " uncached");
      const auto r = bench::benchmark_mid_expansion(workload.graph, workload.config, use_cache);
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
      // The name differs in each of the four rounds, so no round overwrites another's file in the
      // shared directory.
      const auto path = scratch.path() / (name + ".json");
      ASSERT_TRUE(bench::write_expansion_benchmark(path, *r).has_value()) << name;
      const auto read = zur_common::json::read_document<BenchmarkFile>(zur_common::testing::read_text(path));
      ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message();
      // The equality takes in the times as well, so the file has to carry each double precisely
      // enough to read back as the same value.
      EXPECT_EQ(benchmark_from_read(*read), *r) << name;

      EXPECT_GT(r->baseline.shards, 1472u) << name;
      EXPECT_GE(r->baseline.kernels, 1472u) << name;
      EXPECT_GT(r->baseline.logical_transfers, 0u) << name;
      EXPECT_EQ(r->process_memory.size(), kBenchmarkStages.size()) << name;
      if (use_cache) {
        // Kept as a copy, since r ends with this round.
        cached = *r;
        EXPECT_GT(r->fragment_cache[0] + r->copy_plan_cache[0], 0u) << name;
      } else {
        EXPECT_EQ(r->fragment_cache[1] + r->copy_plan_cache[1], 0u) << name;
        ASSERT_TRUE(cached.has_value());
        EXPECT_EQ(r->baseline.shards, cached->baseline.shards) << name;
        EXPECT_EQ(r->baseline.estimated_row_bytes, cached->baseline.estimated_row_bytes) << name;
      }
    }
  }
}

}  // namespace
