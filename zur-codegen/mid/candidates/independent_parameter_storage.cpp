/*
 * Derives a variant of a blocked GEMM plan in which one block-major input is spread over the tiles
 * by its own grid, independent of the plan's grid. An exhaustive search over row and column parts
 * picks the split with the least storage per tile, and only that input's order and tiling are then
 * replaced. The result holds one plan, or none if the input does not qualify.
 */
#include "zur-codegen/mid/candidates/independent_parameter_storage.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::mid::candidates {
namespace {

using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;

AxisTiling blocks(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block,
                  std::optional<std::uint16_t> stride) {
  return layout::plain_axis_tiling(layout::from_end(from_end), partitions, block, layout::Padding::Zero, stride);
}

}  // namespace

std::vector<op::OperatorPlan> independent_parameter_storage(const op::OperatorPlan& plan,
                                                            std::span<const layout::TensorType> inputs,
                                                            std::size_t input, const PipelineConfig& config) {
  const auto* blocked = std::get_if<op::OperatorDispatch::BlockedGemm>(&plan.dispatch.value);
  if (blocked == nullptr || input >= plan.requirements.inputs.size() || input >= inputs.size()) return {};
  const auto* order = std::get_if<ElementOrder::BlockMajor>(&plan.requirements.inputs[input].format.layout.order.value);
  const auto* matrix = order ? std::get_if<BlockMajorOrder::Matrix>(&order->order.value) : nullptr;
  const auto& shape = inputs[input].shape;
  // The search needs a matrix block order with a nonzero row block, since that divides the rows
  // below, and an output column block of at least 64.
  if (matrix == nullptr || matrix->row_block == 0 || shape.rank() < 2 || blocked->output_column_block < 64) return {};

  const std::uint32_t row_block = matrix->row_block;
  const std::uint32_t column_block = blocked->output_column_block;
  const std::uint32_t row_blocks = zur_common::div_ceil(shape.dims[shape.rank() - 2], row_block);
  const std::uint32_t column_blocks = zur_common::div_ceil(shape.dims[shape.rank() - 1], column_block);

  // Fewest blocks per tile, then most tiles, then fewest column parts, then fewest row parts.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> best;
  const std::uint32_t tiles = config.tile_count;
  for (std::uint32_t f = 1; f <= std::min(tiles, row_blocks); ++f) {
    const std::uint32_t per_row_part = zur_common::div_ceil(row_blocks, f);
    // Bounding u by tiles / f keeps the product f * u within the tile count.
    for (std::uint32_t u = 1; u <= std::min(column_blocks, tiles / f); ++u) {
      const std::uint64_t per_tile = std::uint64_t{per_row_part} * zur_common::div_ceil(column_blocks, u);
      // The smallest tuple wins, so the tile product is subtracted from the maximum to prefer more
      // tiles. With 4 row blocks, 5 column blocks and 8 tiles, f = 4 and u = 2 give 1 * 3 = 3
      // blocks per tile, ahead of f = 2 and u = 4 with 2 * 2 = 4.
      const auto key = std::make_tuple(zur_common::saturating_cast<std::uint32_t>(per_tile), kMax - f * u, u, f);
      if (!best || key < *best) best = key;
    }
  }
  // Nothing is found when there are no tiles or an axis has no blocks.
  if (!best) return {};
  const auto u = static_cast<std::uint16_t>(std::get<2>(*best));
  const auto f = static_cast<std::uint16_t>(std::get<3>(*best));

  op::OperatorPlan variant = plan;
  auto& l = variant.requirements.inputs[input].format.layout;
  // Elements are ordered in columns of 16, while the tiling below cuts the columns at the wider
  // output column block.
  l.order = ElementOrder{ElementOrder::BlockMajor{
      BlockMajorOrder{BlockMajorOrder::Matrix{.row_block = matrix->row_block, .column_block = 16}}}};
  l.tiling = layout::TensorTiling{.tile_count = static_cast<std::uint16_t>(u * f),
                                  .replicas = 1,
                                  .axes = {blocks(1, u, column_block, 1), blocks(2, f, row_block, std::nullopt)}};
  return {std::move(variant)};
}

}  // namespace zur_codegen::mid::candidates
