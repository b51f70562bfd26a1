/*
 * Rewrites operation lists so that one packing copy becomes three steps through two staging
 * values, which share a tiling and differ only in element order. distribute_region walks the
 * operations and asks staging_for whether each one qualifies; staging_for checks types and orders
 * and leaves the geometry to distributed_layout. Operations name their values by index, so staging
 * values are appended and the existing ids stay valid. with_distributed_packing does this on a
 * copy of the program and then replaces the copied estimates.
 */
#include "zur-codegen/mid/packing.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/mid/implementation/axis_index.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::packing {

namespace {

using primitive::OperandWindow;
using primitive::Primitive;

bool is_f16(const layout::Precision& precision) {
  return std::holds_alternative<layout::Precision::F16>(precision.value);
}

// The column block is fixed at 16, the width staging_for also demands of the destination, so
// staging and destination blocks differ only in height.
layout::ElementOrder blocks(std::uint16_t row_block) {
  return layout::ElementOrder{layout::ElementOrder::BlockMajor{
      layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{.row_block = row_block, .column_block = 16}}}};
}

// The blocked staging layout of destination `d` over row blocks of `rows`:
// the second-to-last dimension cut into `rows`-row partitions, every other
// dimension tiled as `d` tiles it, strides growing from the last dimension.
// None when the copy does not qualify.
std::optional<layout::Layout> distributed_layout(const layout::TensorType& d, std::uint16_t rows,
                                                 std::uint16_t program_tiles) {
  // The index rank - 2 and the division by rows rely on earlier checks: staging_for requires rank
  // 2 or more, and distribute_region turns away rows of 0.
  const std::size_t rank = d.shape.rank();
  // Rounded up so that a short last block gets its own partition: 100 rows in blocks of 8 give 13
  // partitions, the last holding 4 rows.
  const std::uint64_t count = zur_common::div_ceil<std::uint64_t>(d.shape.dims[rank - 2], rows);
  if (count > UINT16_MAX) return std::nullopt;
  const auto partitions = static_cast<std::uint16_t>(count);

  std::vector<layout::AxisTiling> axes;
  std::uint16_t stride = 1;
  // Going from the last dimension to the first gives each axis the product of the partitions
  // behind it as its stride. With 64 rows in blocks of 8 and 4 column partitions, columns get
  // stride 1, rows get stride 4, and the final stride is 32.
  for (std::size_t k = rank; k-- > 0;) {
    layout::AxisTiling tiling;
    if (k == rank - 2) {
      tiling =
          layout::AxisTiling{.axis = layout::TensorAxis{layout::TensorAxis::FromStart{static_cast<std::uint16_t>(k)}},
                             .partitions = partitions,
                             .padding_groups = 1,
                             .block_size = rows,
                             .padding_multiple = rows,
                             .shard_padding_multiple = 1,
                             .padding = layout::Padding::Zero,
                             .tile_stride = stride};
    } else {
      const auto& own = d.format.layout.tiling.axes;
      const auto found = std::find_if(own.begin(), own.end(), [&](const layout::AxisTiling& axis) {
        return implementation::axis_index(axis.axis, rank) == k;
      });
      // A dimension the destination does not tile stays untiled here and leaves the stride as it
      // is.
      if (found == own.end()) continue;
      tiling = *found;
      // The copied stride belongs to the destination's tile numbering, so it is replaced while
      // partitions and padding are kept.
      tiling.tile_stride = stride;
    }
    const auto next = zur_common::checked_mul<std::uint16_t>(stride, tiling.partitions);
    if (!next) return std::nullopt;
    stride = *next;
    axes.push_back(std::move(tiling));
  }
  // By now stride is the product of all partitions, which is the tile count of the staging layout.
  // It must exceed the destination's count, or no work is spread, and must fit the program: for a
  // destination on 16 tiles in a 64-tile program, 32 passes while 16 and 128 do not.
  if (stride <= d.format.layout.tiling.tile_count || stride > program_tiles) return std::nullopt;

  layout::Layout layout{.order = blocks(rows),
                        .tiling = layout::TensorTiling{.tile_count = stride, .replicas = 1, .axes = std::move(axes)},
                        .memory_class = layout::MemoryClass::Zur21Standard};
  const auto resolved = layout.resolve(d.shape);
  if (!resolved) return std::nullopt;
  // A shard whose logical end does not pass its start would hold no real elements, so a layout
  // with such a shard is refused.
  for (const resolved::ResolvedAxis& axis : resolved->axes) {
    for (const layout::ShardExtent& extent : axis.extents) {
      if (extent.logical_end <= extent.start) return std::nullopt;
    }
  }
  return layout;
}

// The staging layout for a qualifying packing copy from `s` into `d`.
std::optional<layout::Layout> staging_for(const MidOperation& operation, std::span<const MidValue> values,
                                          std::uint16_t tile_count, std::uint16_t rows) {
  const auto* step = std::get_if<Primitive>(&operation.kind.value);
  if (step == nullptr || !std::holds_alternative<Primitive::Copy>(step->value)) return std::nullopt;
  if (operation.inputs.size() != 1 || operation.results.size() != 1) return std::nullopt;
  const layout::TensorType& s = values[operation.inputs[0].index].tensor_type;
  const layout::TensorType& d = values[operation.results[0].index].tensor_type;
  if (!is_f16(s.format.precision) ||
      !std::holds_alternative<layout::ElementOrder::RowMajor>(s.format.layout.order.value)) {
    return std::nullopt;
  }
  if (!is_f16(d.format.precision)) return std::nullopt;
  const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&d.format.layout.order.value);
  if (block == nullptr) return std::nullopt;
  const auto* matrix = std::get_if<layout::BlockMajorOrder::Matrix>(&block->order.value);
  // The staging blocks must be strictly shorter than the destination's: with rows of 8, a row
  // block of 16 qualifies and one of 8 does not.
  if (matrix == nullptr || matrix->row_block <= rows || matrix->column_block != 16) return std::nullopt;
  if (d.format.layout.tiling.replicas != 1 || d.shape.rank() < 2) return std::nullopt;
  return distributed_layout(d, rows, tile_count);
}

MidOperation step(std::optional<graph::OperationId> source, MidValueId from, MidValueId to, Primitive primitive) {
  return MidOperation{.source = source,
                      .inputs = {from},
                      .results = {to},
                      .kind = {std::move(primitive)},
                      .estimated_cycles = 0,
                      .estimated_exchange_cycles = 0};
}

}  // namespace

// Running this again leaves the three new steps alone: the first copy ends in a row-major value,
// the second step is not a copy, and the last copy starts from a blocked value.
bool distribute_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values, std::uint16_t tile_count,
                       std::uint16_t rows) {
  if (rows == 0) return false;
  bool changed = false;
  std::vector<MidOperation> rebuilt;
  rebuilt.reserve(operations.size());
  for (MidOperation& operation : operations) {
    if (auto* loop = std::get_if<MidRepeat>(&operation.kind.value)) {
      // The recursive call stands left of the || so that it runs even when changed is already
      // true; the other way round, later loop bodies would be skipped.
      changed = distribute_region(loop->body.operations, values, tile_count, rows) || changed;
      rebuilt.push_back(std::move(operation));
      continue;
    }
    const auto blocked_layout = staging_for(operation, values, tile_count, rows);
    if (!blocked_layout) {
      rebuilt.push_back(std::move(operation));
      continue;
    }
    const MidValue& destination = values[operation.results[0].index];
    layout::Layout row_major_layout = *blocked_layout;
    row_major_layout.order = layout::ElementOrder{layout::ElementOrder::RowMajor{}};
    // Each staging value forms a storage group of its own but takes over the destination's shape,
    // tile offset and origin.
    const auto staged = [&](layout::Layout layout, std::size_t index) {
      return MidValue{
          .id = MidValueId{static_cast<std::uint32_t>(index)},
          .tile_offset = destination.tile_offset,
          .tensor_type = layout::TensorType{destination.tensor_type.shape,
                                            {layout::Precision{layout::Precision::F16{}}, std::move(layout)}},
          .origin = destination.origin,
          .storage_group = MidValueId{static_cast<std::uint32_t>(index)}};
    };
    // destination refers into values, and push_back may reallocate that vector, so its id and both
    // staging values are taken before the first append.
    const MidValueId d = destination.id;
    // Ids must equal the positions the values are about to take: with 10 values present, the new
    // ones are 10 and 11.
    MidValue row_major = staged(row_major_layout, values.size());
    MidValue blocked = staged(*blocked_layout, values.size() + 1);
    values.push_back(std::move(row_major));
    values.push_back(std::move(blocked));
    const MidValueId n{static_cast<std::uint32_t>(values.size() - 2)};
    const MidValueId n1{static_cast<std::uint32_t>(values.size() - 1)};

    const std::optional<graph::OperationId> source = operation.source;
    // The original copy keeps its mapping, which still applies because the staging value has the
    // destination's shape.
    operation.results[0] = n;
    rebuilt.push_back(std::move(operation));
    rebuilt.push_back(step(source, n, n1,
                           Primitive{Primitive::Compute{.kernel = op::TileKernelSpec{op::TileKernelSpec::Rearrange{
                                                            .from = row_major_layout, .to = *blocked_layout}},
                                                        .operands = std::vector<OperandWindow>(1),
                                                        .product = std::nullopt,
                                                        .output_aliases = {}}}));
    rebuilt.push_back(step(source, n1, d, Primitive{Primitive::Copy{.mapping = {}, .reuse_local = true}}));
    changed = true;
  }
  // Needed even when nothing changed, because the elements of operations have been moved into
  // rebuilt.
  operations = std::move(rebuilt);
  return changed;
}

std::optional<MidProgram> with_distributed_packing(const MidProgram& program, std::uint16_t rows) {
  MidProgram candidate = program;
  if (!distribute_region(candidate.operations, candidate.values, candidate.tile_count, rows)) return std::nullopt;
  const auto estimate = estimate::mid::analyze(candidate, {});
  if (!estimate) return std::nullopt;
  candidate.estimated_cycles = estimate->estimated_cycles;
  candidate.estimated_exchange_cycles = estimate->estimated_exchange_cycles;
  candidate.peak_memory = estimate->peak_memory;
  return candidate;
}

}  // namespace zur_codegen::mid::packing
