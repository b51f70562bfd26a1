// Assembles the program of primitives one operator plan expands to. Program
// input i is the plan's input i; every appended step is a primitive with one
// new result value; `finish` names the result, sizes the program to its widest
// value and prices it, which makes the finished program both the operator's
// implementation and its cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"
#include "zur-codegen/mid/operator/operator_dispatch.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"
#include "zur-codegen/mid/primitive.hpp"

namespace zur_codegen::mid::implementation {

// Equal types, or types that agree in precision, element order and memory
// class and place the same shards on the same tiles: a value of one needs no
// copy to serve as the other.
bool equivalent_types(const layout::TensorType& a, const layout::TensorType& b);

class Builder {
 public:
  // One host input per type, value i holding input i.
  explicit Builder(std::span<const layout::TensorType> inputs);

  const layout::TensorType& type(MidValueId value) const { return program_.values[value.index].tensor_type; }
  const MidProgram& program() const { return program_; }

  // Appends a value of type `result` and the step producing it from `inputs`.
  MidValueId emit(std::vector<MidValueId> inputs, layout::TensorType result, primitive::Primitive primitive);

  // One kernel on every tile. No windows means the whole of every input. With
  // `in_place` the result takes over that value's storage: it is appended as a
  // last, window-less input that the result aliases.
  MidValueId compute(std::vector<MidValueId> inputs, layout::TensorType result, op::TileKernelSpec kernel,
                     std::optional<primitive::ProductAxes> product, std::optional<MidValueId> in_place,
                     std::vector<primitive::OperandWindow> operands = {});

  // The value itself when it already has `target` precision, else a cast of it.
  MidValueId cast(MidValueId value, const layout::Precision& target);

  // The value itself when no offset is set and its type is equivalent to
  // `target`, else a copy of it into `target` starting at `offsets`.
  MidValueId materialize(MidValueId value, const layout::TensorType& target, std::vector<std::uint32_t> offsets,
                         bool reuse_local);

  // The batched product of left [B, rows, inner] and right ([B, inner, columns]
  // or [B, columns, inner], as `axes.right_inner` says) into `result`, on a
  // rows x columns x inner grid of tiles per batch entry; split inner parts are
  // summed. `fp8` multiplies in F8F143 with `fp8_scale`. None when the operands
  // or the grid do not fit the product kernel.
  std::optional<MidValueId> distributed_product(MidValueId left, MidValueId right, const layout::TensorType& result,
                                                const primitive::ProductAxes& axes, const op::ProductGrid& grid,
                                                bool fp8, std::int8_t fp8_scale);

  // Attention softmax(Q K^T) V of inputs 0 (Q [B, Sq, D]), 1 (K [B, Sk, D])
  // and 2 (V [B, Sk, Dv]) into `output`, block by block over `key_block_rows`
  // keys: each block's scores, a softmax over the previous block's one, its
  // product with the value block and a merge into an F32 accumulator (or,
  // for the last block of an F16 output, into the output itself). None when
  // the dispatch does not fit the operands.
  std::optional<MidValueId> attention(const op::OperatorDispatch::Attention& dispatch,
                                      const layout::TensorType& output);

  // Input `input` re-laid in `target`'s shape and format over a batch x rows x
  // columns grid of tiles: batch b, column partition c and row partition r on
  // tile b + B x (c + F x r), with as many row and column partitions as the
  // tiles per batch entry allow. None when the grid does not fit 16 bits.
  std::optional<MidValueId> prepare_attention_operand(std::size_t input, const layout::TensorType& target,
                                                      std::uint32_t key_block_rows);

  // The program with `result` as its one output, priced by the mid-program
  // analysis; null when the analysis cannot price it.
  std::shared_ptr<const MidProgram> finish(MidValueId result) &&;

 private:
  MidProgram program_;
};

}  // namespace zur_codegen::mid::implementation
