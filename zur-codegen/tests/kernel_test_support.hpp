// Hand-built kernel runs and low-level programs for the kernel build tests:
// formats, extents, runs with one view per operand, and programs whose tiles
// list kernel runs, repeats, exchanges, copies and checkpoints.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace kernel_test {

namespace layout = zur_codegen::mid::layout;
namespace op = zur_codegen::mid::op;
namespace lg = zur_codegen::low::graph;
namespace low = zur_codegen::low;
namespace call = zur_codegen::low::call;
using Spec = op::TileKernelSpec;
using Extents = std::vector<layout::ShardExtent>;

// The error of a result that must have failed; a test failure, and an error
// no check produces, when it succeeded.
template <class T>
call::KernelAbiError error_of(const std::expected<T, call::KernelAbiError>& result) {
  // ADD_FAILURE records the failure but does not leave the function, and reading error() from a
  // result that holds a value is undefined behaviour, so this branch needs an error of its own to
  // return.
  if (result) {
    ADD_FAILURE() << "succeeded where an error was expected";
    return call::KernelAbiError{call::KernelAbiError::UnsupportedElementCount{"<success>", 0, 0}};
  }
  return result.error();
}

inline layout::Precision f8(std::int8_t scale = 0) { return layout::Precision{layout::Precision::F8F143{scale}}; }
inline layout::Precision f16() { return layout::Precision{layout::Precision::F16{}}; }
inline layout::Precision f32() { return layout::Precision{layout::Precision::F32{}}; }

inline layout::ElementOrder row_major() { return layout::ElementOrder{layout::ElementOrder::RowMajor{}}; }
inline layout::ElementOrder amp(layout::AmpOrder order) { return layout::ElementOrder{layout::ElementOrder::Amp{order}}; }
inline layout::BlockMajorOrder matrix(std::uint16_t rows, std::uint16_t columns) {
  return layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{rows, columns}};
}
inline layout::BlockMajorOrder transposed(std::uint16_t rows, std::uint16_t columns) {
  return layout::BlockMajorOrder{layout::BlockMajorOrder::TransposedMatrix{rows, columns}};
}
inline layout::ElementOrder block(layout::BlockMajorOrder order) {
  return layout::ElementOrder{layout::ElementOrder::BlockMajor{order}};
}

// Tiling and memory class are fixed here, so two formats built by these helpers can differ only in
// precision and element order.
inline layout::Layout layout_of(layout::ElementOrder order) {
  return layout::Layout{std::move(order), layout::TensorTiling{1, 1, {}}, layout::MemoryClass::Zur21Standard};
}
inline layout::TensorFormat format(layout::Precision precision, layout::ElementOrder order = row_major()) {
  return layout::TensorFormat{precision, layout_of(std::move(order))};
}

// One extent per (logical, physical) length, on axes 0, 1, ... from 0.
inline Extents padded(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> lengths) {
  Extents extents;
  for (const auto& [logical, physical] : lengths) {
    // The size is read before the new element is added, so it is the axis number: padded({{60,
    // 64}, {128, 128}}) gives axis 0 with 60 logical and 64 physical elements, then axis 1 with
    // 128 of both.
    extents.push_back({static_cast<std::uint16_t>(extents.size()), 0, logical, physical});
  }
  return extents;
}
// Unpadded extents of these lengths.
inline Extents dims(std::initializer_list<std::uint32_t> lengths) {
  Extents extents;
  for (const std::uint32_t length : lengths) {
    // The same length serves as logical and physical size: dims({4, 64}) gives {0, 0, 4, 4} and
    // {1, 0, 64, 64}.
    extents.push_back({static_cast<std::uint16_t>(extents.size()), 0, length, length});
  }
  return extents;
}

// A view of a shard in one format.
struct Operand {
  layout::TensorFormat format;
  Extents extents;
};

// A run of `kernel` writing `output`, reading one view per operand (shards
// 1, 2, ...; the output is shard 0), with the matching requirement records.
inline lg::KernelRun make_run(Spec kernel, std::vector<Operand> operands, Operand output,
                              std::vector<Operand> extra_outputs = {}) {
  lg::KernelRunMetadata metadata;
  metadata.kernel = std::move(kernel);
  lg::KernelRun run;
  // Shard 0 is kept for the output. The counter runs on from the operands into the extra outputs,
  // so two operands and one extra output get shards 1, 2 and 3, and no two views of a run share a
  // shard.
  std::uint32_t shard = 1;
  for (Operand& operand : operands) {
    // The requirement and the operand are appended in the same pass, which keeps input record i
    // describing operand i. The extents are moved out in the next statement, so the operand's
    // extents must not be read after that.
    metadata.requirements.inputs.push_back(call::KernelAccess{operand.format});
    run.operands.push_back(lg::KernelOperand{{lg::ShardView{lg::BlockValueId{shard++}, std::move(operand.extents)}}});
  }
  metadata.requirements.output = call::KernelAccess{output.format};
  run.output = lg::ShardView{lg::BlockValueId{0}, std::move(output.extents)};
  for (Operand& extra : extra_outputs) {
    metadata.requirements.extra_outputs.push_back(call::KernelAccess{extra.format});
    run.extra_outputs.push_back(lg::ShardView{lg::BlockValueId{shard++}, std::move(extra.extents)});
  }
  // The metadata becomes const here and copies of the run share it, so every requirement record
  // has to be in place before this line.
  run.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
  return run;
}

// The default inner and column sizes of 64 agree with the views that gemm_run builds. gemm_run
// does not read the spec, so other sizes passed here change the kernel but leave those views at
// 64.
inline Spec gemm_spec(layout::Precision multiply, std::uint32_t inner = 64, std::uint32_t columns = 64,
                      op::GemmKernelMode mode = op::GemmKernelMode::Initialize,
                      op::GemmWeightLoad weights = op::GemmWeightLoad::Standard,
                      op::AccumulationPrecision accumulate = op::AccumulationPrecision::F16) {
  return Spec{Spec::Gemm{multiply, accumulate, mode, weights, inner, columns}};
}

// A GEMM run writing `rows` x 64 F16 values row-major (or into `order`).
inline lg::KernelRun gemm_run(Spec kernel, std::uint32_t rows, layout::ElementOrder order = row_major(),
                              layout::Precision output = f16()) {
  // The left operand is rows x 64 and the weights are 64 x 64 in blocks of 64 rows by 16 columns,
  // which makes four blocks side by side. Only the row count, the output order and the output
  // precision vary.
  return make_run(std::move(kernel),
                  {{format(f16(), amp(layout::AmpOrder::Left)), dims({rows, 64})}, {format(f16(), block(matrix(64, 16))), dims({64, 64})}},
                  {format(output, std::move(order)), dims({rows, 64})});
}

// A zero fill of `bytes` bytes of an F16 shard.
inline lg::KernelRun fill_zero_run(std::uint32_t bytes) {
  // An F16 element takes two bytes, so 256 bytes become an extent of 128 elements. The division
  // rounds down: an odd count such as 7 gives 3 elements while the spec still carries 7. The
  // operand list is empty, as a fill reads nothing.
  return make_run(Spec{Spec::FillZero{0, bytes, false}}, {}, {format(f16()), dims({bytes / 2})});
}

// A cast of a [rows, columns] row-major view.
inline lg::KernelRun cast_run(layout::Precision from, layout::Precision to, std::uint32_t rows = 4,
                              std::uint32_t columns = 64) {
  // Both views have the same extents, so only the precision differs between what is read and what
  // is written.
  return make_run(Spec{Spec::Cast{from, to}}, {{format(from), dims({rows, columns})}},
                  {format(to), dims({rows, columns})});
}

// A layout conversion of `extents` (read and written alike).
inline lg::KernelRun rearrange_run(layout::ElementOrder from, layout::ElementOrder to, Extents extents) {
  // Each order is used twice, once in the spec's layouts and once in the view formats, and
  // therefore copied. Taking both from one argument keeps the kernel and its operands in
  // agreement.
  return make_run(Spec{Spec::Rearrange{layout_of(from), layout_of(to)}}, {{format(f16(), from), extents}},
                  {format(f16(), to), extents});
}

inline lg::KernelRun softmax_run(std::uint32_t head, std::uint32_t keys, std::uint32_t padded_keys,
                                 std::uint32_t rows = 64) {
  // Both views are as wide as the padded key count; the real count appears only in the spec. With
  // 60 keys padded to 64 and the default rows, the F32 input and the F16 output are both 64 x 64.
  return make_run(Spec{Spec::AttentionSoftmax{head, keys, padded_keys}}, {{format(f32()), dims({rows, padded_keys})}},
                  {format(f16()), dims({rows, padded_keys})});
}

inline lg::KernelRun merge_run(layout::Precision output, bool initial, bool final_block, std::uint32_t value = 64,
                               std::uint32_t padded_value = 64, std::uint32_t key_block = 128) {
  std::vector<Operand> operands = {{format(f16()), dims({64, padded_value})}, {format(f32()), dims({64, 2})}};
  // The output precision alone decides on the third operand: an F16 output adds an F32 view of the
  // output's shape, and any other precision leaves two operands. The initial and final_block flags
  // go only into the spec, so the caller has to choose a precision that suits them.
  if (std::holds_alternative<layout::Precision::F16>(output.value)) operands.push_back({format(f32()), dims({64, padded_value})});
  return make_run(Spec{Spec::AttentionMerge{value, padded_value, key_block, initial, final_block}}, std::move(operands),
                  {format(output), dims({64, padded_value})});
}

// Flash attention over `matrices` heads of 64 query and key rows.
inline lg::KernelRun attention_run(std::uint32_t matrices, std::uint32_t head = 64,
                                   zur_codegen::graph::AttentionScale scale = {}) {
  Spec::FlashAttention spec;
  spec.options.scale = scale;
  // One operand stands for both query and key, so these two have the same shape. The head size
  // changes only them: with 2 matrices and a head of 32 they are 2 x 64 x 32, while the value and
  // the F32 output stay 2 x 64 x 64.
  const Operand q{format(f16()), dims({matrices, 64, head})};
  return make_run(Spec{spec}, {q, q, {format(f16()), dims({matrices, 64, 64})}},
                  {format(f32()), dims({matrices, 64, 64})});
}

// Neither these helpers nor program_of check the numbers against the program, so a test can also
// build a list that refers to a run, copy or phase the program does not have.
inline low::TileWork kernel_work(std::uint32_t run) { return low::TileWork{low::TileWork::Kernel{run}}; }
inline low::TileWork repeat_work(std::uint32_t run) { return low::TileWork{low::TileWork::Repeat{run}}; }
inline low::TileWork exchange_work(std::uint32_t phase) {
  return low::TileWork{low::TileWork::Exchange{lg::ExchangePhaseId{phase}}};
}
inline low::TileWork copy_work(std::uint32_t copy) { return low::TileWork{low::TileWork::Copy{lg::LocalCopyId{copy}}}; }
inline low::TileWork checkpoint_work() { return low::TileWork{low::TileWork::Checkpoint{}}; }

// A program over `runs` whose tiles list `tiles`, with repeat bodies `repeats`.
inline low::LowProgram program_of(std::vector<lg::KernelRun> runs, std::vector<std::vector<low::TileWork>> tiles,
                                  std::vector<std::vector<low::TileWork>> repeats = {}) {
  // The graph is filled through this pointer before it is moved into the program; after the move
  // the pointer is null, so further graph fields must be set above that line.
  auto graph = std::make_shared<lg::TileGraph>();
  graph->kernel_runs = std::move(runs);
  // The count is narrowed to 16 bits, so 65,535 tiles is the largest list that is represented
  // correctly; 65,536 would wrap to 0.
  graph->tile_count = static_cast<std::uint16_t>(tiles.size());
  low::LowProgram program;
  program.graph = std::move(graph);
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    // A list's position becomes its tile number, so three lists make tiles 0, 1 and 2, and a tile
    // without work needs an empty list to hold its place.
    program.tiles.push_back(low::TileWorkList{std::move(tiles[t]), static_cast<std::uint16_t>(t)});
  }
  for (auto& body : repeats) {
    low::RepeatRun repeat;
    // A repeat body carries tile 0 whichever tile's list refers to it. Bodies keep their order, so
    // repeats[i] ends up as repeat_runs[i], each with a fixed count of 2.
    repeat.body = low::TileWorkList{std::move(body), 0};
    repeat.count = 2;
    program.repeat_runs.push_back(std::move(repeat));
  }
  return program;
}

}  // namespace kernel_test
