// The elementwise fusions of a planned program: an `Add` folded into the
// `Gelu` or `LayerNorm` that alone reads its sum, a `Gelu` or `LayerNorm`
// writing the FP8 value its cast would have made, and (with the residual
// fusion) an addition folded into row statistics. The whole rewrite is kept
// only when it lowers the program's estimated cycles; each candidate inside it
// is kept only when it prices strictly cheaper than what it replaces.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_codegen::mid::elementwise {

// The residual fusion and the region fusions on one copy of `program`, with
// fresh estimates; none when nothing fused, an analysis failed, or the
// estimated cycles did not strictly drop.
std::optional<MidProgram> with_elementwise_fusions(const MidProgram& program);

// The FP8 pass of the region, every repeat body (recursively), then the
// add-into-consumer scan of the region. `outputs` are the values the region
// must keep (the program's outputs, or a body's yields). True when anything
// changed.
bool fuse_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                 std::span<const MidValueId> outputs);

// Folds casts to F8F143 into the `Gelu` or `LayerNorm` producing their F16
// input; repeat bodies are left alone. True when a cast was folded.
bool fuse_fp8_outputs(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                      std::span<const MidValueId> outputs);

// Whether `kernel` (`BiasGelu` or `AddLayerNorm`) can read `first` and
// `second` and write `output`: an F16 row-major output of `first`'s type, and
// for `AddLayerNorm` a second summand of the same type, for `BiasGelu` a bias
// row broadcast over the rows.
bool compatible_fusion(const op::TileKernelSpec& kernel, const layout::TensorType& first,
                       const layout::TensorType& second, const layout::TensorType& output);

// Whether two values occupy storage the same way: equal rotation, precision
// (scale exponent included), element order and memory class, and the same
// shards on the same tiles.
bool same_storage(const MidValue& a, const MidValue& b);

// The operation that really makes a value once plain copies and conversions
// are looked through.
struct ProducerChain {
  // Index of the producing operation.
  std::size_t producer = 0;
  // The value that operation writes.
  MidValueId value;
  // The pass-through steps walked, nearest to the value asked about first.
  std::vector<std::size_t> copies;
};

// Walks back from `value` among `operations[0, limit)`: while the last
// operation writing exactly [value] is a copy without offsets or view, or a
// conversion, with one input of equal shape and precision (and, with
// `keep_storage`, the same storage), it steps to that input. None when
// nothing in range writes the value.
std::optional<ProducerChain> producer_through_copies(MidValueId value, std::span<const MidOperation> operations,
                                                     std::size_t limit, std::span<const MidValue> values,
                                                     bool keep_storage);

}  // namespace zur_codegen::mid::elementwise
