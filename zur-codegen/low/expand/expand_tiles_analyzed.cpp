/*
 * Runs the expansion in three timed stages: build, simplify, then relay selection and pricing. A
 * builder collects shards, copies, kernel runs and phases while the region is expanded, and
 * `assemble` then moves its tables into a graph. The later stages change that graph in place, so
 * their order decides what the final estimate covers. After the last stage the graph is moved
 * behind a pointer to const.
 */
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/program/program_cycles.hpp"
#include "zur-codegen/low/expand/build_region.hpp"
#include "zur-codegen/low/expand/relay/select.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/passes/simplify.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::expand {
namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The result points into the builder's own table, so it is usable only until that entry is moved
// out. A value with an empty list counts as having no shards, the same as an index past the table.
const std::vector<graph::BlockValueId>* shards_of(const TileGraphBuilder& builder, mid::MidValueId value) {
  if (value.index >= builder.blocks.size() || builder.blocks[value.index].empty()) return nullptr;
  return &builder.blocks[value.index];
}

// The graph operation each run of top-level operations ends with, and what
// its last operation produced; one per checkpoint the region would carry.
std::vector<std::pair<zur_codegen::graph::OperationId, std::vector<mid::MidValueId>>> run_ends(
    const std::vector<mid::MidOperation>& operations) {
  std::vector<std::pair<zur_codegen::graph::OperationId, std::vector<mid::MidValueId>>> ends;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const auto& source = operations[i].source;
    if (!source) continue;
    // A run ends where the next operation has a different source or none. Sources A, A, none, B
    // give A with the results of the second operation and B with those of the fourth; A, none, A
    // gives two entries for A.
    const bool last = i + 1 == operations.size() || operations[i + 1].source != source;
    if (last) ends.emplace_back(*source, operations[i].results);
  }
  return ends;
}

std::expected<graph::TileGraph, ExpansionError> assemble(const mid::MidProgram& program, bool checkpoints,
                                                         std::shared_ptr<cache::ExpansionCache> cache) {
  auto created = TileGraphBuilder::create(program);
  if (!created) return std::unexpected(std::move(created).error());
  TileGraphBuilder builder = std::move(*created);
  // A null cache leaves the builder with whatever `create` gave it.
  if (cache) builder.cache = std::move(cache);

  // Expansion fills the builder's tables, so it comes before every shard lookup and every move out
  // of the builder below.
  auto body = build_region(builder, program.operations, checkpoints);
  if (!body) return std::unexpected(std::move(body).error());

  graph::TileGraph graph;
  for (const mid::MidInput& input : program.inputs) {
    const auto* shards = shards_of(builder, input.value);
    if (shards == nullptr) return std::unexpected(ExpansionError{ExpansionError::UnknownValue{input.value}});
    // The shard list is copied, not moved, since the same value is listed again in `value_blocks`
    // and may also be an output.
    graph.inputs.push_back(graph::ProgramInput{input.name, input.value, input.kind, *shards});
  }
  for (const mid::MidValueId output : program.outputs) {
    const auto* shards = shards_of(builder, output);
    if (shards == nullptr) return std::unexpected(ExpansionError{ExpansionError::UnknownValue{output}});
    graph.outputs.push_back(graph::ValueBlocks{*shards, output});
  }
  // Moving the lists out comes after the input and output lookups, which would otherwise find them
  // empty. The loop index is the value id, so skipped empty entries do not shift the ids of later
  // ones.
  for (std::size_t i = 0; i < builder.blocks.size(); ++i) {
    if (builder.blocks[i].empty()) continue;
    graph.value_blocks.push_back(
        graph::ValueBlocks{std::move(builder.blocks[i]), mid::MidValueId{static_cast<std::uint32_t>(i)}});
  }
  graph.values = std::move(builder.values);
  graph.exchange_phases = std::move(builder.exchange_phases);
  graph.body = std::move(*body);
  graph.kernel_runs = std::move(builder.kernel_runs);
  graph.copies = std::move(builder.copies);
  graph.mid_values = program.values;
  graph.operations = run_ends(program.operations);
  // The planner's figures stand in the graph until `expand_tiles_analyzed` replaces them with the
  // priced estimate.
  graph.estimate = {program.estimated_cycles, program.estimated_exchange_cycles};
  graph.tile_count = program.tile_count;
  return graph;
}

}  // namespace

std::expected<std::shared_ptr<const graph::TileGraph>, ExpansionError> expand_tiles_analyzed(
    const mid::MidProgram& program, bool checkpoints, std::shared_ptr<cache::ExpansionCache> cache,
    estimate::geometry::GeometryAnalysis& analysis) {
  if (program.tile_count == 0) return std::unexpected(ExpansionError{ExpansionError::EmptyTileGroup{}});

  const Clock::time_point build_start = Clock::now();
  auto graph = assemble(program, checkpoints, std::move(cache));
  if (!graph) return std::unexpected(std::move(graph).error());
  const double build_ms = milliseconds_since(build_start);

  const Clock::time_point simplify_start = Clock::now();
  // Simplifying comes before relay selection and pricing, so both work on the reduced graph.
  passes::simplify(*graph);
  const double simplify_ms = milliseconds_since(simplify_start);

  const Clock::time_point cost_start = Clock::now();
  // Relays are chosen before the graph is priced, so the estimate covers the exchanges as
  // selection leaves them. Both steps share the caller's `analysis`, and `cost_ms` includes both.
  if (auto selected = relay::select(*graph, analysis); !selected) return std::unexpected(std::move(selected).error());
  auto estimate = estimate::program::program_cycles_analyzed(*graph, std::nullopt, analysis);
  if (!estimate) return std::unexpected(std::move(estimate).error());
  graph->estimate = *estimate;
  const double cost_ms = milliseconds_since(cost_start);

  ZUR_LOG(Debug, "zur_codegen::low::expand", "built and costed logical tile schedule",
          zur_common::log::field("shards", graph->values.size()),
          zur_common::log::field("exchange_phases", graph->exchange_phases.size()),
          zur_common::log::field("build_ms", build_ms), zur_common::log::field("simplify_ms", simplify_ms),
          zur_common::log::field("cost_ms", cost_ms));
  // The log line above reads the graph's tables, so the move has to come after it.
  return std::make_shared<const graph::TileGraph>(std::move(*graph));
}

}  // namespace zur_codegen::low::expand
