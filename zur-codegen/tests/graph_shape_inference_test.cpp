/*
 * Feeds operations with given input shapes to infer_shape and compares one line of text per row. A
 * row's inputs become numbered value ids, with their shapes in a map beside them. The text
 * compared is the debug form of the inferred shape on success and the failure message otherwise,
 * so one table covers both outcomes. A shorter test pins the element count of a shape at its
 * edges: no dimensions, a zero dimension, and a product wider than 32 bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "zur-codegen/graph/shape_inference.hpp"
#include "zur-common/debug.hpp"

namespace graph_shape_inference_test {

namespace {

using namespace zur_codegen::graph;

// The attention scale travels as a bit pattern, so negative zero, NaN and the smallest subnormal
// reach the check exactly as written in the table.
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// The rows built with this all use the same valid query, key and value shapes, so the scale alone
// decides whether they pass.
OperationKind scaled_attention(float scale) {
  return OperationKind{AttentionOptions{.causal = true, .scale = {AttentionScale::ValueBits{bits_of(scale)}}}};
}

TEST(ShapeInference, Table) {
  // A row that expects a failure also fails when a shape is inferred, because the shape's text
  // then differs from the message in want.
  struct Case {
    const char* name;
    OperationKind kind;
    std::vector<std::vector<std::uint32_t>> inputs;  // input i is ValueId(i); an empty marker below means "no shape"
    std::string want;                               // the debug text of the shape, or the failure text
    // The default of 99 is larger than any input index in the table, so such rows give a shape to
    // every input.
    std::size_t unshaped = 99;                      // index of an input that has no shape in the map
  };
  const OperationKind gemm{GemmOptions{}};
  const OperationKind gemm_tr{GemmOptions{.transpose_left = false, .transpose_right = true}};
  const OperationKind gemm_tl{GemmOptions{.transpose_left = true, .transpose_right = false}};
  const OperationKind attention{AttentionOptions{}};
  const float inf = std::numeric_limits<float>::infinity();
  // Worked rows: the GEMM {2, 8, 16} by {16, 4} drops the shared 16 and keeps batch 2, giving [2,
  // 8, 4]. Add lines shapes up from the last axis, so {4, 1, 8} with {3, 1} gives [4, 3, 8]. The
  // view {2, 0, 4, false} divides axis 2 by 4 and multiplies axis 0 by 4, so {2, 16, 64} becomes
  // [8, 16, 16]. Attention takes its length from the query and its width from the value, hence [2,
  // 128, 32]. Slice 15 + 5 ends exactly at 20 and passes, while 4294967295 + 2 would wrap to 1 in
  // 32 bits and must still be refused.
  const std::vector<Case> cases = {
      {"gemm broadcast weights", gemm, {{2, 8, 16}, {16, 4}}, "[2, 8, 4]"},
      {"gemm transposed right", gemm_tr, {{2, 8, 16}, {4, 16}}, "[2, 8, 4]"},
      {"gemm transposed left", gemm_tl, {{16, 8}, {16, 4}}, "[8, 4]"},
      {"gemm batch mismatch", gemm, {{3, 8, 16}, {2, 16, 4}}, "dimensions 3 and 2 cannot be broadcast"},
      {"gemm batch broadcast", gemm, {{3, 1, 8, 16}, {5, 16, 4}}, "[3, 5, 8, 4]"},
      {"gemm inner mismatch", gemm, {{8, 16}, {8, 16}}, "GEMM inner dimensions do not match"},
      {"gemm rank one", gemm, {{16}, {16, 4}}, "GEMM inputs must have rank at least two"},
      {"gemm one input", gemm, {{8, 16}}, "wrong input arity"},
      {"gemm unshaped right", gemm, {{8, 16}, {16, 4}}, "wrong input arity", 1},
      {"gelu", OperationKind{Gelu{}}, {{3, 5}}, "[3, 5]"},
      {"gelu no input", OperationKind{Gelu{}}, {}, "wrong input arity"},
      {"add broadcast", OperationKind{Add{}}, {{4, 1, 8}, {3, 1}}, "[4, 3, 8]"},
      {"add mismatch", OperationKind{Add{}}, {{5}, {4}}, "dimensions 5 and 4 cannot be broadcast"},
      {"add scalars", OperationKind{Add{}}, {{}, {}}, "[]"},
      {"add outermost mismatch reported", OperationKind{Add{}}, {{2, 3}, {4, 5}}, "dimensions 2 and 4 cannot be broadcast"},
      {"layernorm vectors", OperationKind{LayerNorm{}}, {{2, 64}, {64}, {1, 64}}, "[2, 64]"},
      {"layernorm deep vector", OperationKind{LayerNorm{}}, {{2, 64}, {1, 1, 64}, {64}}, "[2, 64]"},
      {"layernorm column scale", OperationKind{LayerNorm{}}, {{2, 64}, {64, 1}, {64}},
       "layernorm scale/bias must be last-axis vectors"},
      {"layernorm bad bias", OperationKind{LayerNorm{}}, {{2, 64}, {64}, {2, 64}},
       "layernorm scale/bias must be last-axis vectors"},
      {"layernorm rank zero", OperationKind{LayerNorm{}}, {{}, {1}, {1}}, "layernorm needs an axis"},
      {"layernorm two inputs", OperationKind{LayerNorm{}}, {{2, 64}, {64}}, "wrong input arity"},
      {"layernorm bad scale before missing bias", OperationKind{LayerNorm{}}, {{2, 64}, {32}},
       "layernorm scale/bias must be last-axis vectors"},
      {"view", OperationKind{view::AxisFactorView{2, 0, 4, false}}, {{2, 16, 64}}, "[8, 16, 16]"},
      {"view reversed indivisible", OperationKind{view::AxisFactorView{2, 0, 4, true}}, {{2, 16, 64}},
       "view axes, factor, or output dimensions are invalid"},
      {"view reversed", OperationKind{view::AxisFactorView{2, 0, 4, true}}, {{8, 16, 16}}, "[2, 16, 64]"},
      {"view factor zero", OperationKind{view::AxisFactorView{2, 0, 0, false}}, {{2, 16, 64}},
       "view axes, factor, or output dimensions are invalid"},
      {"view equal axes", OperationKind{view::AxisFactorView{1, 1, 2, false}}, {{2, 16, 64}},
       "view axes, factor, or output dimensions are invalid"},
      {"view axis beyond rank", OperationKind{view::AxisFactorView{3, 0, 2, false}}, {{2, 16, 64}},
       "view axes, factor, or output dimensions are invalid"},
      {"view product overflow", OperationKind{view::AxisFactorView{1, 0, 2, false}}, {{0x80000000u, 4}},
       "view axes, factor, or output dimensions are invalid"},
      {"slice", OperationKind{AxisSlice{1, 15, 5}}, {{10, 20}}, "[10, 5]"},
      {"slice past end", OperationKind{AxisSlice{1, 16, 5}}, {{10, 20}}, "slice lies outside its input"},
      {"slice empty", OperationKind{AxisSlice{1, 0, 0}}, {{10, 20}}, "slice lies outside its input"},
      {"slice overflow", OperationKind{AxisSlice{1, 4294967295u, 2}}, {{10, 20}}, "slice lies outside its input"},
      {"slice axis beyond rank", OperationKind{AxisSlice{2, 0, 1}}, {{10, 20}}, "slice lies outside its input"},
      {"attention", attention, {{2, 128, 64}, {2, 256, 64}, {2, 256, 32}}, "[2, 128, 32]"},
      {"attention head mismatch", attention, {{2, 128, 64}, {2, 256, 48}, {2, 256, 32}},
       "FlashAttention head or sequence dimensions do not match"},
      {"attention sequence mismatch", attention, {{2, 128, 64}, {2, 256, 64}, {2, 128, 32}},
       "FlashAttention head or sequence dimensions do not match"},
      {"attention rank one", attention, {{64}, {2, 256, 64}, {2, 256, 32}},
       "FlashAttention inputs must have rank at least two"},
      {"attention two inputs", attention, {{2, 128, 64}, {2, 256, 64}}, "wrong input arity"},
      {"attention query batch", attention, {{3, 128, 64}, {2, 256, 64}, {2, 256, 32}},
       "dimensions 3 and 2 cannot be broadcast"},
      {"attention key value batch", attention, {{1, 128, 64}, {3, 256, 64}, {2, 256, 32}},
       "dimensions 3 and 2 cannot be broadcast"},
      {"attention broadcast batch", attention, {{4, 1, 128, 64}, {3, 256, 64}, {1, 256, 32}}, "[4, 3, 128, 32]"},
      {"scale 0.125", scaled_attention(0.125f), {{2, 128, 64}, {2, 256, 64}, {2, 256, 32}}, "[2, 128, 32]"},
      {"scale subnormal", scaled_attention(std::numeric_limits<float>::denorm_min()),
       {{2, 128, 64}, {2, 256, 64}, {2, 256, 32}}, "[2, 128, 32]"},
      {"scale zero", scaled_attention(0.0f), {{2, 128, 64}, {2, 256, 64}, {2, 256, 32}},
       "attention scale must be finite and positive"},
      {"scale negative zero", scaled_attention(-0.0f), {{2, 128, 64}, {2, 256, 64}, {2, 256, 32}},
       "attention scale must be finite and positive"},
      {"scale negative", scaled_attention(-1.0f), {{2, 128, 64}, {2, 256, 64}, {2, 256, 32}},
       "attention scale must be finite and positive"},
      {"scale infinite", scaled_attention(inf), {{2, 128, 64}, {2, 256, 64}, {2, 256, 32}},
       "attention scale must be finite and positive"},
      {"scale nan", scaled_attention(std::numeric_limits<float>::quiet_NaN()),
       {{2, 128, 64}, {2, 256, 64}, {2, 256, 32}}, "attention scale must be finite and positive"},
      {"repeat", OperationKind{Repeat{}}, {{4}}, "repeat result shapes are defined by carried values"},
  };
  // The trace carries the row's name into the failure output, since all rows share the single
  // comparison at the end of the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ValueId> inputs;
    std::map<ValueId, TensorShape> shapes;
    // The id list gets an entry for each input, while the map skips the unshaped one. "gemm
    // unshaped right" thus passes two ids but one shape, and is expected to give the same arity
    // message as a GEMM with one input.
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      inputs.push_back(ValueId{static_cast<std::uint32_t>(i)});
      if (i != c.unshaped) shapes.emplace(ValueId{static_cast<std::uint32_t>(i)}, TensorShape(c.inputs[i]));
    }
    // Failures are plain text here, so they can stand in the same expression as the debug string.
    // Where a row breaks several rules, want also fixes which one is reported: adding {2, 3} and
    // {4, 5} must name 2 and 4, the outermost pair.
    auto got = infer_shape(c.kind, inputs, shapes);
    EXPECT_EQ(got ? zur_common::debug_string(*got) : got.error(), c.want);
  }
}

// A shape without dimensions is a scalar and counts one element, the empty product. The last shape
// is 2^16 * 2^16 * 2^2 = 2^34, which would come out as 0 if the product were kept in 32 bits.
TEST(ShapeInference, ElementCount) {
  EXPECT_EQ(TensorShape{}.elements(), 1u);
  EXPECT_EQ((TensorShape{3, 0, 5}).elements(), 0u);
  EXPECT_EQ((TensorShape{65536, 65536, 4}).elements(), 17179869184ull);
}

}  // namespace

}  // namespace graph_shape_inference_test
