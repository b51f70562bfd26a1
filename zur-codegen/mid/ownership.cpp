/*
 * Decides where parameters live on the tiles, in two independent steps. One rotates each storage
 * group around the tiles so that the busiest tile stays low, and writes the chosen offsets into
 * the values. The other proposes a compact layout for a single parameter and returns it only if
 * its largest tile fits the memory budget. Byte counts saturate instead of wrapping, so an
 * enormous parameter looks too large rather than small.
 */
#include "zur-codegen/mid/ownership.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "zur-codegen/mid/layout/linear_row_major_layout.hpp"
#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::mid::ownership {

namespace {

using u64 = std::uint64_t;
using zur_common::div_ceil;
using zur_common::saturating_add;
using zur_common::saturating_mul;

// Rotations tried per group, evenly spaced over the tiles.
constexpr u64 kRotationCandidates = 128;

LoweringError layout_error(layout::LayoutError error) {
  return LoweringError{LoweringError::Layout{std::move(error)}};
}

// The rotation of `load` that keeps the busiest tile of `tiles` lowest.
std::uint16_t best_rotation(const std::vector<u64>& load, const std::vector<u64>& tiles) {
  // A load equal on each tile gives the same peak at each rotation, so the search is skipped. This
  // also returns early for an empty load, before the maximum of an empty range would be read.
  if (std::ranges::adjacent_find(load, std::ranges::not_equal_to{}) == load.end()) return 0;
  const u64 count = tiles.size();
  const u64 busiest = *std::ranges::max_element(tiles);
  // Up to 128 tiles, each rotation is tried. With 1000 tiles the step is 8, giving 125 candidates.
  const u64 step = div_ceil<u64>(count, kRotationCandidates);
  u64 best = 0;
  u64 best_peak = std::numeric_limits<u64>::max();
  for (u64 rotation = 0; rotation < count; rotation += step) {
    u64 peak = busiest;
    // Entry j lands on tile (j + rotation) % count, which must match how assign_parameter_tiles
    // adds the load afterwards.
    for (u64 j = 0; j < count; ++j) peak = std::max(peak, saturating_add(tiles[(j + rotation) % count], load[j]));
    // The strict comparison keeps the lowest rotation on a tie. For tiles {5, 0, 0} and load {4,
    // 0, 0}, rotation 0 peaks at 9 while 1 and 2 both peak at 5, so 1 is chosen.
    if (peak < best_peak) {
      best_peak = peak;
      best = rotation;
    }
  }
  return static_cast<std::uint16_t>(best);
}

// The configured per-tile budget, never above the host-data range.
u64 budget(const PipelineConfig& config) {
  return std::min(config.tile_memory_budget_bytes, lowering::kTileMemoryCapBytes);
}

std::optional<layout::Layout> compact_row_major(const layout::TensorType& parameter, u64 element_size,
                                                u64 multiplicity, const PipelineConfig& config) {
  const layout::TensorTiling& tiling = parameter.format.layout.tiling;
  if (!tiling.is_linear()) return std::nullopt;
  const std::uint32_t block = tiling.axes[0].block_size;
  // The block size divides the element count below, so 0 has to be turned away first.
  if (block == 0) return std::nullopt;
  const u64 block_bytes = saturating_mul(saturating_mul(element_size, multiplicity), u64{block});
  // A reservation above the budget gives 0 usable bytes, which the next check rejects. Passing
  // that check also guarantees at least one block per tile, so the division below has a nonzero
  // divisor.
  const u64 usable = zur_common::saturating_sub(budget(config), config.standard_memory_reservation_bytes);
  if (block_bytes == 0 || usable < block_bytes) return std::nullopt;
  const u64 blocks_per_tile = usable / block_bytes;
  const u64 elements = parameter.shape.elements();
  // For 10,000 elements of 4 bytes in blocks of 8, one copy and 6,400 usable bytes, a block takes
  // 32 bytes, a tile holds 200 of the 1,250 blocks, and 7 tiles are needed. The spread below then
  // asks for 157 tiles, if the plan offered that many.
  const u64 tiles_needed = div_ceil(div_ceil<u64>(elements, block), blocks_per_tile);
  if (tiling.tile_count < tiles_needed) return std::nullopt;
  // Small parameters still spread over one tile per 256 bytes, within the
  // tiles the plan offered.
  const u64 spread = std::min<u64>(tiling.tile_count, div_ceil<u64>(saturating_mul(elements, element_size), 256));
  // Both terms are at most the tile count of the plan, so the result does not exceed what was
  // offered and the narrowing loses nothing.
  const auto partitions = static_cast<std::uint16_t>(std::max(tiles_needed, spread));
  return layout::linear_row_major_layout(partitions, block);
}

struct MatrixBlocks {
  std::uint32_t row_block = 1;
  std::uint32_t column_block = 1;
  layout::AmpOrder order = layout::AmpOrder::Left;
};

// The blocks of the matrix unit's order for the requested one; the base block
// is 32 elements of F8F143, 16 of F16 and 8 of F32.
std::optional<MatrixBlocks> matrix_blocks(const layout::ElementOrder& requested, const layout::Precision& precision) {
  using layout::AmpOrder;
  const std::uint32_t base = 32 / precision.element_size();
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&requested.value)) {
    // Block-major requests are answered with an Amp order: the Matrix form becomes TransposedLeft
    // and the others become Left, with the two block sizes swapped accordingly.
    if (std::holds_alternative<layout::BlockMajorOrder::Matrix>(block->order.value)) {
      return MatrixBlocks{base, 16, AmpOrder::TransposedLeft};
    }
    return MatrixBlocks{16, base, AmpOrder::Left};
  }
  const auto* amp = std::get_if<layout::ElementOrder::Amp>(&requested.value);
  // Orders that are neither block-major nor Amp have no matrix blocks here, and the caller gives
  // up on them.
  if (amp == nullptr) return std::nullopt;
  switch (amp->order) {
    case AmpOrder::Left:
      return MatrixBlocks{16, base, AmpOrder::Left};
    case AmpOrder::TransposedLeft:
      return MatrixBlocks{base, 16, AmpOrder::TransposedLeft};
    case AmpOrder::TransposedRight:
      return MatrixBlocks{16, base, AmpOrder::TransposedRight};
    case AmpOrder::Output:
      return MatrixBlocks{1, 16, AmpOrder::Output};
    case AmpOrder::TransposedOutput:
      return MatrixBlocks{16, 1, AmpOrder::TransposedOutput};
  }
  return std::nullopt;
}

// The position counts from the end, so 1 is the column dimension and 2 the row dimension.
layout::AxisTiling matrix_axis(std::uint16_t from_end, std::uint32_t block, std::uint16_t partitions) {
  return layout::plain_axis_tiling(layout::from_end(from_end), partitions, block, layout::Padding::Zero, std::nullopt);
}

std::optional<layout::Layout> compact_matrix(const layout::TensorType& parameter, const PipelineConfig& config) {
  const auto& dims = parameter.shape.dims;
  if (dims.size() < 2) return std::nullopt;
  const auto blocks = matrix_blocks(parameter.format.layout.order, parameter.format.precision);
  if (!blocks) return std::nullopt;
  const u64 tiles = config.tile_count;
  // Partial blocks count as whole ones, because the axes are padded with zeros up to the block
  // size.
  const u64 row_blocks = div_ceil<u64>(dims[dims.size() - 2], blocks->row_block);
  const u64 column_blocks = div_ceil<u64>(dims[dims.size() - 1], blocks->column_block);
  // More row partitions than row blocks would leave some of them without data.
  const u64 limit = std::min(tiles, row_blocks);

  // The grid with the smallest tiles; then the least padding; then the fewest row partitions.
  struct Grid {
    u64 rows = 0;
    u64 columns = 0;
    u64 tile_size = 0;
    u64 total = 0;
  };
  std::optional<Grid> best;
  const u64 block_elements = u64{blocks->row_block} * blocks->column_block;
  // Each row count is paired with as many columns as the tiles allow. With 6 tiles, 4 row blocks
  // and 3 column blocks, the grids 1x3, 2x3, 3x2 and 4x1 have tiles of 4, 2, 4 and 3 blocks, so
  // 2x3 wins.
  for (u64 rows = 1; rows <= limit; ++rows) {
    const u64 columns = std::min(tiles / rows, column_blocks);
    // Happens when the last dimension is empty; going on would divide by zero.
    if (columns == 0) continue;
    const u64 tile_size =
        saturating_mul(saturating_mul(block_elements, div_ceil(row_blocks, rows)), div_ceil(column_blocks, columns));
    const u64 total = saturating_mul(tile_size, rows * columns);
    // Rows ascend and both comparisons are strict, so a full tie keeps the grid with fewer rows.
    if (!best || tile_size < best->tile_size || (tile_size == best->tile_size && total < best->total)) {
      best = Grid{rows, columns, tile_size, total};
    }
  }
  if (!best) return std::nullopt;
  const auto rows = static_cast<std::uint16_t>(best->rows);
  const auto columns = static_cast<std::uint16_t>(best->columns);
  return layout::Layout{
      .order = layout::ElementOrder{layout::ElementOrder::Amp{blocks->order}},
      .tiling = layout::TensorTiling{.tile_count = static_cast<std::uint16_t>(best->rows * best->columns),
                                     .replicas = 1,
                                     .axes = {matrix_axis(2, blocks->row_block, rows),
                                              matrix_axis(1, blocks->column_block, columns)}},
      .memory_class = parameter.format.layout.memory_class};
}

}  // namespace

// Parameters sharing a storage group are summed into one load and rotated together. All checks
// come before the first write, so an error leaves the values untouched. The returned flag tells
// whether an offset changed.
std::expected<bool, LoweringError> assign_parameter_tiles(std::vector<MidValue>& values,
                                                          std::span<const MidValueId> parameters,
                                                          const std::map<MidValueId, std::uint32_t>& multiplicities,
                                                          std::uint16_t tile_count) {
  std::map<MidValueId, std::vector<u64>> group_loads;
  for (MidValueId id : parameters) {
    ZUR_ASSERT(id.index < values.size());
    const MidValue& value = values[id.index];
    const layout::TensorType& type = value.tensor_type;
    const std::uint16_t layout_tiles = type.format.layout.tiling.tile_count;
    if (layout_tiles == 0) return std::unexpected(layout_error({layout::LayoutError::EmptyTileGroup{}}));
    // The load vectors have tile_count entries, so a wider layout would be indexed past their end
    // below.
    if (layout_tiles > tile_count) {
      return std::unexpected(layout_error({layout::LayoutError::TileCapacity{layout_tiles, tile_count}}));
    }
    const auto resolved = type.format.layout.resolve(type.shape);
    if (!resolved) return std::unexpected(layout_error(resolved.error()));

    const auto multiplicity = multiplicities.find(id);
    // A parameter missing from the map counts as one copy.
    const u64 copies = multiplicity == multiplicities.end() ? 1 : multiplicity->second;
    const u64 element_bytes = saturating_mul<u64>(type.format.precision.element_size(), copies);
    // An existing group keeps its load, and further parameters add to it position by position.
    auto [load, created] = group_loads.try_emplace(value.storage_group, std::vector<u64>(tile_count, 0));
    for (std::uint16_t j = 0; j < layout_tiles; ++j) {
      load->second[j] = saturating_add(load->second[j], saturating_mul(resolved->tile_elements(j), element_bytes));
    }
  }

  std::vector<std::pair<u64, MidValueId>> order;
  order.reserve(group_loads.size());
  for (const auto& [group, load] : group_loads) order.emplace_back(*std::ranges::max_element(load), group);
  // Heavy groups go first, while there is most room, and lighter ones fill the gaps. Ties go to
  // the lower group id, which keeps the result deterministic.
  std::ranges::sort(order, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });

  std::vector<u64> tiles(tile_count, 0);
  std::map<MidValueId, std::uint16_t> rotations;
  for (const auto& [heaviest, group] : order) {
    const std::vector<u64>& load = group_loads.at(group);
    const std::uint16_t rotation = best_rotation(load, tiles);
    for (std::size_t j = 0; j < load.size(); ++j) {
      u64& tile = tiles[(j + rotation) % tile_count];
      tile = saturating_add(tile, load[j]);
    }
    rotations.emplace(group, rotation);
  }

  bool changed = false;
  // This visits all values, not just the parameters, so another value in a parameter's storage
  // group gets the same offset. Groups without a parameter keep theirs.
  for (MidValue& value : values) {
    const auto rotation = rotations.find(value.storage_group);
    if (rotation == rotations.end()) continue;
    changed = changed || value.tile_offset != rotation->second;
    value.tile_offset = rotation->second;
  }
  return changed;
}

std::optional<layout::Layout> compact_parameter_layout(const layout::TensorType& parameter, std::uint32_t multiplicity,
                                                       const PipelineConfig& config) {
  const u64 element_size = parameter.format.precision.element_size();
  const bool row_major = std::holds_alternative<layout::ElementOrder::RowMajor>(parameter.format.layout.order.value);
  // The matrix path takes neither the copies nor the budget into account, so for it the check at
  // the end is what enforces them.
  const auto compact = row_major ? compact_row_major(parameter, element_size, multiplicity, config)
                                 : compact_matrix(parameter, config);
  if (!compact) return std::nullopt;
  const auto resolved = compact->resolve(parameter.shape);
  if (!resolved) return std::nullopt;
  const u64 largest = saturating_mul(saturating_mul(resolved->maximum_tile_elements(), element_size), u64{multiplicity});
  // Measured on the resolved layout, for its largest tile and with all copies. A tile that exactly
  // fills the budget together with the reservation is accepted.
  if (saturating_add(largest, config.standard_memory_reservation_bytes) > budget(config)) return std::nullopt;
  return compact;
}

}  // namespace zur_codegen::mid::ownership
