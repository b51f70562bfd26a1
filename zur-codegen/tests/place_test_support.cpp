/*
 * Builds a tile graph by appending shards, kernel runs, copies and exchange phases to the lists of
 * one TileGraph, with positions in those lists serving as ids. An operation's record is stored as
 * soon as it is built, but it takes a place in the program only when the returned handle goes to
 * `add` or into a repeat body. Shards have to exist before a kernel or exchange uses them, because
 * `view` reads their stored extents. `lower` projects a copy of the graph, so the builder can be
 * extended and lowered again. The remaining functions wrap log capture and a TBB arena.
 */
#include "zur-codegen/tests/place_test_support.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/low/project_region.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-common/testing/logged_events.hpp"

namespace place_test {

// One tile, one replica and no split axes: the format does not say where a shard lives, which is
// recorded in the tile of its BlockValue.
layout::TensorFormat bytes_format(MemoryClass memory_class) {
  return layout::TensorFormat{layout::Precision{layout::Precision::F8F143{0}},
                              layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                             layout::TensorTiling{1, 1, {}}, memory_class}};
}

mid::op::MemoryOperand input_operand(std::uint16_t index) {
  return mid::op::MemoryOperand{mid::op::MemoryOperand::Input{index}};
}

std::uint32_t GraphBuilder::shard(std::uint16_t tile, std::uint32_t bytes, MemoryClass memory_class,
                                  lg::ShardDefinition definition) {
  // The index is taken before the push, so it equals the shard's position, and the first shard is
  // 0. The other methods look shards up by this number.
  const std::uint32_t index = static_cast<std::uint32_t>(graph_.values.size());
  const layout::TensorType type{zur_codegen::graph::TensorShape({1, bytes}), bytes_format(memory_class)};
  graph_.values.push_back(lg::BlockValue{type, extents(bytes), std::move(definition), lg::BlockValueId{index},
                                         tile});
  return index;
}

std::uint32_t GraphBuilder::alias(std::uint32_t target, bool writable) {
  const lg::BlockValue& of = graph_.values.at(target);
  // The definition names `target` itself even if that is an alias too, so chains of aliases can be
  // built.
  const lg::ShardDefinition definition =
      writable ? lg::ShardDefinition{lg::ShardDefinition::WritableAlias{lg::BlockValueId{target}}}
               : lg::ShardDefinition{lg::ShardDefinition::Alias{lg::BlockValueId{target}}};
  // `of` refers into the vector that `shard` appends to, which may move its elements. All
  // arguments are passed by value, so they are read before that happens. The last dimension is the
  // byte size, since shapes are [1, bytes].
  return shard(of.tile, of.tensor_type.shape.dims.back(), of.tensor_type.format.layout.memory_class, definition);
}

void GraphBuilder::define(std::uint32_t shard, lg::ShardDefinition definition) {
  // Only the definition changes; type, extents and tile stay. An unknown shard number throws, but
  // the new definition is not checked.
  graph_.values.at(shard).definition = std::move(definition);
}

void GraphBuilder::input(std::vector<std::uint32_t> shards, GraphInputKind kind) {
  // Inputs are named in0, in1 and so on by their position, so names stay distinct, while the mid
  // value id is 0 for all of them.
  graph_.inputs.push_back(lg::ProgramInput{"in" + std::to_string(graph_.inputs.size()), mid::MidValueId{0}, kind,
                                           ids(shards)});
}

void GraphBuilder::output(std::vector<std::uint32_t> shards) {
  graph_.outputs.push_back(lg::ValueBlocks{ids(shards), mid::MidValueId{0}});
}

lg::BlockOperation GraphBuilder::kernel(std::uint16_t tile, std::vector<std::uint32_t> inputs, std::uint32_t output,
                                        Access access, std::vector<std::vector<mid::op::MemoryOperand>> distinct) {
  lg::KernelRunMetadata metadata;
  // The kernel kind is fixed and does not depend on the number of operands; tests steer the result
  // through the requirements below.
  metadata.kernel = mid::op::TileKernelSpec{mid::op::TileKernelSpec::Gelu{}};
  const zur_codegen::low::call::KernelAccess needs{bytes_format(STANDARD), access.alignment, access.tail};
  metadata.requirements.inputs.assign(inputs.size(), needs);
  metadata.requirements.output = needs;
  metadata.requirements.distinct_elements = std::move(distinct);
  lg::KernelRun run;
  // The metadata becomes shared and const here, so the requirements have to be complete by this
  // line.
  run.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
  for (const std::uint32_t input : inputs) run.operands.push_back(lg::KernelOperand{{view(input)}});
  run.output = view(output);
  graph_.kernel_runs.push_back(std::move(run));
  return {lg::BlockOperation::Kernel{tile, static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1)}};
}

lg::BlockOperation GraphBuilder::copy(std::uint32_t source, std::uint32_t destination) {
  zur_codegen::low::copy::CopyOperation<lg::BlockValueId> copy{};
  copy.source = lg::BlockValueId{source};
  copy.destination = lg::BlockValueId{destination};
  // One byte is copied whatever the size of the shards. The operation runs on the source's tile,
  // and the destination's tile is not compared with it.
  copy.bytes = 1;
  graph_.copies.push_back(copy);
  return {lg::BlockOperation::Copy{graph_.values.at(source).tile,
                                   lg::LocalCopyId{static_cast<std::uint32_t>(graph_.copies.size() - 1)}}};
}

lg::BlockOperation GraphBuilder::exchange(
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> transfers) {
  lg::ExchangePhase phase;
  phase.id = lg::ExchangePhaseId{static_cast<std::uint32_t>(graph_.exchange_phases.size())};
  for (const auto& [source, destinations] : transfers) {
    lg::LogicalExchange exchange{view(source), {}, zur_codegen::low::copy::CopyOrder::Physical};
    for (const std::uint32_t destination : destinations) exchange.destinations.push_back(view(destination));
    phase.exchanges.push_back(std::move(exchange));
  }
  graph_.exchange_phases.push_back(std::move(phase));
  // `phase` has been moved from, so its id is read back from the stored element.
  return {lg::BlockOperation::Exchange{graph_.exchange_phases.back().id}};
}

lg::BlockOperation GraphBuilder::repeat(std::vector<lg::BlockRepeatBinding> bindings,
                                        std::vector<lg::BlockOperation> body, std::uint32_t count) {
  std::vector<lg::BlockRepeatBinding> all(graph_.tile_count);
  for (std::uint16_t t = 0; t < graph_.tile_count; ++t) all[t].tile = t;
  // Each tile starts with an empty binding, and the given ones replace the slot of their tile.
  // With two tiles and a binding for tile 0, tile 1 keeps an empty one. A second binding for a
  // tile replaces the first, and a tile outside the graph throws.
  for (lg::BlockRepeatBinding& binding : bindings) all.at(binding.tile) = std::move(binding);
  return {lg::BlockOperation::Repeat{
      lg::BlockRepeat{std::move(all), lg::BlockRegion{std::move(body)},
                      lg::WorkProvenance{OperationId{0}, std::nullopt, lg::WorkReason::Repeat}, count}}};
}

void GraphBuilder::add(lg::BlockOperation operation) { graph_.body.operations.push_back(std::move(operation)); }

lg::ShardView GraphBuilder::view(std::uint32_t shard) const {
  return lg::ShardView{lg::BlockValueId{shard}, graph_.values.at(shard).extents};
}

zur_codegen::low::LowProgram GraphBuilder::lower() const {
  auto graph = std::make_shared<const lg::TileGraph>(graph_);
  std::vector<zur_codegen::low::RepeatRun> runs;
  // The projection has to run before the return statement, which moves both `graph` and `runs`
  // away.
  auto tiles = zur_codegen::low::project_region(graph->body, graph->tile_count, runs, false);
  return zur_codegen::low::LowProgram{std::move(graph), std::move(tiles), std::move(runs), false};
}

std::vector<layout::ShardExtent> GraphBuilder::extents(std::uint32_t bytes) {
  // One entry for each dimension of [1, bytes]: 10 bytes give {0, 0, 1, 1} and {1, 0, 10, 10}.
  return {layout::ShardExtent{0, 0, 1, 1}, layout::ShardExtent{1, 0, bytes, bytes}};
}

std::vector<lg::BlockValueId> GraphBuilder::ids(const std::vector<std::uint32_t>& shards) {
  std::vector<lg::BlockValueId> out;
  for (const std::uint32_t shard : shards) out.push_back(lg::BlockValueId{shard});
  return out;
}

std::vector<std::string> events_of(const std::string& filter, const std::function<void()>& run) {
  return zur_common::testing::logged_events(filter, run);
}

void run_in_arena(int threads, const std::function<void()>& run) {
  tbb::task_arena arena(threads);
  // `execute` returns only after `run` has finished, which `in_arena` relies on when it reads the
  // result. The thread limit includes a slot for the calling thread.
  arena.execute(run);
}

}  // namespace place_test
