/*
 * Checks how a planned program is expanded into a tile graph and then lowered to per-tile
 * programs. Small workloads go through planning, expansion and lowering, and the helpers then walk
 * the resulting graph to test bounds, byte counts, written outputs and flop totals. The
 * parameterized tests read a shared lowered program, while the other expansions start from a new
 * cache, so their results can be compared with it. The remaining tests cover an empty program, one
 * without operations, logging with checkpoints, release of the cache on failure, and threads
 * sharing one cache. Tests that capture the log install a writer first and put the default back
 * before they assert.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <optional>
#include <variant>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/exchange_storage/program_footprint.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/estimate/program/program_cycles.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/initialization/storage_root.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace low_expansion_entry_test {

namespace {

using namespace zur_codegen;
namespace lg = low::graph;
using low::expand::ExpansionError;
using low::expand::expand_tiles_analyzed;

// The tile count given here sizes only the cost model. Callers build the workload with its own
// count and pass the same number to both.
mid::MidProgram planned(const baseline_smoke::Workload& workload, std::uint16_t tiles) {
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(tiles);
  auto program = mid::lower_baseline(workload.graph, workload.config, model);
  EXPECT_TRUE(program.has_value()) << program.error().message();
  // The move is needed because the program sits inside the expected; returning it plainly would
  // copy the whole program.
  return std::move(*program);
}

// Each call gets a new cache and a new analysis, so nothing computed by an earlier call can hide a
// difference between two expansions.
std::expected<std::shared_ptr<const lg::TileGraph>, ExpansionError> expand(const mid::MidProgram& program,
                                                                          bool checkpoints = false) {
  estimate::geometry::GeometryAnalysis analysis;
  return expand_tiles_analyzed(program, checkpoints, std::make_shared<low::expand::cache::ExpansionCache>(), analysis);
}

// Multiplies the element size by the physical, padded length of each axis. Elements of 4 bytes
// with physical lengths 8 and 16 give 512 bytes; a shard without axes counts as one element.
std::uint64_t shard_bytes(const lg::BlockValue& shard) {
  std::uint64_t bytes = shard.tensor_type.format.precision.element_size();
  for (const auto& extent : shard.extents) bytes *= extent.physical_length();
  return bytes;
}

// Every failure of a view to lie inside its shard: one range per shard axis,
// each within the shard's physical range on that axis.
void expect_inside(const lg::TileGraph& graph, const lg::ShardView& view, const std::string& where) {
  // The ASSERT lines protect the indexing below. They return from this helper only, so a caller's
  // loop still goes on to its next view.
  ASSERT_LT(view.shard.index, graph.values.size()) << where;
  const lg::BlockValue& shard = graph.values[view.shard.index];
  ASSERT_EQ(view.extents.size(), shard.extents.size()) << where;
  for (std::size_t axis = 0; axis < view.extents.size(); ++axis) {
    const auto& range = view.extents[axis];
    const auto& bound = shard.extents[axis];
    EXPECT_EQ(range.axis, bound.axis) << where;
    // Checks one ascending chain: bound start, range start, logical end, physical end, bound end.
    // In a shard spanning [0, 64), a range of 16, 30, 32 passes, while 16, 30, 72 fails on its
    // padded end. The shard's own logical end is not consulted, so a view may reach into padding.
    EXPECT_TRUE(bound.start <= range.start && range.start <= range.logical_end &&
                range.logical_end <= range.physical_end && range.physical_end <= bound.physical_end)
        << where << ": axis " << axis << " [" << range.start << ", " << range.logical_end << ", "
        << range.physical_end << ") outside [" << bound.start << ", " << bound.physical_end << ")";
  }
}

// Covers output, extra outputs and operands of kernel runs, then both sides of exchanges. The text
// passed along names the run or phase, since the helper itself knows only the view.
void expect_views_inside_their_shards(const lg::TileGraph& graph) {
  for (std::size_t r = 0; r < graph.kernel_runs.size(); ++r) {
    const lg::KernelRun& run = graph.kernel_runs[r];
    const std::string where = "kernel run " + std::to_string(r);
    expect_inside(graph, run.output, where + " output");
    for (const lg::ShardView& extra : run.extra_outputs) expect_inside(graph, extra, where + " extra output");
    for (const lg::KernelOperand& operand : run.operands) {
      for (const lg::ShardView& view : operand.views) expect_inside(graph, view, where + " operand");
    }
  }
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    for (const lg::LogicalExchange& exchange : phase.exchanges) {
      const std::string where = "exchange of phase " + std::to_string(phase.id.index);
      expect_inside(graph, exchange.source, where + " source");
      for (const lg::ShardView& destination : exchange.destinations) {
        expect_inside(graph, destination, where + " destination");
      }
    }
  }
}

// The bytes from a copy's offset to one past the last byte it touches.
std::uint64_t copy_span(const low::copy::CopyPattern& pattern, std::uint32_t bytes, bool source) {
  // The two sides of a strided copy may use different strides, so the caller says which side it
  // wants. A pattern that is not strided spans its plain byte count.
  if (const auto* strided = std::get_if<low::copy::CopyPattern::Strided>(&pattern.value)) {
    // Without this exit, zero rows would go into the subtraction below, although such a copy
    // touches nothing.
    if (strided->rows == 0) return 0;
    const std::uint64_t stride = source ? strided->source_stride : strided->destination_stride;
    // The last row adds only its own bytes, not a full stride. Three rows of 8 bytes at stride 16
    // span 2 * 16 + 8 = 40 bytes, so a copy may end flush with its shard.
    return (strided->rows - 1) * stride + strided->row_bytes;
  }
  return bytes;
}

void expect_copies_inside_their_storage(const lg::TileGraph& graph) {
  for (std::size_t c = 0; c < graph.copies.size(); ++c) {
    const auto& copy = graph.copies[c];
    ASSERT_LT(copy.source.index, graph.values.size());
    ASSERT_LT(copy.destination.index, graph.values.size());
    EXPECT_LE(copy.source_offset + copy_span(copy.pattern, copy.bytes, true), shard_bytes(graph.values[copy.source.index]))
        << "copy " << c << " reads past its source";
    EXPECT_LE(copy.destination_offset + copy_span(copy.pattern, copy.bytes, false),
              shard_bytes(graph.values[copy.destination.index]))
        << "copy " << c << " writes past its destination";
    // Both ends of a copy must be on the same tile, whatever their offsets.
    EXPECT_EQ(graph.values[copy.source.index].tile, graph.values[copy.destination.index].tile) << "copy " << c;
  }
}

// Source and destinations are measured in the exchange's own order through one analysis. Each
// destination must hold the full source size, not a share of it: a source of 256 bytes with three
// destinations needs 256 bytes in each.
void expect_exchange_bytes_agree(const lg::TileGraph& graph) {
  estimate::geometry::GeometryAnalysis analysis;
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    for (const lg::LogicalExchange& exchange : phase.exchanges) {
      const auto source = analysis.view(graph.values, exchange.source, exchange.order);
      ASSERT_TRUE(source.has_value()) << zur_common::debug_string(source.error());
      const std::uint64_t bytes = analysis.view_bytes(*source);
      EXPECT_GT(bytes, 0u) << "phase " << phase.id.index;
      for (const lg::ShardView& view : exchange.destinations) {
        const auto destination = analysis.view(graph.values, view, exchange.order);
        ASSERT_TRUE(destination.has_value()) << zur_common::debug_string(destination.error());
        EXPECT_EQ(analysis.view_bytes(*destination), bytes) << "phase " << phase.id.index;
      }
    }
  }
}

// The planned program expanded and projected on an arena of `threads` threads.
std::pair<std::shared_ptr<const lg::TileGraph>, low::LowProgram> expand_on(int threads, const mid::MidProgram& program) {
  return tbb::task_arena(threads).execute([&] {
    auto graph = expand(program);
    EXPECT_TRUE(graph.has_value());
    // The early return spells out the pair type because a lambda's return statements must all
    // deduce the same type. The null graph it carries is what callers test before dereferencing.
    if (!graph) return std::pair<std::shared_ptr<const lg::TileGraph>, low::LowProgram>{};
    low::LowProgram low = low::lower_to_tiles(*graph, false);
    return std::pair{*graph, std::move(low)};
  });
}

// Every shard that a kernel run, a copy or an exchange writes, at its storage root.
std::set<lg::BlockValueId> written_roots(const lg::TileGraph& graph) {
  std::set<lg::BlockValueId> written;
  // Shards with the same root collapse to one entry, so a write through one of them also counts
  // for an output that names another.
  const auto root = [&](lg::BlockValueId shard) { return low::initialization::storage_root(graph, shard); };
  for (const lg::KernelRun& run : graph.kernel_runs) {
    written.insert(root(run.output.shard));
    for (const lg::ShardView& extra : run.extra_outputs) written.insert(root(extra.shard));
  }
  for (const auto& copy : graph.copies) written.insert(root(copy.destination));
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    for (const lg::LogicalExchange& exchange : phase.exchanges) {
      for (const lg::ShardView& destination : exchange.destinations) written.insert(root(destination.shard));
    }
  }
  return written;
}

// Adds the first flop figure of Gemm runs only. Runs of other kernels, and Gemm runs without
// flops, add nothing.
std::uint64_t gemm_useful_flops(const lg::TileGraph& graph) {
  std::uint64_t total = 0;
  for (const lg::KernelRun& run : graph.kernel_runs) {
    if (std::holds_alternative<mid::op::TileKernelSpec::Gemm>(run.metadata->kernel.value) && run.flops) {
      total += run.flops->first;
    }
  }
  return total;
}

// The name becomes the suffix of the generated test, so it must be unique and contain only
// characters that are valid in a test name.
struct SmokeCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
  // 2 M N K summed over the program's products.
  std::uint64_t flops;
};

class SmokeExpansion : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(SmokeExpansion, ExpandsChecksAndProjects) {
  const SmokeCase& c = GetParam();
  // The process's shared expansion, which the later stages' tests take too.
  const low::LowProgram& low = exchange_smoke::lowered(c.workload, c.tiles);
  const lg::TileGraph& g = *low.graph;

  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // messages that were returned.
  EXPECT_EQ(lg::check_tile_graph(g), std::vector<std::string>{});
  EXPECT_EQ(g.tile_count, c.tiles);
  EXPECT_NE(g.estimate.first, 0u);
  // Splitting a product over tiles must keep its total work, so a part that is lost or computed
  // twice shows up in this sum.
  EXPECT_EQ(gemm_useful_flops(g), c.flops);

  const std::set<lg::BlockValueId> written = written_roots(g);
  // Outputs are looked up by their root as well as directly, because the written set holds roots.
  for (const lg::ValueBlocks& output : g.outputs) {
    for (const lg::BlockValueId shard : output.blocks) {
      EXPECT_TRUE(written.contains(low::initialization::storage_root(g, shard)) || written.contains(shard))
          << "output shard " << shard.index << " of value " << output.value.index << " is never written";
    }
  }

  expect_views_inside_their_shards(g);
  expect_copies_inside_their_storage(g);
  expect_exchange_bytes_agree(g);

  estimate::geometry::GeometryAnalysis analysis;
  // Recomputes the cycles from the finished graph with a new analysis. The result must equal the
  // stored estimate exactly, in both members of the pair.
  const auto cycles = estimate::program::program_cycles_analyzed(g, std::nullopt, analysis);
  ASSERT_TRUE(cycles.has_value()) << zur_common::debug_string(cycles.error());
  EXPECT_EQ(*cycles, g.estimate);
  // The footprint only has to succeed; its figures are recorded below, not compared with expected
  // values.
  const auto footprint = estimate::exchange_storage::program_footprint_analyzed(g, analysis);
  ASSERT_TRUE(footprint.has_value()) << zur_common::debug_string(footprint.error());

  EXPECT_EQ(low.tiles.size(), c.tiles);

  RecordProperty("figures", "shards " + std::to_string(g.values.size()) + ", phases " +
                                std::to_string(g.exchange_phases.size()) + ", runs " +
                                std::to_string(g.kernel_runs.size()) + ", copies " + std::to_string(g.copies.size()) +
                                ", estimate (" + std::to_string(g.estimate.first) + ", " +
                                std::to_string(g.estimate.second) + "), row bytes " +
                                std::to_string(footprint->estimated_row_bytes) + ", footprint phases " +
                                std::to_string(footprint->exchange_phases) + ", chunks per tile " +
                                std::to_string(footprint->maximum_transfer_chunks_per_tile));
}

TEST_P(SmokeExpansion, OneThreadAndEightThreadsAgree) {
  const SmokeCase& c = GetParam();
  // This side is planned and expanded afresh on one thread, with a cache of its own, so it shares
  // no expansion results with the eight-thread side.
  const auto one = expand_on(1, exchange_smoke::planned(c.workload, c.tiles));
  static_assert(exchange_smoke::kLoweringThreads == 8, "the shared expansion is the eight-thread run");
  const low::LowProgram& eight = exchange_smoke::lowered(c.workload, c.tiles);
  ASSERT_NE(one.first, nullptr);
  // Compares the graphs by content. The pointers differ in any case, as the two sides come from
  // separate expansions.
  EXPECT_TRUE(*one.first == *eight.graph);
  EXPECT_EQ(one.second.tiles, eight.tiles);
  EXPECT_EQ(one.second.repeat_runs, eight.repeat_runs);
}

// The 64-bit type matters in the products below: 8192 * 1472 * 1472 is 17,750,294,528, which does
// not fit in 32 bits.
constexpr std::uint64_t kT64 = 64;
constexpr std::uint64_t kT1472 = 1472;
// Two products of 4 heads, 17 query rows, 19 keys and width 72.
constexpr std::uint64_t kAttentionFlops = 2 * (2 * 4 * 17 * 19 * 72);

INSTANTIATE_TEST_SUITE_P(
    Smoke, SmokeExpansion,
    ::testing::Values(SmokeCase{"gemm64", exchange_smoke::Workload::Gemm, 64, 8192 * kT64 * kT64},
                      SmokeCase{"mlp64", exchange_smoke::Workload::Mlp, 64, 2 * 8192 * kT64},
                      SmokeCase{"attention64", exchange_smoke::Workload::Attention, 64, kAttentionFlops},
                      SmokeCase{"gemm1472", exchange_smoke::Workload::Gemm, 1472, 8192 * kT1472 * kT1472},
                      SmokeCase{"mlp1472", exchange_smoke::Workload::Mlp, 1472, 2 * 8192 * kT1472},
                      SmokeCase{"attention1472", exchange_smoke::Workload::Attention, 1472, kAttentionFlops}),
    [](const auto& info) { return info.param.name; });

TEST(ExpansionEntry, EmptyTileGroupBeforeAnythingElse) {
  mid::MidProgram program;
  static std::ostringstream lines;  // outlives the test: the writer stays installed
  // The stream is static and keeps its text if the test runs again in the same process, so it is
  // emptied first.
  lines.str("");
  zur_common::log::install({*zur_common::log::Filter::parse("zur_codegen::low=debug"), zur_common::log::Format::Json},
                           &lines);
  auto graph = expand(program);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would go on logging into this stream.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  ASSERT_FALSE(graph.has_value());
  EXPECT_EQ(graph.error(), ExpansionError{ExpansionError::EmptyTileGroup{}});
  // The missing event shows that the error came before any schedule was built and costed.
  EXPECT_EQ(lines.str().find("built and costed"), std::string::npos);
}

TEST(ExpansionEntry, ProgramWithoutOperationsHasOnlyItsInputShards) {
  mid::MidProgram program = planned(baseline_smoke::gemm_smoke(64), 64);
  // Outputs are cleared together with the operations, since nothing would be left to produce them.
  // Inputs and the value table stay.
  program.operations.clear();
  program.outputs.clear();
  auto graph = expand(program);
  ASSERT_TRUE(graph.has_value()) << zur_common::debug_string(graph.error());
  const lg::TileGraph& g = **graph;
  EXPECT_TRUE(g.body.operations.empty());
  EXPECT_TRUE(g.kernel_runs.empty() && g.copies.empty() && g.exchange_phases.empty() && g.operations.empty());
  std::size_t input_shards = 0;
  for (const lg::ProgramInput& input : g.inputs) input_shards += input.shards.size();
  EXPECT_EQ(g.values.size(), input_shards);
  ASSERT_EQ(g.value_blocks.size(), program.inputs.size());
  // Strictly ascending ids mean the blocks are sorted by value and no value appears twice.
  for (std::size_t i = 1; i < g.value_blocks.size(); ++i) EXPECT_LT(g.value_blocks[i - 1].value, g.value_blocks[i].value);
  // The value table is carried over whole, including values that no remaining operation uses.
  EXPECT_EQ(g.mid_values.size(), program.values.size());
}

TEST(ExpansionEntry, LogsTheScheduleWithItsTimesAndMatchesCheckpointsToOperations) {
  const mid::MidProgram program = planned(baseline_smoke::mlp_smoke(64), 64);
  static std::ostringstream lines;  // outlives the test: the writer stays installed
  lines.str("");
  zur_common::log::install(
      {*zur_common::log::Filter::parse("zur_codegen::low::expand=debug"), zur_common::log::Format::Json}, &lines);
  auto graph = expand(program, true);
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  ASSERT_TRUE(graph.has_value()) << zur_common::debug_string(graph.error());

  std::optional<zur_common::testing::JsonValue> event;
  std::istringstream in(lines.str());
  for (std::string line; std::getline(in, line);) {
    auto parsed = zur_common::testing::JsonValue::parse(line);
    // If several lines match, the last one is kept.
    if (parsed.dump().find("built and costed logical tile schedule") != std::string::npos) event = parsed;
  }
  ASSERT_TRUE(event.has_value()) << lines.str();
  const std::string text = event->dump();
  // Looks for the keys as text in the dumped event, so it proves that they are present but says
  // nothing about their values.
  for (const char* key : {"shards", "exchange_phases", "build_ms", "simplify_ms", "cost_ms"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }

  // Checkpoints must follow the order of the graph's operations: the one at position 2 has to name
  // the operation stored at index 2. The bound check inside the loop catches surplus checkpoints,
  // and the count after it catches absent ones.
  std::size_t checkpoints = 0;
  for (const lg::BlockOperation& op : (*graph)->body.operations) {
    if (const auto* c = std::get_if<lg::BlockOperation::Checkpoint>(&op.value)) {
      ASSERT_LT(checkpoints, (*graph)->operations.size());
      EXPECT_EQ(c->operation, (*graph)->operations[checkpoints].first);
      ++checkpoints;
    }
  }
  EXPECT_EQ(checkpoints, (*graph)->operations.size());
  // Without this, a graph with neither checkpoints nor operations would pass the equality above.
  EXPECT_GT(checkpoints, 0u);
  EXPECT_EQ(lg::check_tile_graph(**graph), std::vector<std::string>{});
  (void)low::lower_to_tiles(*graph, true);
}

// The caller hands its reference over; a failed expansion keeps none, at
// any stage it fails.
TEST(ExpansionEntry, FailureReleasesTheCache) {
  mid::MidProgram program = planned(baseline_smoke::mlp_smoke(64), 64);
  // A conversion with two results fails while the region is built.
  mid::op::ConversionPlan plan;
  // Input and output take the same format, borrowed from a real operand of the program, so the two
  // results are what sets this conversion apart.
  plan.input.format = program.values.at(program.operations.front().inputs.at(0).index).tensor_type.format;
  plan.output.format = plan.input.format;
  program.operations.push_back(mid::MidOperation{
      .source = std::nullopt, .inputs = {program.outputs.at(0)}, .results = {mid::MidValueId{0}, mid::MidValueId{1}},
      .kind = {std::move(plan)}});
  mid::MidProgram empty;
  // The two programs fail at different stages: the first on its appended operation, the second
  // because it has no tiles to work with.
  for (const mid::MidProgram* failing : {&program, &empty}) {
    auto cache = std::make_shared<low::expand::cache::ExpansionCache>();
    estimate::geometry::GeometryAnalysis analysis;
    auto graph = expand_tiles_analyzed(*failing, false, cache, analysis);
    ASSERT_FALSE(graph.has_value());
    // A count of one means that only the local pointer is left. The analysis and the returned
    // error are still alive here, so neither of them may hold the cache either.
    EXPECT_EQ(cache.use_count(), 1);
  }
}

TEST(ExpansionEntry, ConcurrentExpansionsSharingOneCacheAgree) {
  const mid::MidProgram program = planned(baseline_smoke::mlp_smoke(64), 64);
  // This cache serves a single expansion, and its counters are the yardstick for the shared one.
  auto alone = std::make_shared<low::expand::cache::ExpansionCache>();
  estimate::geometry::GeometryAnalysis single_analysis;
  auto single = expand_tiles_analyzed(program, false, alone, single_analysis);
  ASSERT_TRUE(single.has_value());
  auto cache = std::make_shared<low::expand::cache::ExpansionCache>();
  // Sized before the threads start, so each thread writes only its own slot and the vector never
  // reallocates. No lock is needed.
  std::vector<std::shared_ptr<const lg::TileGraph>> graphs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    // The index is captured by value because the loop changes it. The other captures can be
    // references, since the threads are joined before those variables go out of scope.
    threads.emplace_back([&, i] {
      // Each thread has its own analysis, which leaves the cache as the object under test for
      // sharing.
      estimate::geometry::GeometryAnalysis analysis;
      auto graph = expand_tiles_analyzed(program, false, cache, analysis);
      // A failed expansion leaves its slot null, and the main thread reports it after the join.
      if (graph) graphs[i] = *graph;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& graph : graphs) {
    ASSERT_NE(graph, nullptr);
    EXPECT_TRUE(*graph == **single);
  }
  // Each table holds what one expansion stores, and every lookup of the eight
  // was counted once, as a hit or a miss.
  for (const auto& [shared, one] : {std::pair{cache->stats(), alone->stats()},
                                    std::pair{cache->plan_stats(), alone->plan_stats()}}) {
    EXPECT_EQ(shared.entries, one.entries);
    // Only the sum is fixed, because the split depends on timing: two threads may both miss on the
    // same key. If one expansion makes 30 hits and 10 misses, eight must total 320.
    EXPECT_EQ(shared.hits + shared.misses, 8 * (one.hits + one.misses));
  }
  // Rules out an empty pass, in which neither table stored anything and the equalities held at
  // zero.
  EXPECT_GT(alone->stats().entries + alone->plan_stats().entries, 0u);
}

}  // namespace

}  // namespace low_expansion_entry_test
