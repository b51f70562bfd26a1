// Small hand-made low-level programs for cycle-profile tests: a tile graph
// with copies, kernel runs, exchange phases, repeats and checkpoints, and
// tile steps made to match by hand (instrumentation only reads their kinds,
// symbols and arguments).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace profile_fixture {

namespace lg = zur_codegen::low::graph;
using zur_codegen::tile::TileStep;
using zur_codegen::low::TileWork;
using Spec = zur_codegen::mid::op::TileKernelSpec;
using Pattern = zur_codegen::low::copy::CopyPattern;

// An empty operation or value leaves that field unset, which lets tests check steps without a name
// or a value entry.
inline lg::WorkProvenance provenance(std::optional<std::uint32_t> operation, std::optional<std::uint32_t> value,
                              lg::WorkReason reason = lg::WorkReason::OperatorKernel) {
  lg::WorkProvenance p;
  if (operation) p.operation = zur_codegen::graph::OperationId{*operation};
  if (value) p.value = zur_codegen::mid::MidValueId{*value};
  p.reason = reason;
  return p;
}

// A hand-made tile graph and its work lists; the tile steps are made to
// match by hand too, since instrumentation only reads their kinds, symbols
// and arguments.
class ProfileProgram {
 public:
  // Adds a new copy record on every call, even for equal arguments, and returns work that refers
  // to it by its position. Tests can thus tell merging by content from merging by id.
  TileWork copy(std::uint32_t bytes, Pattern pattern = Pattern{Pattern::Contiguous{}}) {
    graph_.copies.push_back({lg::BlockValueId{0}, 0, lg::BlockValueId{1}, 0, bytes, pattern});
    return TileWork{TileWork::Copy{lg::LocalCopyId{static_cast<std::uint32_t>(graph_.copies.size() - 1)}}};
  }
  // Each inner list of operand_views is one operand and each number in it the element count of one
  // view, so {{10, 20}, {5}} makes operands of 30 and 5 elements.
  TileWork kernel(Spec spec, lg::WorkProvenance why, std::vector<std::vector<std::uint32_t>> operand_views = {}) {
    auto metadata = std::make_shared<lg::KernelRunMetadata>();
    metadata->kernel = std::move(spec);
    metadata->requirements.output.format.precision = zur_codegen::mid::layout::Precision{
        zur_codegen::mid::layout::Precision::F16{}};
    metadata->provenance = why;
    lg::KernelRun run;
    run.metadata = metadata;
    // The output has 6 x 4 = 24 logical and 8 x 4 = 32 padded elements. The tests' expected cycle
    // estimates rest on these sizes.
    run.output = lg::ShardView{lg::BlockValueId{0}, {{0, 0, 6, 8}, {1, 0, 4, 4}}};
    for (const auto& views : operand_views) {
      lg::KernelOperand operand;
      for (std::uint32_t logical : views) operand.views.push_back(lg::ShardView{lg::BlockValueId{1}, {{0, 0, logical, logical}}});
      run.operands.push_back(std::move(operand));
    }
    graph_.kernel_runs.push_back(std::move(run));
    return TileWork{TileWork::Kernel{static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1)}};
  }
  TileWork phase(lg::WorkProvenance why) {
    // The id is taken before the push, so it equals the position of the new phase in the list.
    const lg::ExchangePhaseId id{static_cast<std::uint32_t>(graph_.exchange_phases.size())};
    graph_.exchange_phases.push_back(lg::ExchangePhase{{}, why, id});
    return TileWork{TileWork::Exchange{id}};
  }
  // Repeats are kept beside the graph and referred to by index. The body's work items must come
  // from this same object, as their indices point into its lists.
  TileWork repeat(std::vector<TileWork> body, std::uint32_t count, lg::WorkProvenance why) {
    zur_codegen::low::RepeatRun run;
    run.body = zur_codegen::low::TileWorkList{std::move(body), 0};
    run.provenance = why;
    run.count = count;
    repeats_.push_back(std::move(run));
    return TileWork{TileWork::Repeat{static_cast<std::uint32_t>(repeats_.size() - 1)}};
  }
  // Needs no record in the graph, so it can be static.
  static TileWork checkpoint(std::uint32_t operation) {
    return TileWork{TileWork::Checkpoint{0, zur_codegen::graph::OperationId{operation}}};
  }

  // One work list per active tile.
  zur_codegen::low::LowProgram program(std::vector<std::vector<TileWork>> tiles) const {
    // Copies the graph, so work added later does not reach a program already made, and one object
    // can make several programs.
    auto graph = std::make_shared<lg::TileGraph>(graph_);
    // The number of lists is the number of active tiles. An empty list still counts: {{}, {x}}
    // gives two tiles, and tile 2 is the first without work.
    graph->tile_count = static_cast<std::uint16_t>(tiles.size());
    zur_codegen::low::LowProgram program;
    program.graph = graph;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      program.tiles.push_back(zur_codegen::low::TileWorkList{std::move(tiles[t]), static_cast<std::uint16_t>(t)});
    }
    program.repeat_runs = repeats_;
    return program;
  }

 private:
  lg::TileGraph graph_;
  std::vector<zur_codegen::low::RepeatRun> repeats_;
};

// The symbol and arguments are what tests vary. The output address is a fixed filler, and both
// samples start empty so that instrumentation has to set them.
inline TileStep compute(std::string symbol, std::vector<std::uint32_t> arguments = {}) {
  const zur_codegen::tile::TileAddress output{zur_codegen::tile::TileAddress::Absolute{0x90000}};
  return TileStep{zur_codegen::tile::ComputeStep{std::move(symbol), {}, std::move(arguments), output}, std::nullopt,
                  std::nullopt};
}
// An inactive exchange stands for a tile that just waits through the phase.
inline TileStep exchange(bool active) {
  zur_codegen::tile::ExchangeStep step;
  step.active = active;
  return TileStep{step, std::nullopt, std::nullopt};
}
inline TileStep repeat(std::vector<TileStep> body, std::uint32_t count) {
  return TileStep{zur_codegen::tile::RepeatStep{{}, std::move(body), count}, std::nullopt, std::nullopt};
}
inline TileStep checkpoint(std::uint32_t index) {
  return TileStep{zur_codegen::tile::CheckpointStep{index, 0}, std::nullopt, std::nullopt};
}

}  // namespace profile_fixture
