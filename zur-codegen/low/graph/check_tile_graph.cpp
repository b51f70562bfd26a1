/*
 * Walks a whole tile graph and collects a text for each broken invariant instead of stopping at
 * the first. The flat tables are checked first, then the operation tree, which recurses through
 * repeat bodies. Ids are only compared with the size of the table they index and never followed
 * into it, so the walk can go on after an earlier check has failed. Each check builds a path such
 * as values[4] or body[2].body[0] that tells the reader where the problem sits.
 */
#include "zur-codegen/low/graph/check_tile_graph.hpp"

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {
namespace {

using zur_common::dbg;

// Keeps a reference to the graph, which must outlive the checker, and gathers the problems as the
// checks run.
class Checker {
 public:
  explicit Checker(const TileGraph& graph) : graph_(graph) {}

  std::vector<std::string> run() {
    // The other checks still run; with a tile count of 0, every shard, copy and kernel operation
    // is then reported as being on a tile out of range as well.
    if (graph_.tile_count == 0) fail("tile_count is 0");
    check_mid_values();
    check_values();
    check_phases();
    check_inputs();
    check_kernel_runs();
    check_copies();
    check_value_blocks();
    // Outputs share only the id checks with value_blocks; the rules on order and on empty shard
    // lists are not applied to them.
    for (std::size_t i = 0; i < graph_.outputs.size(); ++i) {
      check_value_blocks_entry(fmt::format("outputs[{}]", i), graph_.outputs[i]);
    }
    for (std::size_t i = 0; i < graph_.operations.size(); ++i) {
      for (const mid::MidValueId value : graph_.operations[i].second) {
        check_mid_value(fmt::format("operations[{}]", i), value);
      }
    }
    // The top-level region is the one place where checkpoints are allowed, hence false for nested.
    check_region("body", graph_.body, false);
    // Moves the list out of the member, so a checker is meant for a single run.
    return std::move(problems_);
  }

 private:
  template <class... Args>
  void fail(fmt::format_string<Args...> format, Args&&... args) {
    // The format string is checked against the argument types at compile time, as
    // fmt::format_string requires.
    problems_.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  void check_shard(std::string_view where, BlockValueId id) {
    // Valid indices end one below the table size: with 5 shards, index 4 passes and index 5 is
    // reported.
    if (id.index >= graph_.values.size()) fail("{} names {} of {} shards", where, dbg(id), graph_.values.size());
  }
  // Only the shard id of the view is tested, not the part of the shard it selects.
  void check_view(std::string_view where, const ShardView& view) { check_shard(where, view.shard); }
  void check_mid_value(std::string_view where, mid::MidValueId id) {
    if (id.index >= graph_.mid_values.size()) {
      fail("{} names {} of {} mid-level values", where, dbg(id), graph_.mid_values.size());
    }
  }
  void check_tile(std::string_view where, std::uint16_t tile) {
    if (tile >= graph_.tile_count) fail("{} is on tile {} of {}", where, tile, graph_.tile_count);
  }

  void check_mid_values() {
    for (std::size_t i = 0; i < graph_.mid_values.size(); ++i) {
      // Ids double as table positions, so an entry whose id differs from its index would make
      // lookups by that id reach another entry.
      if (graph_.mid_values[i].id.index != i) fail("mid_values[{}] has id {}", i, dbg(graph_.mid_values[i].id));
    }
  }

  void check_values() {
    for (std::size_t i = 0; i < graph_.values.size(); ++i) {
      const BlockValue& value = graph_.values[i];
      const std::string where = fmt::format("values[{}]", i);
      if (value.id.index != i) fail("{} has id {}", where, dbg(value.id));
      check_tile(where, value.tile);
      // Only definitions that name a value or another shard have something to check;
      // ExchangeStaging, Staging and Unmaterialized match no branch and pass.
      std::visit(
          [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, ShardDefinition::Value>) {
              check_mid_value(where, d.value);
            } else if constexpr (std::is_same_v<D, ShardDefinition::LocalCopy>) {
              check_shard(where, d.source);
            } else if constexpr (std::is_same_v<D, ShardDefinition::Alias> ||
                                 std::is_same_v<D, ShardDefinition::WritableAlias>) {
              // Both kinds of alias are held to the same range rule, and the target may come
              // before or after this shard in the table.
              check_shard(where, d.target);
            }
          },
          value.definition.value);
    }
  }

  void check_phases() {
    for (std::size_t i = 0; i < graph_.exchange_phases.size(); ++i) {
      const ExchangePhase& phase = graph_.exchange_phases[i];
      const std::string where = fmt::format("exchange_phases[{}]", i);
      if (phase.id.index != i) fail("{} has id {}", where, dbg(phase.id));
      for (const LogicalExchange& exchange : phase.exchanges) {
        check_view(where, exchange.source);
        for (const ShardView& destination : exchange.destinations) check_view(where, destination);
      }
    }
  }

  void check_inputs() {
    for (std::size_t i = 0; i < graph_.inputs.size(); ++i) {
      const std::string where = fmt::format("inputs[{}]", i);
      check_mid_value(where, graph_.inputs[i].value);
      for (const BlockValueId shard : graph_.inputs[i].shards) check_shard(where, shard);
    }
  }

  void check_kernel_runs() {
    for (std::size_t i = 0; i < graph_.kernel_runs.size(); ++i) {
      const KernelRun& run = graph_.kernel_runs[i];
      const std::string where = fmt::format("kernel_runs[{}]", i);
      // The run is reported but its views are still checked, since they do not depend on the
      // metadata.
      if (run.metadata == nullptr) fail("{} has no metadata", where);
      for (const KernelOperand& operand : run.operands) {
        for (const ShardView& view : operand.views) check_view(where, view);
      }
      check_view(where, run.output);
      // The tile of a run is not stored in the run, so it is checked in check_region on the
      // operation that names it.
      for (const ShardView& view : run.extra_outputs) check_view(where, view);
    }
  }

  void check_copies() {
    for (std::size_t i = 0; i < graph_.copies.size(); ++i) {
      const std::string where = fmt::format("copies[{}]", i);
      check_shard(where, graph_.copies[i].source);
      check_shard(where, graph_.copies[i].destination);
    }
  }

  void check_value_blocks_entry(std::string_view where, const ValueBlocks& entry) {
    check_mid_value(where, entry.value);
    for (const BlockValueId block : entry.blocks) check_shard(where, block);
  }

  void check_value_blocks() {
    for (std::size_t i = 0; i < graph_.value_blocks.size(); ++i) {
      const ValueBlocks& entry = graph_.value_blocks[i];
      const std::string where = fmt::format("value_blocks[{}]", i);
      check_value_blocks_entry(where, entry);
      if (entry.blocks.empty()) fail("{} has no shards", where);
      // Values must strictly increase, so a value listed twice is reported just like one out of
      // order.
      if (i > 0 && !(graph_.value_blocks[i - 1].value < entry.value)) fail("{} is out of value order", where);
    }
  }

  void check_binding(std::string_view where, const BlockRepeatBinding& binding) {
    for (const RepeatCarried& c : binding.carried) {
      // All four shards of a carried value share the same path in the message; the id printed
      // tells which one is wrong.
      for (const BlockValueId id : {c.initial, c.argument, c.yield, c.result}) check_shard(where, id);
    }
    for (const RepeatInvariant& v : binding.invariant) {
      check_shard(where, v.input);
      check_shard(where, v.argument);
    }
    for (const RepeatIterated& it : binding.iterated) {
      for (const BlockValueId block : it.blocks) check_shard(where, block);
      check_shard(where, it.argument);
    }
  }

  void check_repeat(const std::string& where, const BlockRepeat& repeat) {
    // A wrong number of bindings does not end the check; the bindings that exist are still
    // examined below.
    if (repeat.bindings.size() != graph_.tile_count) {
      fail("{} has {} bindings for {} tiles", where, repeat.bindings.size(), graph_.tile_count);
    }
    for (std::size_t t = 0; t < repeat.bindings.size(); ++t) {
      const std::string binding = fmt::format("{}.bindings[{}]", where, t);
      // The position decides the tile: with two tiles bound in the order 1, 0, both entries are
      // reported, the first as being for tile 1.
      if (repeat.bindings[t].tile != t) fail("{} is for tile {}", binding, repeat.bindings[t].tile);
      check_binding(binding, repeat.bindings[t]);
    }
    // From here down nested stays true, so a checkpoint is reported at any depth of repeats.
    check_region(where + ".body", repeat.body, true);
  }

  // Checks each operation against the tables it names and calls check_repeat for a repeat, which
  // comes back here for the body. A repeat at body[3] yields the region path body[3].body, and its
  // first operation is body[3].body[0].
  void check_region(const std::string& region, const BlockRegion& body, bool nested) {
    for (std::size_t i = 0; i < body.operations.size(); ++i) {
      const std::string where = fmt::format("{}[{}]", region, i);
      const auto& op = body.operations[i].value;
      if (const auto* exchange = std::get_if<BlockOperation::Exchange>(&op)) {
        if (exchange->phase.index >= graph_.exchange_phases.size()) fail("{} names missing {}", where, dbg(exchange->phase));
      } else if (const auto* copy = std::get_if<BlockOperation::Copy>(&op)) {
        check_tile(where, copy->tile);
        if (copy->copy.index >= graph_.copies.size()) fail("{} names missing {}", where, dbg(copy->copy));
      } else if (const auto* kernel = std::get_if<BlockOperation::Kernel>(&op)) {
        check_tile(where, kernel->tile);
        if (kernel->run >= graph_.kernel_runs.size()) fail("{} names missing kernel run {}", where, kernel->run);
      } else if (const auto* repeat = std::get_if<BlockOperation::Repeat>(&op)) {
        // A moved-from repeat holds null, so it must be caught before the dereference below.
        if (repeat->repeat == nullptr) {
          fail("{} has no repeat", where);
        } else {
          check_repeat(where, *repeat->repeat);
        }
      } else if (const auto* checkpoint = std::get_if<BlockOperation::Checkpoint>(&op)) {
        if (nested) fail("{} is a checkpoint inside a repeat body", where);
        if (checkpoint->parity > 1) fail("{} has parity {}", where, checkpoint->parity);
      }
    }
  }

  const TileGraph& graph_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> check_tile_graph(const TileGraph& graph) { return Checker(graph).run(); }

}  // namespace zur_codegen::low::graph
