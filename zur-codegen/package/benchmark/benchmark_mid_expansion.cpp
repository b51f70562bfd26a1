/*
 * Runs planning, expansion, footprint estimation and per-tile lowering in sequence, timing each
 * stage and sampling process memory between them. Each stage consumes the result of the one
 * before, and a failure returns at once with its error. The large intermediate results are held in
 * optionals or shared pointers so that they can be released before the last memory sample. The
 * geometry analysis is shared by expansion and footprint, and the cache lives until its counters
 * have been read.
 */
#include "zur-codegen/package/benchmark/benchmark_mid_expansion.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/exchange_storage/program_footprint.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/package/screened_program.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::benchmark {

namespace {

using BenchmarkClock = std::chrono::steady_clock;

// Whole seconds plus nanoseconds as a fraction, scaled to milliseconds.
double milliseconds_since(BenchmarkClock::time_point start) {
  const auto elapsed = BenchmarkClock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Only the remainder after whole seconds is counted in nanoseconds. An elapsed 2.5 s gives 2 +
  // 500000000 / 1e9 = 2.5, hence 2500 ms.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1'000'000'000.0) * 1'000.0;
}

// Keeps a copy made only to be timed from being optimised away.
template <class T>
void keep_copy(const std::vector<T>& copy) {
  const T* data = copy.data();
  // The empty assembly emits no instruction, but it takes the pointer as input and clobbers
  // memory, so the compiler must assume the copied elements are read.
  asm volatile("" : : "g"(data) : "memory");
}

// The copy lives in an inner scope that closes before the clock is read, so the figure covers
// allocation, element copies and destruction.
template <class T>
double time_table_copy(const std::vector<T>& table) {
  const BenchmarkClock::time_point start = BenchmarkClock::now();
  {
    const std::vector<T> copy = table;
    keep_copy(copy);
  }
  return milliseconds_since(start);
}

// The order entries, hits, misses is what readers of the record rely on, since the array carries
// no names.
std::array<std::uint64_t, 3> counters_of(const low::expand::cache::CacheStats& stats) {
  return {stats.entries, stats.hits, stats.misses};
}

// Table sizes are assigned, but transfers, recipients and panel mappings accumulate, so those
// three must be zero on entry. A phase with two exchanges of 3 and 1 destinations adds 2 transfers
// and 4 recipients.
void count_tile_graph(const low::graph::TileGraph& graph, ExpansionStatistics& statistics) {
  statistics.shards = graph.values.size();
  statistics.kernels = graph.kernel_runs.size();
  statistics.local_copies = graph.copies.size();
  statistics.exchange_phases = graph.exchange_phases.size();
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    statistics.logical_transfers += phase.exchanges.size();
    for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
      statistics.recipients += exchange.destinations.size();
      if (exchange.order == low::copy::CopyOrder::Panels) ++statistics.panel_mappings;
    }
  }
}

}  // namespace

std::expected<ExpansionBenchmark, PackageBuildError> benchmark_mid_expansion(const graph::ComputeGraph& graph,
                                                                             const mid::PipelineConfig& config,
                                                                             bool use_cache) {
  ExpansionBenchmark record;
  ExpansionStatistics& statistics = record.baseline;
  record.process_memory["start"] = process_memory();

  const estimate::cycles::Zur21CostModel cost_model;
  BenchmarkClock::time_point start = BenchmarkClock::now();
  auto planned = mid::lower_baseline(graph, config, cost_model);
  // The clock is read before the result is checked, which keeps error handling and the move below
  // out of the planning time.
  record.planning_ms = milliseconds_since(start);
  if (!planned) return std::unexpected(PackageBuildError(std::move(planned.error())));
  // Held in an optional so that `reset` can destroy the plan before the function ends.
  std::optional<mid::MidProgram> program(std::move(*planned));
  record.process_memory["mid"] = process_memory();

  using low::expand::cache::ExpansionCache;
  const auto cache = std::make_shared<ExpansionCache>(use_cache ? ExpansionCache() : ExpansionCache::disabled());

  SelectionCategories categories;
  // Signatures are collected while the plan is still alive and before the expansion timer starts,
  // so building their strings is not charged to any stage.
  selections_in(*program, program->operations, categories);

  // One analysis object is passed to expansion and then to the footprint estimate. The footprint
  // time is therefore measured with whatever geometry expansion has already left in it, not from
  // an empty analysis.
  std::optional<estimate::geometry::GeometryAnalysis> analysis(std::in_place);
  start = BenchmarkClock::now();
  auto expanded = low::expand::expand_tiles_analyzed(*program, config.diagnostic_checkpoints, cache, *analysis);
  statistics.expand_ms = milliseconds_since(start);
  if (!expanded) return std::unexpected(PackageBuildError(std::move(expanded.error())));
  std::shared_ptr<const low::graph::TileGraph> tiles = std::move(*expanded);
  record.process_memory["expanded"] = process_memory();

  start = BenchmarkClock::now();
  auto footprint = estimate::exchange_storage::program_footprint_analyzed(*tiles, *analysis);
  statistics.footprint_ms = milliseconds_since(start);
  if (!footprint) return std::unexpected(PackageBuildError(std::move(footprint.error())));
  record.process_memory["footprint"] = process_memory();
  statistics.maximum_transfer_chunks_per_tile = footprint->maximum_transfer_chunks_per_tile;
  statistics.estimated_row_bytes = estimated_row_bytes(*footprint);

  start = BenchmarkClock::now();
  std::optional<low::LowProgram> per_tile(low::lower_to_tiles(tiles, config.diagnostic_checkpoints));
  statistics.tile_lists_ms = milliseconds_since(start);
  record.process_memory["tile_lists"] = process_memory();

  // These copies are timed after the "tile_lists" sample and are gone before the next one, so
  // neither sample counts them as live data.
  statistics.clone_shards_ms = time_table_copy(tiles->values);
  statistics.clone_kernel_runs_ms = time_table_copy(tiles->kernel_runs);

  count_tile_graph(*tiles, statistics);
  // The counts are read after both users of the analysis have run and must be taken before it is
  // reset below.
  statistics.geometry = {analysis->view_count(), analysis->copy_count(), analysis->receive_rows_count()};
  statistics.mid_operations = program->operations.size();
  statistics.mid_values = program->values.size();

  // All four results go before the sample, and everything that reads them has to stay above this
  // point. The cache, the footprint and the signature categories are still alive, so the sample
  // includes what they hold.
  per_tile.reset();
  tiles.reset();
  analysis.reset();
  program.reset();
  record.process_memory["after_plan_drop"] = process_memory();

  ZUR_LOG(Info, "zur_codegen::package::benchmark", "benchmarked mid-to-low expansion",
          zur_common::log::field("expand_ms", statistics.expand_ms),
          zur_common::log::field("tile_lists_ms", statistics.tile_lists_ms));

  // The cache outlives the dropped plan because its counters are read only here.
  record.fragment_cache = counters_of(cache->stats());
  record.copy_plan_cache = counters_of(cache->plan_stats());
  record.selection_reuse = selection_reuse(categories);
  return record;
}

}  // namespace zur_codegen::package::benchmark
