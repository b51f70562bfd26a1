/*
 * Builds the inputs of the estimate tests from small parts: precisions, element orders and axis
 * cuts combine into layouts, and layouts into tensor types. ProgramBuilder stores such types as
 * program values and hands out ids, which the operation helpers then take as inputs and results.
 * Those helpers return an operation without adding it to any program, so a test passes it on
 * together with the builder's values.
 */
#include "zur-codegen/tests/estimate_test_support.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/tests/layout_fixtures.hpp"

namespace estimate_test {

Precision f8(std::int8_t scale) { return Precision{Precision::F8F143{scale}}; }

Precision f16() { return Precision{Precision::F16{}}; }

Precision f32() { return Precision{Precision::F32{}}; }

ElementOrder row_major_order() { return ElementOrder{ElementOrder::RowMajor{}}; }

ElementOrder amp(AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }

ElementOrder block_matrix(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{row_block, column_block}}}};
}

ElementOrder block_transposed(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{row_block, column_block}}}};
}

TensorAxis from_start(std::uint16_t k) { return TensorAxis{TensorAxis::FromStart{k}}; }

// The fixture takes padding before stride, the reverse of the order here.
AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block,
               std::optional<std::uint16_t> stride, Padding padding) {
  return layout_fixtures::cut(axis, partitions, block, padding, stride);
}

// The tile count is passed on as given and not derived from the cuts. Tests rely on this to build
// a layout of 3 tiles with a two-way cut, which the estimates must turn down.
Layout make_layout(ElementOrder order, std::uint16_t tile_count, std::vector<AxisTiling> axes,
                   std::uint16_t replicas, MemoryClass memory_class) {
  return zur_codegen::mid::layout::tiled_layout(std::move(order), memory_class, tile_count, replicas, std::move(axes));
}

Layout single_tile(ElementOrder order,
                   MemoryClass memory_class) {
  return make_layout(std::move(order), 1, {}, 1, memory_class);
}

// With the default block of one row, 10 rows over 4 tiles are shared as 3, 3, 2 and 2.
Layout rows_over(std::uint16_t tiles, ElementOrder order) {
  return make_layout(std::move(order), tiles, {cut(from_start(0), tiles)});
}

// Cuts the flattened element sequence instead of a dimension, so a share can end in the middle of
// a row.
Layout linear_layout(std::uint16_t tiles) {
  return make_layout(row_major_order(), tiles, {cut(TensorAxis{TensorAxis::Linear{}}, tiles)});
}

TensorType tensor(TensorShape shape, Precision precision, Layout layout) {
  return TensorType{std::move(shape), TensorFormat{std::move(precision), std::move(layout)}};
}

// The estimate fields start at zero; tests read the price from what operation_cost returns, not
// from here.
zm::MidOperation operation(zm::MidOperationKind kind, std::vector<zm::MidValueId> inputs,
                           std::vector<zm::MidValueId> results) {
  return zm::MidOperation{.source = std::nullopt,
                          .inputs = std::move(inputs),
                          .results = std::move(results),
                          .kind = std::move(kind),
                          .estimated_cycles = 0,
                          .estimated_exchange_cycles = 0};
}

zm::MidOperation copy_of(zm::MidValueId from, zm::MidValueId to, zm::primitive::CoordinateMapping mapping) {
  return operation({zm::primitive::Primitive{zm::primitive::Primitive::Copy{std::move(mapping), false}}}, {from}, {to});
}

zm::MidOperation compute(zur_codegen::mid::op::TileKernelSpec kernel, std::vector<zm::MidValueId> inputs,
                         zm::MidValueId result, std::optional<zm::primitive::ProductAxes> product) {
  // There must be one window per input. The count is read here, before the inputs are moved into
  // the operation below.
  zm::primitive::Primitive::Compute step{.kernel = std::move(kernel),
                                         .operands = std::vector<zm::primitive::OperandWindow>(inputs.size()),
                                         .product = std::move(product),
                                         .output_aliases = {}};
  return operation({zm::primitive::Primitive{std::move(step)}}, std::move(inputs), {result});
}

zm::MidOperation sum_of(zm::MidValueId from, zm::MidValueId to, std::uint16_t axis,
                        zur_codegen::mid::op::ReductionStaging staging) {
  return operation({zm::primitive::Primitive{zm::primitive::Primitive::Sum{axis, staging}}}, {from}, {to});
}

// The repeat lists no inputs or results of its own; its body names the values it uses by id.
zm::MidOperation repeat(std::uint32_t count, std::vector<zm::MidOperation> body) {
  zm::MidRepeat loop;
  loop.count = count;
  loop.body.operations = std::move(body);
  return operation({std::move(loop)}, {}, {});
}

zm::MidValueId ProgramBuilder::value(TensorType type, std::uint16_t tile_offset) {
  // The id is the value's position in the list, so the size has to be read before the value is
  // appended.
  const zm::MidValueId id{static_cast<std::uint32_t>(program.values.size())};
  // Each value forms a storage group of its own, so no two values built here are declared to share
  // storage.
  program.values.push_back(zm::MidValue{.id = id,
                                        .tile_offset = tile_offset,
                                        .tensor_type = std::move(type),
                                        .origin = zur_codegen::graph::ValueId{id.index},
                                        .storage_group = id});
  return id;
}

// An input is an ordinary value at tile offset 0 that is also listed as a program input. All
// inputs get the same name, so tell them apart by id.
zm::MidValueId ProgramBuilder::input(TensorType type, zur_codegen::graph::GraphInputKind kind) {
  const zm::MidValueId id = value(std::move(type));
  program.inputs.push_back(zm::MidInput{.name = "input", .kind = kind, .value = id});
  return id;
}

}  // namespace estimate_test
