/*
 * Judges parallel-reduction grids by four cost figures and keeps those worth turning into plans.
 * The frontier pass takes proxies in input order, drops or evicts by dominance among those with
 * the same inner partitions and grouping, then sorts the survivors. The budget test stands apart:
 * the frontier does not apply it, so a caller that wants both must call both.
 */
#include "zur-codegen/mid/candidates/parallel_grid_proxy.hpp"

#include <algorithm>
#include <tuple>

#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::candidates {
namespace {

auto figures(const ParallelGridProxy& p) {
  return std::make_tuple(p.compute_cycles, p.exchange_volume, p.peak_bytes, p.idle_tiles);
}

}  // namespace

bool ParallelGridProxy::comparable(const ParallelGridProxy& other) const {
  return inner_partitions == other.inner_partitions && grouped == other.grouped;
}

bool ParallelGridProxy::dominates(const ParallelGridProxy& other) const {
  // Comparing the tuples makes dominance strict: without it, two proxies with equal figures would
  // dominate each other and a tie would lose one of them.
  return compute_cycles <= other.compute_cycles && exchange_volume <= other.exchange_volume &&
         peak_bytes <= other.peak_bytes && idle_tiles <= other.idle_tiles && figures(*this) != figures(other);
}

bool ParallelGridProxy::orders_before(const ParallelGridProxy& other) const {
  // The key leaves out column_blocks, so proxies that differ only there count as equal and the
  // stable sort keeps their input order.
  const auto key = [](const ParallelGridProxy& p) {
    return std::make_tuple(p.compute_cycles, p.exchange_volume, p.peak_bytes, p.idle_tiles, p.row_partitions,
                           p.column_partitions, p.inner_partitions, p.grouped);
  };
  return key(*this) < key(other);
}

bool parallel_grid_fits_budget(std::uint64_t peak_bytes, std::uint64_t weight_and_result_bytes) {
  return peak_bytes <= lowering::kTileMemoryCapBytes && weight_and_result_bytes <= lowering::kAllocationLimitBytes;
}

std::vector<ParallelGridProxy> parallel_grid_frontier(std::span<const ParallelGridProxy> proxies) {
  std::vector<ParallelGridProxy> frontier;
  for (const auto& proxy : proxies) {
    const bool dominated = std::any_of(frontier.begin(), frontier.end(), [&](const ParallelGridProxy& kept) {
      return kept.comparable(proxy) && kept.dominates(proxy);
    });
    if (dominated) continue;
    // One pass is enough because dominance is transitive: whatever an evicted proxy would have
    // beaten, the newcomer beats too. Figures (10, 5, 5, 0) evict a comparable (10, 6, 5, 0).
    std::erase_if(frontier,
                  [&](const ParallelGridProxy& kept) { return kept.comparable(proxy) && proxy.dominates(kept); });
    frontier.push_back(proxy);
  }
  std::stable_sort(frontier.begin(), frontier.end(),
                   [](const ParallelGridProxy& a, const ParallelGridProxy& b) { return a.orders_before(b); });
  return frontier;
}

void write_debug(zur_common::DebugWriter& w, const ParallelGridProxy& proxy) {
  w.record("ParallelGridProxy")
      .field("compute_cycles", proxy.compute_cycles)
      .field("exchange_volume", proxy.exchange_volume)
      .field("peak_bytes", proxy.peak_bytes)
      .field("idle_tiles", proxy.idle_tiles)
      .field("row_partitions", proxy.row_partitions)
      .field("column_partitions", proxy.column_partitions)
      .field("inner_partitions", proxy.inner_partitions)
      .field("column_blocks", proxy.column_blocks)
      .field("grouped", proxy.grouped)
      .finish();
}

}  // namespace zur_codegen::mid::candidates
