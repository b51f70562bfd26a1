// Attention expanded into primitives, block by block over the keys. The key
// and value operands are first spread once over a batch x rows x columns grid
// of tiles; each key block then yields its scores, a softmax that rewrites the
// previous block's softmax value in place (carrying the running maxima and
// sums forward), its product with the value block and a merge of that product
// into the running result.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/implementation/axis_index.hpp"
#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/implementation/gemm.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::implementation {

namespace {

using layout::AxisTiling;
using layout::TensorAxis;
using layout::TensorType;
using zur_common::checked_add;
using zur_common::checked_cast;
using zur_common::checked_mul;
using zur_common::div_ceil;

// Softmax values carry 16 columns beyond the key block, the accumulator two
// beyond the output: room for the running statistics the kernels keep per row.
constexpr std::uint32_t kSoftmaxExtraColumns = 16;
constexpr std::uint32_t kAccumulatorExtraColumns = 2;
// A V row block is 16 bits wide, so a key block must fit in it.
constexpr std::uint32_t kMaxKeyBlockRows = 65535;
// The widest operand a prepared grid cuts into 16-column partitions.
constexpr std::uint32_t kMaxPreparedColumns = 1048560;

layout::Precision f16() { return layout::Precision{layout::Precision::F16{}}; }
layout::ElementOrder amp(layout::AmpOrder order) { return layout::ElementOrder{layout::ElementOrder::Amp{order}}; }

// A working type on the output's tiles: its tiling, tile count and replicas.
TensorType on_output_tiles(const TensorType& output, graph::TensorShape shape, layout::Precision precision,
                           layout::ElementOrder order, layout::MemoryClass memory_class) {
  return TensorType{std::move(shape),
                    layout::TensorFormat{std::move(precision),
                                         layout::Layout{.order = std::move(order),
                                                        .tiling = output.format.layout.tiling,
                                                        .memory_class = memory_class}}};
}

// One whole zero-padded block of `block` elements along dimension `dimension`.
AxisTiling block_tiling(std::uint16_t dimension, std::uint32_t block) {
  return AxisTiling{.axis = TensorAxis{TensorAxis::FromStart{dimension}},
                    .partitions = 1,
                    .padding_groups = 1,
                    .block_size = block,
                    .padding_multiple = block,
                    .shard_padding_multiple = 1,
                    .padding = layout::Padding::Zero,
                    .tile_stride = std::nullopt};
}

// A key or value template: `source`'s shape with dimension 1 `rows` and
// dimension 2 `columns`, on the batch grid of the output with the other
// output partitions as replicas, in one block of `key_block_rows` x 16.
std::optional<TensorType> operand_template(const TensorType& source, const TensorType& accumulator,
                                           std::uint32_t rows, std::uint32_t columns, std::uint32_t key_block_rows,
                                           layout::ElementOrder order) {
  auto grid = project_grid(accumulator, 3, 0, 0);
  if (!grid) return std::nullopt;
  grid->axes.push_back(block_tiling(1, key_block_rows));
  grid->axes.push_back(block_tiling(2, 16));
  TensorType result = source;
  result.shape.dims[1] = rows;
  result.shape.dims[2] = columns;
  result.format.layout = layout::Layout{
      .order = std::move(order), .tiling = std::move(*grid), .memory_class = layout::MemoryClass::Zur21Standard};
  return result;
}

op::TileKernelSpec unfused_product(std::uint32_t inner_block, std::uint32_t output_columns) {
  return op::TileKernelSpec{op::TileKernelSpec::Gemm{.multiply = f16(),
                                                     .accumulate = op::AccumulationPrecision::F32,
                                                     .mode = op::GemmKernelMode::Initialize,
                                                     .weights = op::GemmWeightLoad::Standard,
                                                     .inner_block = inner_block,
                                                     .output_columns = output_columns}};
}

bool is_transposed_right(const layout::ElementOrder& order) {
  const auto* amp_order = std::get_if<layout::ElementOrder::Amp>(&order.value);
  return amp_order != nullptr && amp_order->order == layout::AmpOrder::TransposedRight;
}

}  // namespace

std::optional<MidValueId> Builder::prepare_attention_operand(std::size_t input, const TensorType& target,
                                                             std::uint32_t key_block_rows) {
  if (input >= program_.values.size() || target.shape.rank() != 3 || key_block_rows == 0) return std::nullopt;
  // A batch of 0 leaves no tile share to divide; such a plan has nothing to run.
  const auto batch = checked_cast<std::uint16_t>(target.shape.dims[0]);
  if (!batch || *batch == 0) return std::nullopt;
  const MidValueId source{static_cast<std::uint32_t>(input)};
  const std::uint32_t tiles =
      std::max(type(source).format.layout.tiling.tile_count, target.format.layout.tiling.tile_count);
  const std::uint32_t per_batch = tiles / *batch;

  // The transposed key is cut at 64 rows, the unit its product kernel steps by.
  const std::uint32_t row_block =
      is_transposed_right(target.format.layout.order) && key_block_rows >= 64 ? 64 : key_block_rows;
  const std::uint32_t row_blocks = div_ceil(target.shape.dims[1], row_block);
  if (row_blocks > 65535) return std::nullopt;
  const std::uint32_t row_parts = std::max(1u, std::min(per_batch, row_blocks));

  const std::uint32_t columns = target.shape.dims[2];
  if (columns > kMaxPreparedColumns) return std::nullopt;
  const std::uint32_t column_parts = std::max(1u, std::min(per_batch / row_parts, div_ceil(columns, 16u)));

  const auto rows_step = checked_cast<std::uint16_t>(std::uint32_t{*batch} * column_parts);
  const auto tile_count = rows_step ? checked_mul<std::uint16_t>(*rows_step, static_cast<std::uint16_t>(row_parts))
                                    : std::nullopt;
  if (!tile_count) return std::nullopt;

  TensorType prepared = target;
  layout::TensorTiling& tiling = prepared.format.layout.tiling;
  for (AxisTiling& axis : tiling.axes) {
    const auto index = axis_index(axis.axis, 3);
    if (!index) return std::nullopt;
    axis.axis = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(*index)}};
    if (*index == 0) {
      axis.partitions = *batch;
      axis.tile_stride = 1;
    } else if (*index == 1) {
      axis.partitions = static_cast<std::uint16_t>(row_parts);
      axis.block_size = row_block;
      axis.tile_stride = *rows_step;
    } else {
      axis.partitions = static_cast<std::uint16_t>(column_parts);
      axis.tile_stride = *batch;
    }
  }
  tiling.tile_count = *tile_count;
  tiling.replicas = 1;
  return materialize(source, prepared, {}, true);
}

std::optional<MidValueId> Builder::attention(const op::OperatorDispatch::Attention& dispatch,
                                             const TensorType& output) {
  const bool materialized = dispatch.materialized;
  // Streaming blocks through the unfused kernels has no place for a product grid.
  if (!materialized && (dispatch.query_key || dispatch.probability_value)) return std::nullopt;
  const std::uint32_t kb = dispatch.key_block_rows;
  if (output.shape.rank() != 3 || kb == 0 || kb > kMaxKeyBlockRows) return std::nullopt;
  if (program_.values.size() < 3) return std::nullopt;
  const TensorType query = type(MidValueId{0});
  const TensorType key = type(MidValueId{1});
  const TensorType value = type(MidValueId{2});
  if (query.shape.rank() != 3 || key.shape.rank() != 3 || value.shape.rank() != 3) return std::nullopt;

  const std::uint32_t pq = dispatch.padded_query_dimension;
  const std::uint32_t pv = dispatch.padded_value_dimension;
  const std::uint32_t head_dimension = query.shape.dims[2];
  const std::uint32_t keys = key.shape.dims[1];
  const std::uint32_t value_dimension = output.shape.dims[2];
  const std::uint32_t b = output.shape.dims[0];
  const std::uint32_t rows = output.shape.dims[1];
  // Padded widths below the real ones would cut columns off the operands.
  if (pq < head_dimension || pv < value_dimension) return std::nullopt;
  const auto accumulator_columns = checked_add(value_dimension, kAccumulatorExtraColumns);
  if (!accumulator_columns) return std::nullopt;

  // A query-key grid places the query itself; the unfused product takes it
  // padded on the output's tiles.
  TensorType padded_query = on_output_tiles(output, query.shape, query.format.precision,
                                            amp(layout::AmpOrder::Left), output.format.layout.memory_class);
  padded_query.shape.dims[2] = pq;
  const MidValueId q = dispatch.query_key ? MidValueId{0} : materialize(MidValueId{0}, padded_query, {}, true);

  const TensorType scores = on_output_tiles(output, {b, rows, kb}, f16(), amp(layout::AmpOrder::Left),
                                            layout::MemoryClass::Zur21Interleaved);
  const TensorType softmax = on_output_tiles(output, {b, rows, kb + kSoftmaxExtraColumns}, f16(),
                                             amp(layout::AmpOrder::Left), layout::MemoryClass::Zur21Standard);
  const TensorType product = on_output_tiles(output, {b, rows, pv}, f16(), amp(layout::AmpOrder::Left),
                                             layout::MemoryClass::Zur21Interleaved);
  TensorType accumulator = output;
  accumulator.shape.dims[2] = *accumulator_columns;
  accumulator.format.precision = layout::Precision{layout::Precision::F32{}};

  const auto key_template =
      operand_template(key, accumulator, key.shape.dims[1], pq, kb, amp(layout::AmpOrder::TransposedRight));
  const auto value_template = operand_template(
      value, accumulator, keys, pv, kb,
      layout::ElementOrder{layout::ElementOrder::BlockMajor{layout::BlockMajorOrder{
          layout::BlockMajorOrder::Matrix{.row_block = static_cast<std::uint16_t>(kb), .column_block = 16}}}});
  if (!key_template || !value_template) return std::nullopt;

  const auto k = prepare_attention_operand(1, *key_template, kb);
  if (!k) return std::nullopt;
  const auto v = prepare_attention_operand(2, *value_template, kb);
  if (!v) return std::nullopt;

  const std::uint32_t blocks = div_ceil(keys, kb);
  if (blocks == 0) return std::nullopt;
  // The materialized form runs every block as the last one, and with a product
  // grid on the whole key or value rather than the block: it covers all keys
  // in one block or it would compute a wrong result.
  if (materialized && blocks > 1) return std::nullopt;

  const bool f16_output = std::holds_alternative<layout::Precision::F16>(output.format.precision.value);
  std::optional<MidValueId> previous_softmax;
  std::optional<MidValueId> merged;
  for (std::uint32_t j = 0; j < blocks; ++j) {
    const std::uint32_t offset = j * kb;  // below `keys`, so no overflow
    const std::uint32_t length = std::min(keys - offset, kb);
    const std::vector<std::uint32_t> offsets{0, offset, 0};

    TensorType key_block = *key_template;
    key_block.shape.dims[1] = length;
    TensorType value_block = *value_template;
    value_block.shape.dims[1] = length;
    if (!materialized) {
      key_block.format.layout.memory_class = layout::MemoryClass::Zur21Interleaved;
      value_block.format.layout.memory_class = layout::MemoryClass::Zur21Interleaved;
    }

    const MidValueId key_operand = dispatch.query_key ? *k : materialize(*k, key_block, offsets, true);
    std::optional<MidValueId> value_operand;
    if (!materialized) value_operand = materialize(*v, value_block, offsets, true);

    const primitive::ProductAxes query_key_axes{.left_inner = TensorAxis{TensorAxis::FromEnd{1}},
                                                .right_inner = TensorAxis{TensorAxis::FromEnd{1}},
                                                .output_column = TensorAxis{TensorAxis::FromEnd{1}},
                                                .valid_inner = head_dimension,
                                                .valid_columns = length};
    std::optional<MidValueId> block_scores;
    if (dispatch.query_key) {
      TensorType grid_scores = scores;
      grid_scores.shape.dims[2] = length;
      for (AxisTiling& axis : grid_scores.format.layout.tiling.axes) {
        const auto index = axis_index(axis.axis, 3);
        if (!index) return std::nullopt;
        if (*index != 2) continue;
        axis.block_size = kb;
        axis.padding_multiple = kb;
      }
      block_scores = distributed_product(q, key_operand, grid_scores, query_key_axes, *dispatch.query_key,
                                         dispatch.fp8_scales[0].has_value(), dispatch.fp8_scales[0].value_or(0));
      if (!block_scores) return std::nullopt;
    } else {
      block_scores = compute({q, key_operand}, scores, unfused_product(pq, kb), query_key_axes, std::nullopt);
    }

    const MidValueId block_softmax =
        compute({*block_scores}, softmax,
                op::TileKernelSpec{op::TileKernelSpec::AttentionSoftmax{
                    .head_dimension = head_dimension, .key_columns = length, .padded_key_columns = kb}},
                std::nullopt, previous_softmax);
    previous_softmax = block_softmax;

    if (materialized) value_operand = dispatch.probability_value ? *v : materialize(*v, value_block, offsets, true);

    const primitive::ProductAxes probability_value_axes{.left_inner = TensorAxis{TensorAxis::FromEnd{1}},
                                                        .right_inner = TensorAxis{TensorAxis::FromEnd{2}},
                                                        .output_column = TensorAxis{TensorAxis::FromEnd{1}},
                                                        .valid_inner = length,
                                                        .valid_columns = value_dimension};
    std::optional<MidValueId> block_product;
    if (dispatch.probability_value) {
      TensorType probabilities = type(block_softmax);
      probabilities.shape.dims[2] = kb;
      const MidValueId left = materialize(block_softmax, probabilities, {}, true);
      block_product = distributed_product(left, *value_operand, product, probability_value_axes,
                                          *dispatch.probability_value, dispatch.fp8_scales[1].has_value(),
                                          dispatch.fp8_scales[1].value_or(0));
      if (!block_product) return std::nullopt;
    } else {
      // The product reads the key block's columns only, not the softmax's extra ones.
      std::vector<primitive::OperandWindow> windows{
          primitive::OperandWindow{.ranges = {primitive::WindowRange{.axis = 2, .start = 0, .end = kb}}},
          primitive::OperandWindow{}};
      block_product = compute({block_softmax, *value_operand}, product, unfused_product(kb, pv),
                              probability_value_axes, std::nullopt, std::move(windows));
    }

    const bool final_block = materialized || std::uint64_t{offset} + kb >= keys;
    const op::TileKernelSpec merge{op::TileKernelSpec::AttentionMerge{.value_dimension = value_dimension,
                                                                      .padded_value_dimension = pv,
                                                                      .key_block_columns = kb,
                                                                      .initial = offset == 0,
                                                                      .final_block = final_block}};
    if (final_block && f16_output) {
      merged = compute({*block_product, block_softmax, merged.value_or(*block_product)}, output, merge,
                       std::nullopt, std::nullopt);
    } else {
      merged = compute({*block_product, block_softmax}, accumulator, merge, std::nullopt, merged);
    }
  }

  const MidValueId result = cast(*merged, output.format.precision);
  return materialize(result, output, {}, true);
}

}  // namespace zur_codegen::mid::implementation
