// Shared pieces of the cost and analysis tests: precisions, element orders,
// hand-built layouts and tensor types.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace estimate_test {

using namespace zur_codegen::mid::layout;
using zur_codegen::graph::TensorShape;

inline Precision f8(std::int8_t scale = 0) { return Precision{Precision::F8F143{scale}}; }
inline Precision f16() { return Precision{Precision::F16{}}; }
inline Precision f32() { return Precision{Precision::F32{}}; }

inline ElementOrder row_major_order() { return ElementOrder{ElementOrder::RowMajor{}}; }
inline ElementOrder amp(AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }
inline ElementOrder block_matrix(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{row_block, column_block}}}};
}
inline ElementOrder block_transposed(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{row_block, column_block}}}};
}

inline TensorAxis from_start(std::uint16_t k) { return TensorAxis{TensorAxis::FromStart{k}}; }
inline TensorAxis from_end(std::uint16_t k) { return TensorAxis{TensorAxis::FromEnd{k}}; }

// An axis tiling with one padding group and a padding multiple equal to its block.
inline AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block = 1,
                      std::optional<std::uint16_t> stride = std::nullopt, Padding padding = Padding::Reject) {
  return AxisTiling{.axis = axis,
                    .partitions = partitions,
                    .padding_groups = 1,
                    .block_size = block,
                    .padding_multiple = block,
                    .shard_padding_multiple = 1,
                    .padding = padding,
                    .tile_stride = stride};
}

inline Layout make_layout(ElementOrder order, std::uint16_t tile_count, std::vector<AxisTiling> axes,
                          std::uint16_t replicas = 1, MemoryClass memory_class = MemoryClass::Zur21Standard) {
  return Layout{.order = std::move(order),
                .tiling = TensorTiling{.tile_count = tile_count, .replicas = replicas, .axes = std::move(axes)},
                .memory_class = memory_class};
}

// The whole tensor on one tile.
inline Layout single_tile(ElementOrder order = row_major_order(),
                          MemoryClass memory_class = MemoryClass::Zur21Standard) {
  return make_layout(std::move(order), 1, {}, 1, memory_class);
}

// Rows (the first dimension) dealt out one per partition.
inline Layout rows_over(std::uint16_t tiles, ElementOrder order = row_major_order()) {
  return make_layout(std::move(order), tiles, {cut(from_start(0), tiles)});
}

inline Layout linear_layout(std::uint16_t tiles) {
  return make_layout(row_major_order(), tiles, {cut(TensorAxis{TensorAxis::Linear{}}, tiles)});
}

inline TensorType tensor(TensorShape shape, Precision precision, Layout layout) {
  return TensorType{std::move(shape), TensorFormat{std::move(precision), std::move(layout)}};
}

}  // namespace estimate_test

#include "zur-codegen/mid/mid_program.hpp"

namespace estimate_test {

namespace zm = zur_codegen::mid;

// Builds a mid-level program value by value and operation by operation.
struct ProgramBuilder {
  zm::MidProgram program;

  explicit ProgramBuilder(std::uint16_t tiles) { program.tile_count = tiles; }

  zm::MidValueId value(TensorType type, std::uint16_t tile_offset = 0) {
    const zm::MidValueId id{static_cast<std::uint32_t>(program.values.size())};
    program.values.push_back(zm::MidValue{.id = id,
                                          .tile_offset = tile_offset,
                                          .tensor_type = std::move(type),
                                          .origin = zur_codegen::graph::ValueId{id.index},
                                          .storage_group = id});
    return id;
  }
  zm::MidValueId input(TensorType type, zur_codegen::graph::GraphInputKind kind) {
    const zm::MidValueId id = value(std::move(type));
    program.inputs.push_back(zm::MidInput{.name = "input", .kind = kind, .value = id});
    return id;
  }
};

inline zm::MidOperation operation(zm::MidOperationKind kind, std::vector<zm::MidValueId> inputs,
                                  std::vector<zm::MidValueId> results) {
  return zm::MidOperation{.source = std::nullopt,
                          .inputs = std::move(inputs),
                          .results = std::move(results),
                          .kind = std::move(kind),
                          .estimated_cycles = 0,
                          .estimated_exchange_cycles = 0};
}

inline zm::MidOperation copy_of(zm::MidValueId from, zm::MidValueId to, zm::primitive::CoordinateMapping mapping = {}) {
  return operation({zm::primitive::Primitive{zm::primitive::Primitive::Copy{std::move(mapping), false}}}, {from}, {to});
}

inline zm::MidOperation compute(zur_codegen::mid::op::TileKernelSpec kernel, std::vector<zm::MidValueId> inputs,
                                zm::MidValueId result, std::optional<zm::primitive::ProductAxes> product = std::nullopt) {
  zm::primitive::Primitive::Compute step{.kernel = std::move(kernel),
                                         .operands = std::vector<zm::primitive::OperandWindow>(inputs.size()),
                                         .product = std::move(product),
                                         .output_aliases = {}};
  return operation({zm::primitive::Primitive{std::move(step)}}, std::move(inputs), {result});
}

inline zm::MidOperation sum_of(zm::MidValueId from, zm::MidValueId to, std::uint16_t axis,
                               zur_codegen::mid::op::ReductionStaging staging) {
  return operation({zm::primitive::Primitive{zm::primitive::Primitive::Sum{axis, staging}}}, {from}, {to});
}

inline zm::MidOperation repeat(std::uint32_t count, std::vector<zm::MidOperation> body) {
  zm::MidRepeat loop;
  loop.count = count;
  loop.body.operations = std::move(body);
  return operation({std::move(loop)}, {}, {});
}

}  // namespace estimate_test
