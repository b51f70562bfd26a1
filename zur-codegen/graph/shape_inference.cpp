/*
 * Computes the result shape of one operation from the shapes of its inputs. infer_shape tests the
 * kind's alternatives in turn and applies the matching rule; the GEMM and attention rules treat
 * the last two axes as a matrix and combine the leading axes through broadcast. Input shapes
 * travel as pointers into the caller's map, with null for a missing input or shape, so a rule
 * tests for null before it reads. Failures come back as text for the caller to pass on.
 */
#include "zur-codegen/graph/shape_inference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "zur-common/checked.hpp"

namespace zur_codegen::graph {
namespace {

using Result = std::expected<TensorShape, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr const char* kWrongArity = "wrong input arity";

// The shape of input `position`, or null when the list is too short or the value has no shape.
const TensorShape* input_shape(std::span<const ValueId> inputs, std::size_t position,
                               const std::map<ValueId, TensorShape>& shapes) {
  if (position >= inputs.size()) return nullptr;
  auto it = shapes.find(inputs[position]);
  return it == shapes.end() ? nullptr : &it->second;
}

// All dimensions but the last two.
std::span<const std::uint32_t> leading(const TensorShape& shape) {
  // The subtraction is unsigned and would wrap for rank 0 or 1, so callers must check for rank two
  // first. The span points into the shape's own list and is valid only as long as that list.
  return std::span<const std::uint32_t>(shape.dims).first(shape.rank() - 2);
}

// Takes the broadcast result unchecked and passes its failure on, so a rule can end in one call.
// Batch [8] with 16 rows and 32 columns gives [8, 16, 32].
Result batched(std::expected<std::vector<std::uint32_t>, std::string> batch, std::uint32_t rows,
               std::uint32_t columns) {
  if (!batch) return fail(std::move(batch.error()));
  batch->push_back(rows);
  batch->push_back(columns);
  return TensorShape(std::move(*batch));
}

// Without transposes, left [2, 3, 4] and right [4, 5] share the inner size 4 and give [2, 3, 5].
// With transpose_left, the left input has to be [2, 4, 3] for the same result.
Result gemm(const GemmOptions& options, const TensorShape* left, const TensorShape* right) {
  if (left == nullptr || right == nullptr) return fail(kWrongArity);
  if (left->rank() < 2 || right->rank() < 2) return fail("GEMM inputs must have rank at least two");
  const std::uint32_t l_outer = left->dims[left->rank() - 2];
  const std::uint32_t l_inner = left->dims[left->rank() - 1];
  const std::uint32_t r_outer = right->dims[right->rank() - 2];
  const std::uint32_t r_inner = right->dims[right->rank() - 1];
  const std::uint32_t left_k = options.transpose_left ? l_outer : l_inner;
  const std::uint32_t m = options.transpose_left ? l_inner : l_outer;
  const std::uint32_t right_k = options.transpose_right ? r_inner : r_outer;
  const std::uint32_t n = options.transpose_right ? r_outer : r_inner;
  // The inner sizes must be equal: a 1 does not stretch here as it does in the leading axes.
  if (left_k != right_k) return fail("GEMM inner dimensions do not match");
  return batched(broadcast(leading(*left), leading(*right)), m, n);
}

// [C], [1, C], [1, 1, C] are last-axis vectors of x with last dimension C; [C, 1] is not.
bool is_last_axis_vector(const TensorShape& vector, std::uint32_t channels) {
  // A rank 0 shape counts one element but has no last dimension, and back() on an empty list is
  // undefined.
  if (vector.rank() == 0) return false;
  // Both tests are needed. For C = 4, [4, 1] has four elements but ends in 1, while [2, 4] ends in
  // 4 but has eight elements.
  return vector.elements() == channels && vector.dims.back() == channels;
}

Result layer_norm(std::span<const ValueId> inputs, const std::map<ValueId, TensorShape>& shapes) {
  const TensorShape* x = input_shape(inputs, 0, shapes);
  if (x == nullptr) return fail(kWrongArity);
  if (x->rank() == 0) return fail("layernorm needs an axis");
  const std::uint32_t channels = x->dims.back();
  // Inputs 1 and 2 are both required, and each is held against the last dimension of x on its own.
  for (std::size_t position : {1u, 2u}) {
    const TensorShape* vector = input_shape(inputs, position, shapes);
    if (vector == nullptr) return fail(kWrongArity);
    if (!is_last_axis_vector(*vector, channels)) return fail("layernorm scale/bias must be last-axis vectors");
  }
  return *x;
}

// The scale arrives as the bit pattern of a 32-bit float. NaN and the infinities fail the first
// test or both; zero of either sign and negative numbers fail the second.
bool finite_positive(std::uint32_t bits) {
  const float scale = std::bit_cast<float>(bits);
  return std::isfinite(scale) && scale > 0.0f;
}

// Query [8, 10, 64], key [8, 20, 64] and value [8, 20, 32] give [8, 10, 32]: the rows come from
// the query and the columns from the value. Query and key must agree in the last dimension, key
// and value in the one before it.
Result flash_attention(const AttentionOptions& options, std::span<const ValueId> inputs,
                       const std::map<ValueId, TensorShape>& shapes) {
  const TensorShape* query = input_shape(inputs, 0, shapes);
  const TensorShape* key = input_shape(inputs, 1, shapes);
  const TensorShape* value = input_shape(inputs, 2, shapes);
  if (query == nullptr || key == nullptr || value == nullptr) return fail(kWrongArity);
  if (query->rank() < 2 || key->rank() < 2 || value->rank() < 2) {
    return fail("FlashAttention inputs must have rank at least two");
  }
  const bool same_width = query->dims.back() == key->dims.back();
  const bool same_length = key->dims[key->rank() - 2] == value->dims[value->rank() - 2];
  if (!same_width || !same_length) return fail("FlashAttention head or sequence dimensions do not match");
  // Only a scale given as bits is tested here; another alternative passes this step untested.
  if (const auto* bits = std::get_if<AttentionScale::ValueBits>(&options.scale.value)) {
    if (!finite_positive(bits->bits)) return fail("attention scale must be finite and positive");
  }
  // The batch axes of key and value are joined first and the query's are then broadcast against
  // the outcome. A failure has to return before the dereference in the last line.
  auto key_value = broadcast(leading(*key), leading(*value));
  if (!key_value) return fail(std::move(key_value.error()));
  return batched(broadcast(leading(*query), *key_value), query->dims[query->rank() - 2], value->dims.back());
}

}  // namespace

// An axis that one operand lacks counts as 1. For [8, 1, 4] and [3, 4] the rank is 3 and the right
// list is padded by one: axis 0 gives 8, axis 1 gives max(1, 3) = 3 and axis 2 stays 4.
std::expected<std::vector<std::uint32_t>, std::string> broadcast(std::span<const std::uint32_t> left,
                                                                 std::span<const std::uint32_t> right) {
  const std::size_t rank = std::max(left.size(), right.size());
  std::vector<std::uint32_t> out(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    // Axis `axis` of the result is axis `axis - (rank - r)` of an operand of rank r.
    const std::size_t left_pad = rank - left.size();
    const std::size_t right_pad = rank - right.size();
    const bool has_left = axis >= left_pad;
    const bool has_right = axis >= right_pad;
    const std::uint32_t l = has_left ? left[axis - left_pad] : 1;
    const std::uint32_t r = has_right ? right[axis - right_pad] : 1;
    // Two sizes clash only when they differ and neither is 1, so 3 against 4 fails while 3 against
    // 1 passes.
    if (has_left && has_right && l != 1 && r != 1 && l != r) {
      return std::unexpected(fmt::format("dimensions {} and {} cannot be broadcast", l, r));
    }
    out[axis] = std::max(l, r);
  }
  return out;
}

std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                    const std::map<ValueId, TensorShape>& shapes) {
  if (const auto* options = std::get_if<GemmOptions>(&kind.value)) {
    return gemm(*options, input_shape(inputs, 0, shapes), input_shape(inputs, 1, shapes));
  }
  if (std::holds_alternative<Gelu>(kind.value)) {
    const TensorShape* x = input_shape(inputs, 0, shapes);
    if (x == nullptr) return fail(kWrongArity);
    return *x;
  }
  if (std::holds_alternative<LayerNorm>(kind.value)) return layer_norm(inputs, shapes);
  if (std::holds_alternative<Add>(kind.value)) {
    const TensorShape* left = input_shape(inputs, 0, shapes);
    const TensorShape* right = input_shape(inputs, 1, shapes);
    if (left == nullptr || right == nullptr) return fail(kWrongArity);
    // Add broadcasts the whole lists, last two axes included, so [2, 3, 4] and [4] give [2, 3, 4].
    auto dims = broadcast(left->dims, right->dims);
    if (!dims) return fail(std::move(dims.error()));
    return TensorShape(std::move(*dims));
  }
  if (const auto* view = std::get_if<view::AxisFactorView>(&kind.value)) {
    const TensorShape* x = input_shape(inputs, 0, shapes);
    if (x == nullptr) return fail(kWrongArity);
    // The view gives no reason when it refuses, so one text covers all its cases.
    auto out = view->output_shape(*x);
    if (!out) return fail("view axes, factor, or output dimensions are invalid");
    return std::move(*out);
  }
  if (const auto* slice = std::get_if<AxisSlice>(&kind.value)) {
    const TensorShape* x = input_shape(inputs, 0, shapes);
    if (x == nullptr) return fail(kWrongArity);
    auto out = slice->output_shape(*x);
    if (!out) return fail("slice lies outside its input");
    return std::move(*out);
  }
  if (const auto* options = std::get_if<AttentionOptions>(&kind.value)) {
    return flash_attention(*options, inputs, shapes);
  }
  // The repeat builder takes result shapes from the carried values.
  return fail("repeat result shapes are defined by carried values");
}

}  // namespace zur_codegen::graph
