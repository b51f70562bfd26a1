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

Precision f8(std::int8_t scale = 0);
Precision f16();
Precision f32();

ElementOrder row_major_order();
ElementOrder amp(AmpOrder order);
ElementOrder block_matrix(std::uint16_t row_block, std::uint16_t column_block);
ElementOrder block_transposed(std::uint16_t row_block, std::uint16_t column_block);

TensorAxis from_start(std::uint16_t k);

// An axis tiling with one padding group and a padding multiple equal to its block.
AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block = 1,
               std::optional<std::uint16_t> stride = std::nullopt, Padding padding = Padding::Reject);

Layout make_layout(ElementOrder order, std::uint16_t tile_count, std::vector<AxisTiling> axes,
                   std::uint16_t replicas = 1, MemoryClass memory_class = MemoryClass::Zur21Standard);

// The whole tensor on one tile.
Layout single_tile(ElementOrder order = row_major_order(),
                   MemoryClass memory_class = MemoryClass::Zur21Standard);

// Rows (the first dimension) dealt out one per partition.
Layout rows_over(std::uint16_t tiles, ElementOrder order = row_major_order());

Layout linear_layout(std::uint16_t tiles);

TensorType tensor(TensorShape shape, Precision precision, Layout layout);

}  // namespace estimate_test

#include "zur-codegen/mid/mid_program.hpp"

namespace estimate_test {

namespace zm = zur_codegen::mid;

// Builds a mid-level program value by value and operation by operation.
struct ProgramBuilder {
  zm::MidProgram program;

  explicit ProgramBuilder(std::uint16_t tiles) { program.tile_count = tiles; }

  zm::MidValueId value(TensorType type, std::uint16_t tile_offset = 0);
  zm::MidValueId input(TensorType type, zur_codegen::graph::GraphInputKind kind);
};

zm::MidOperation operation(zm::MidOperationKind kind, std::vector<zm::MidValueId> inputs,
                           std::vector<zm::MidValueId> results);

zm::MidOperation copy_of(zm::MidValueId from, zm::MidValueId to, zm::primitive::CoordinateMapping mapping = {});

zm::MidOperation compute(zur_codegen::mid::op::TileKernelSpec kernel, std::vector<zm::MidValueId> inputs,
                         zm::MidValueId result, std::optional<zm::primitive::ProductAxes> product = std::nullopt);

zm::MidOperation sum_of(zm::MidValueId from, zm::MidValueId to, std::uint16_t axis,
                        zur_codegen::mid::op::ReductionStaging staging);

zm::MidOperation repeat(std::uint32_t count, std::vector<zm::MidOperation> body);

}  // namespace estimate_test
