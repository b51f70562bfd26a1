// A closed-form estimate of one parallel-reduction GEMM grid (row, column and
// inner partitions), cheap enough to judge every grid that fits the tiles
// before any plan is built: compute cycles and received blocks of one tile,
// its peak operand bytes, and the tiles the grid leaves idle.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::candidates {

struct ParallelGridProxy {
  std::uint64_t compute_cycles = 0;
  std::uint64_t exchange_volume = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t idle_tiles = 0;
  std::uint16_t row_partitions = 1;
  std::uint16_t column_partitions = 1;
  std::uint16_t inner_partitions = 1;
  // The column extent the grid splits, in 16-wide blocks.
  std::uint16_t column_blocks = 0;
  // Follows the grouped output layout hint.
  bool grouped = false;

  // Same inner partitions and grouping: only such proxies are compared.
  bool comparable(const ParallelGridProxy& other) const;
  // No worse in the four figures and better in one.
  bool dominates(const ParallelGridProxy& other) const;
  // By the four figures, then row, column and inner partitions, then ungrouped first.
  bool orders_before(const ParallelGridProxy& other) const;

  friend bool operator==(const ParallelGridProxy&, const ParallelGridProxy&) = default;
};

// The memory budget of a grid: its peak bytes within the tile memory cap, and
// its weight plus result bytes within the allocation limit.
bool parallel_grid_fits_budget(std::uint64_t peak_bytes, std::uint64_t weight_and_result_bytes);

// The proxies no comparable proxy dominates (ties all kept), in enumeration
// order with each removal closing its gap, then stably sorted by `orders_before`.
std::vector<ParallelGridProxy> parallel_grid_frontier(std::span<const ParallelGridProxy> proxies);

void write_debug(zur_common::DebugWriter& w, const ParallelGridProxy& proxy);

}  // namespace zur_codegen::mid::candidates
