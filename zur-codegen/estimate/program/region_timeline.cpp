/*
 * Folds a region's operations, in order, into a Timeline. Tile work piles up per tile until an
 * exchange closes the superstep, which adds the slowest tile's work to the synchronized span. A
 * repeat walks its body once through the same code and scales the result arithmetically, so nested
 * repeats recurse. Sums saturate, so a kernel priced at 2^64 - 1 keeps the total at the maximum
 * instead of wrapping.
 */
#include "zur-codegen/estimate/program/region_timeline.hpp"

#include <algorithm>
#include <variant>

#include "zur-codegen/estimate/program/local_copy_cycles.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::estimate::program {

namespace {

using low::graph::BlockOperation;
using zur_common::saturating_add;
using zur_common::saturating_mul;

struct Walk {
  const low::graph::TileGraph& graph;
  std::span<const std::uint64_t> phase_cycles;
  KernelCycleMemo& kernels;

  void exchange(Timeline& timeline, const BlockOperation::Exchange& op) const {
    ZUR_ASSERT(op.phase.index < phase_cycles.size(), "an exchange phase without a price");
    const std::uint64_t c = phase_cycles[op.phase.index];
    // With 700 synchronized, trailing work {30, 50} and c = 600, the span becomes 1350. A first
    // phase starts the span at c alone, as earlier work stays in `leading`.
    timeline.synchronized = timeline.synchronized
                                ? saturating_add(saturating_add(*timeline.synchronized, largest(timeline.trailing)), c)
                                : c;
    std::fill(timeline.trailing.begin(), timeline.trailing.end(), 0);
    timeline.exchange_cycles = saturating_add(timeline.exchange_cycles, c);
  }

  void work(Timeline& timeline, std::uint16_t tile, std::uint64_t cycles) const {
    auto& current = timeline.current();
    ZUR_ASSERT(tile < current.size(), "work on a tile outside the graph");
    current[tile] = saturating_add(current[tile], cycles);
  }

  // Iteration i + 1's lead-in runs in the superstep that ends iteration i,
  // so only the first lead-in joins the enclosing superstep.
  void repeat(Timeline& timeline, const low::graph::BlockRepeat& repeat) const {
    const Timeline body = walk(repeat.body);
    const std::uint64_t n = repeat.count;
    // Must precede the span formula, where n - 1 would wrap for a count of 0.
    if (n == 0) return;
    auto& current = timeline.current();
    // Without a barrier in the body, tiles never wait for each other, so each scales its own work:
    // {10, 20} repeated 3 times adds {30, 60}.
    if (!body.synchronized) {
      for (std::size_t t = 0; t < current.size(); ++t) {
        current[t] = saturating_add(current[t], saturating_mul(n, body.leading[t]));
      }
      return;
    }
    // `current` was bound before `synchronized` changes. If the enclosing region has already
    // synchronized, this adds to its trailing work, which the span below then includes.
    for (std::size_t t = 0; t < current.size(); ++t) current[t] = saturating_add(current[t], body.leading[t]);
    const std::uint64_t w = *body.synchronized;
    std::uint64_t join = 0;
    for (std::size_t t = 0; t < body.leading.size(); ++t) {
      // The maximum is taken over per-tile sums: trailing {40, 5} and leading {10, 20} join at 50,
      // not at 40 + 20.
      join = std::max(join, saturating_add(body.trailing[t], body.leading[t]));
    }
    // With w = 700, join = 50 and n = 3, the span is 700 + 2 * 750 = 2200.
    std::uint64_t span = saturating_add(w, saturating_mul(n - 1, saturating_add(w, join)));
    if (timeline.synchronized) {
      span = saturating_add(span, saturating_add(*timeline.synchronized, largest(timeline.trailing)));
    }
    timeline.synchronized = span;
    // Replaces the old trailing work, already counted in the span, with what follows the last
    // iteration's final phase.
    timeline.trailing = body.trailing;
    timeline.exchange_cycles = saturating_add(timeline.exchange_cycles, saturating_mul(n, body.exchange_cycles));
  }

  Timeline walk(const low::graph::BlockRegion& region) const {
    Timeline timeline(graph.tile_count);
    for (const BlockOperation& operation : region.operations) {
      std::visit(
          [&](const auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, BlockOperation::Exchange>) {
              exchange(timeline, op);
            } else if constexpr (std::is_same_v<T, BlockOperation::Copy>) {
              ZUR_ASSERT(op.copy.index < graph.copies.size(), "a copy outside the graph");
              work(timeline, op.tile, local_copy_cycles(graph.copies[op.copy.index]));
            } else if constexpr (std::is_same_v<T, BlockOperation::Kernel>) {
              ZUR_ASSERT(op.run < graph.kernel_runs.size(), "a kernel run outside the graph");
              work(timeline, op.tile, kernels.cycles(graph.kernel_runs[op.run]));
            } else if constexpr (std::is_same_v<T, BlockOperation::Repeat>) {
              repeat(timeline, *op.repeat);
            }
            // A checkpoint takes no time.
          },
          operation.value);
    }
    return timeline;
  }
};

}  // namespace

Timeline region_timeline(const low::graph::TileGraph& graph, const low::graph::BlockRegion& region,
                         std::span<const std::uint64_t> phase_cycles, KernelCycleMemo& kernels) {
  return Walk{graph, phase_cycles, kernels}.walk(region);
}

}  // namespace zur_codegen::estimate::program
