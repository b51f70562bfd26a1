/*
 * Walks one work item and extends the lifetimes of its shards, with `step` as the clock shared by
 * the whole walk. Plain items touch their shards at one step and advance it by one. A repeat calls
 * touch_work for each item of its body, so nested repeats take their own steps inside the outer
 * one.
 */
#include "zur-codegen/place/touch_work.hpp"

#include <variant>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::place {
namespace {

void touch(std::vector<Lifetime>& lifetimes, low::graph::BlockValueId shard, std::uint32_t step) {
  ZUR_ASSERT(shard.index < lifetimes.size(), "shard id outside the tile graph");
  lifetimes[shard.index].touch(step);
}

void touch_bindings(const low::RepeatRun& run, std::vector<Lifetime>& lifetimes, std::uint32_t step) {
  for (const low::graph::RepeatCarried& carried : run.carried) {
    // All four shards of a carried value are touched together, so they are live at both ends of
    // the run.
    for (const low::graph::BlockValueId shard : {carried.initial, carried.argument, carried.yield, carried.result}) {
      touch(lifetimes, shard, step);
    }
  }
  for (const low::graph::RepeatInvariant& invariant : run.invariant) {
    touch(lifetimes, invariant.input, step);
    touch(lifetimes, invariant.argument, step);
  }
  for (const low::graph::RepeatIterated& input : run.iterated) {
    // The body is walked once for all iterations, so every block counts as live for the whole run,
    // not just for its own iteration.
    for (const low::graph::BlockValueId block : input.blocks) touch(lifetimes, block, step);
    touch(lifetimes, input.argument, step);
  }
}

}  // namespace

void touch_work(const low::LowProgram& program, const low::TileWorkRef& item, std::uint16_t tile,
                std::uint32_t& step, std::vector<Lifetime>& lifetimes, std::span<const ShardsByTile> phase_shards) {
  // Keeps the item's first step, because `step` moves on while a repeat's body is walked.
  const std::uint32_t s = step;
  if (const auto* copy = std::get_if<low::TileWorkRef::Copy>(&item.value)) {
    touch(lifetimes, copy->copy->source, s);
    touch(lifetimes, copy->copy->destination, s);
  } else if (const auto* kernel = std::get_if<low::TileWorkRef::Kernel>(&item.value)) {
    for (const low::graph::KernelOperand& operand : kernel->run->operands) {
      for (const low::graph::ShardView& view : operand.views) touch(lifetimes, view.shard, s);
    }
    // Outputs are touched at the same step as the operands, so their lifetimes overlap there.
    touch(lifetimes, kernel->run->output.shard, s);
    for (const low::graph::ShardView& view : kernel->run->extra_outputs) touch(lifetimes, view.shard, s);
  } else if (const auto* exchange = std::get_if<low::TileWorkRef::Exchange>(&item.value)) {
    ZUR_ASSERT(exchange->phase.index < phase_shards.size(), "work item names a missing exchange phase");
    for (const low::graph::BlockValueId shard : phase_shards[exchange->phase.index][tile]) touch(lifetimes, shard, s);
  } else if (const auto* repeat = std::get_if<low::TileWorkRef::Repeat>(&item.value)) {
    const low::RepeatRun& run = *repeat->run;
    touch_bindings(run, lifetimes, s);
    // With a body of two plain items and s = 5, the bindings are touched at 5, the items at 6 and
    // 7, the bindings again at 8, and the step leaves as 9.
    step = zur_common::saturating_add(s, std::uint32_t{1});
    for (const low::TileWorkRef& inner : program.work(run.body.work)) {
      touch_work(program, inner, tile, step, lifetimes, phase_shards);
    }
    touch_bindings(run, lifetimes, step);
  }
  // Saturating keeps late items at the last step; wrapping would put them back at step 0, before
  // everything else.
  step = zur_common::saturating_add(step, std::uint32_t{1});
}

}  // namespace zur_codegen::place
