/*
 * Checks the facts derived for a device kernel call from a tile kernel and its operands: access
 * requirements, the shape of an attention kernel, the row count of a GEMM, and the errors reported
 * when a run does not fit. The small builders at the top make formats, kernels and runs with just
 * the parts the tested function reads. KernelRequirements is built from a kernel and formats, and
 * gemm_rows later reads it back out of the run's metadata, while attention_shape works from the
 * kernel and the operand views. Both shape functions return either a value or a KernelAbiError, so
 * the tests check success before they read the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "low_graph_test_support.hpp"
#include "zur-codegen/low/call/attention_shape.hpp"
#include "zur-codegen/low/call/gemm_rows.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/call/kernel_requirements.hpp"
#include "zur-common/debug.hpp"

namespace low_kernel_call_test {

namespace {

using namespace low_test;
namespace call = zur_codegen::low::call;
namespace op = zur_codegen::mid::op;
namespace zg = zur_codegen::graph;
using call::KernelAbiError;
using call::KernelAccess;
using call::KernelRequirements;
using op::MemoryOperand;
using op::TileKernelSpec;
using zur_common::debug_string;

layout::Precision f8() { return layout::Precision{layout::Precision::F8F143{-2}}; }
layout::Precision f16() { return layout::Precision{layout::Precision::F16{}}; }
layout::Precision f32() { return layout::Precision{layout::Precision::F32{}}; }

// Starts from a complete F16 row-major format and overwrites precision and element order, so the
// remaining fields keep the helper's values.
layout::TensorFormat format(layout::Precision precision, layout::ElementOrder order) {
  layout::TensorFormat f = f16_row_major({1}).format;
  f.precision = precision;
  f.layout.order = order;
  return f;
}
layout::TensorFormat row_major(layout::Precision precision) {
  return format(precision, layout::ElementOrder{layout::ElementOrder::RowMajor{}});
}

// Fixes everything but the multiply precision, so a difference between two GEMM cases comes from
// that precision alone.
TileKernelSpec gemm(layout::Precision multiply) {
  return TileKernelSpec{TileKernelSpec::Gemm{multiply, op::AccumulationPrecision::F32, op::GemmKernelMode::Initialize,
                                             op::GemmWeightLoad::Standard, 64, 64}};
}

// The tail follows the kernel's multiply precision, not the left operand's format: input 0 is F16
// in all three precision cases, yet the tails are 16, 8 and 32 bytes. That is eight elements of 2,
// 1 and 4 bytes. Without inputs a GEMM still asks for 32-byte alignment of its output, but has
// neither a tail nor a distinctness group.
TEST(KernelRequirements, GemmAlignsItsOperandsAndGuardsTheLeftOne) {
  struct Case {
    const char* name;
    TileKernelSpec kernel;
    std::size_t inputs;
    std::uint32_t alignment;
    // Expected access_tail_bytes of input 0; the other inputs and the output are expected to have
    // 0.
    std::uint32_t left_tail;
    // Whether the output and input 0 are expected as one group in distinct_elements.
    bool group;
  };
  const Case cases[] = {
      {"F16 GEMM", gemm(f16()), 2, 32, 16, true},
      {"FP8 GEMM", gemm(f8()), 2, 32, 8, true},
      {"F32 GEMM", gemm(f32()), 2, 32, 32, true},
      {"GEMM with one input", gemm(f16()), 1, 32, 16, true},
      {"GEMM without inputs", gemm(f16()), 0, 32, 0, false},
      {"GELU", TileKernelSpec{TileKernelSpec::Gelu{}}, 1, 8, 0, false},
      {"cast", TileKernelSpec{TileKernelSpec::Cast{f16(), f8()}}, 1, 8, 0, false},
      {"attention", TileKernelSpec{TileKernelSpec::FlashAttention{}}, 3, 8, 0, false},
      {"clear", TileKernelSpec{TileKernelSpec::FillZero{0, 64, true}}, 0, 8, 0, false},
  };
  // Inputs are a prefix of this list, so a case may ask for at most three. Their formats differ,
  // which shows that each access record keeps the format of its own operand.
  const std::vector<layout::TensorFormat> formats = {row_major(f16()), row_major(f8()), row_major(f32())};
  const layout::TensorFormat output = row_major(f32());
  for (const Case& c : cases) {
    const std::vector<layout::TensorFormat> inputs(formats.begin(), formats.begin() + c.inputs);
    const KernelRequirements r(c.kernel, inputs, output);
    std::vector<KernelAccess> expected;
    for (const auto& f : inputs) expected.push_back(KernelAccess{f, c.alignment, 0});
    // The guard is for the cases without inputs, where there is no element 0 to write to.
    if (!expected.empty()) expected[0].access_tail_bytes = c.left_tail;
    EXPECT_EQ(r.inputs, expected) << c.name;
    EXPECT_EQ(r.output, (KernelAccess{output, c.alignment, 0})) << c.name;
    EXPECT_TRUE(r.extra_outputs.empty()) << c.name;
    // The comparison is ordered: output first, then input 0. The right operand is in no group.
    const std::vector<std::vector<MemoryOperand>> groups =
        c.group ? std::vector<std::vector<MemoryOperand>>{{MemoryOperand{MemoryOperand::Output{}},
                                                            MemoryOperand{MemoryOperand::Input{0}}}}
                : std::vector<std::vector<MemoryOperand>>{};
    EXPECT_EQ(r.distinct_elements, groups) << c.name;
  }
}

lg::ShardView dims_view(std::vector<std::uint32_t> dims) { return view(0, std::move(dims)); }

// Gives each operand a single view with the listed dimensions. The output is a fixed [1] for all
// shapes, and runs with it are expected to succeed, so attention_shape does not compare the output
// with the operands.
lg::KernelRun attention_run(std::vector<std::vector<std::uint32_t>> dims, zg::AttentionScale scale,
                            bool causal = false, op::AccumulationPrecision accumulate = op::AccumulationPrecision::F32) {
  lg::KernelRunMetadata metadata;
  metadata.kernel = TileKernelSpec{TileKernelSpec::FlashAttention{{causal, scale}, accumulate}};
  lg::KernelRun run;
  run.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
  for (auto& d : dims) run.operands.push_back(lg::KernelOperand{{dims_view(std::move(d))}});
  run.output = dims_view({1});
  return run;
}

// Makes the scale depend on the query's last dimension: a width of 64 gives 1/sqrt(64) = 0.125.
const zg::AttentionScale kInverseSqrt{zg::AttentionScale::InverseSqrtQueryWidth{}};

TEST(AttentionShape, ReadsTheThreeViews) {
  const auto shape = call::attention_shape(attention_run({{2, 128, 64}, {2, 256, 64}, {2, 256, 80}}, kInverseSqrt));
  ASSERT_TRUE(shape) << shape.error().message();
  // Query [2, 128, 64] gives the batch, the query rows and the head dimension; key [2, 256, 64]
  // gives the key rows, and value [2, 256, 80] the value dimension.
  EXPECT_EQ(*shape, (call::AttentionKernelShape{2, 128, 256, 64, 80, 0.125f}));
  EXPECT_EQ(debug_string(*shape),
            "AttentionKernelShape { batch: 2, query_rows: 128, key_rows: 256, head_dimension: 64, value_dimension: 80, "
            "scale: 0.125 }");

  // Several leading dimensions multiply; a width of 80 scales by 1/sqrt(80) in 32-bit arithmetic.
  const auto batched = call::attention_shape(attention_run({{3, 5, 16, 80}, {3, 5, 32, 80}, {3, 5, 32, 16}}, kInverseSqrt));
  ASSERT_TRUE(batched);
  EXPECT_EQ(batched->batch, 15u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(batched->scale), std::bit_cast<std::uint32_t>(1.0f / std::sqrt(80.0f)));

  // No leading dimensions: a batch of 1. An explicit scale is taken bit for bit.
  const auto plain = call::attention_shape(attention_run(
      {{16, 8}, {32, 8}, {32, 4}}, zg::AttentionScale{zg::AttentionScale::ValueBits{0x3E000000u}}));
  ASSERT_TRUE(plain);
  // 0x3E000000 is the bit pattern of 0.125f. The width of 8 would have given about 0.354, so the
  // result shows that the explicit scale was used.
  EXPECT_EQ(*plain, (call::AttentionKernelShape{1, 16, 32, 8, 4, 0.125f}));
}

// All refusals share RequirementMismatch except a batch count that does not fit, which has an
// error of its own. The triple named good is the one accepted in the test above, so a run that
// changes one thing about it fails for that reason.
TEST(AttentionShape, RefusesRunsTheKernelCannotTake) {
  const KernelAbiError mismatch{KernelAbiError::RequirementMismatch{}};
  const std::vector<std::vector<std::uint32_t>> good = {{2, 128, 64}, {2, 256, 64}, {2, 256, 80}};
  struct Case {
    const char* name;
    lg::KernelRun run;
    KernelAbiError error;
  };
  lg::KernelRun gelu = attention_run(good, kInverseSqrt);
  // Replaces the whole metadata but keeps the three valid operands, which leaves the kernel kind
  // as the reason for refusal.
  gelu.metadata = gelu_metadata();
  lg::KernelRun two_views = attention_run(good, kInverseSqrt);
  two_views.operands[1].views.push_back(dims_view({2, 256, 64}));
  lg::KernelRun no_view = attention_run(good, kInverseSqrt);
  no_view.operands[2].views.clear();
  lg::KernelRun inverted = attention_run(good, kInverseSqrt);
  // The query's row axis now starts at 1 and physically ends at 0. Subtracting these as unsigned
  // numbers would wrap to a huge row count, so the order has to be checked first.
  inverted.operands[0].views[0].extents[1].physical_end = 0;
  inverted.operands[0].views[0].extents[1].start = 1;
  // In the last case the shapes agree with each other, but the leading dimensions multiply to
  // 65536 * 65536 = 2^32, one more than a 32-bit count can hold.
  const Case cases[] = {
      {"causal", attention_run(good, kInverseSqrt, true), mismatch},
      {"F16 accumulation", attention_run(good, kInverseSqrt, false, op::AccumulationPrecision::F16), mismatch},
      {"another kernel", gelu, mismatch},
      {"two operands", attention_run({{2, 128, 64}, {2, 256, 64}}, kInverseSqrt), mismatch},
      {"four operands", attention_run({{2, 128, 64}, {2, 256, 64}, {2, 256, 80}, {2, 256, 80}}, kInverseSqrt),
       mismatch},
      {"an operand of two views", two_views, mismatch},
      {"an operand without views", no_view, mismatch},
      {"rank 1", attention_run({{64}, {64}, {64}}, kInverseSqrt), mismatch},
      {"ranks differ", attention_run({{2, 128, 64}, {256, 64}, {2, 256, 80}}, kInverseSqrt), mismatch},
      {"leading dimensions differ", attention_run({{2, 128, 64}, {2, 256, 64}, {3, 256, 80}}, kInverseSqrt), mismatch},
      {"query and key widths differ", attention_run({{2, 128, 64}, {2, 256, 32}, {2, 256, 80}}, kInverseSqrt),
       mismatch},
      {"key and value rows differ", attention_run({{2, 128, 64}, {2, 256, 64}, {2, 128, 80}}, kInverseSqrt), mismatch},
      {"an extent ending before its start", inverted, mismatch},
      {"batch beyond 32 bits",
       attention_run({{65536, 65536, 4, 8}, {65536, 65536, 4, 8}, {65536, 65536, 4, 8}}, kInverseSqrt),
       KernelAbiError{KernelAbiError::ElementCountOverflow{}}},
  };
  for (const Case& c : cases) {
    const auto shape = call::attention_shape(c.run);
    ASSERT_FALSE(shape) << c.name;
    EXPECT_EQ(shape.error(), c.error) << c.name;
  }
}

// The element order ends up in the output format of the requirements and the extents in the output
// view; gemm_rows needs both. The run has no operands, so the row count must come from the output
// alone.
lg::KernelRun gemm_output(layout::ElementOrder order, std::vector<layout::ShardExtent> extents) {
  lg::KernelRunMetadata metadata;
  metadata.kernel = gemm(f16());
  const std::vector<layout::TensorFormat> inputs = {row_major(f16()), row_major(f16())};
  // The kernel has to be set in the metadata before this line, which reads it from there.
  metadata.requirements = KernelRequirements(metadata.kernel, inputs, format(f16(), order));
  lg::KernelRun run;
  run.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
  run.output = lg::ShardView{id(0), std::move(extents)};
  return run;
}

// The element order decides which axis holds the columns. It is the last axis for row-major,
// transposed block-major, and AMP left, transposed right and output; it is the second to last for
// block-major matrix, AMP transposed left and transposed output.
TEST(GemmRows, MultipliesEveryAxisButTheColumnAxis) {
  using E = layout::ShardExtent;
  const layout::ElementOrder row{layout::ElementOrder::RowMajor{}};
  const layout::ElementOrder matrix{
      layout::ElementOrder::BlockMajor{layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{64, 16}}}};
  const layout::ElementOrder transposed{
      layout::ElementOrder::BlockMajor{layout::BlockMajorOrder{layout::BlockMajorOrder::TransposedMatrix{64, 16}}}};
  const auto amp = [](layout::AmpOrder o) { return layout::ElementOrder{layout::ElementOrder::Amp{o}}; };
  // Sizes [4, 16, 32], padded on the middle axis (the physical length counts).
  const std::vector<E> sizes = {E{0, 0, 4, 4}, E{1, 16, 30, 32}, E{2, 32, 64, 64}};
  struct Case {
    const char* name;
    layout::ElementOrder order;
    std::vector<E> extents;
    std::optional<std::uint32_t> rows;
  };
  // With sizes [4, 16, 32], leaving out the last axis gives 4 * 16 = 64 and leaving out the middle
  // one gives 4 * 32 = 128. The 16 is the physical end 32 minus the start 16, although just 14 of
  // those elements are valid. With a single axis nothing is left to multiply, hence 1.
  const Case cases[] = {
      {"row-major", row, sizes, 64},
      {"block-major matrix", matrix, sizes, 128},
      {"block-major transposed matrix", transposed, sizes, 64},
      {"AMP left", amp(layout::AmpOrder::Left), sizes, 64},
      {"AMP transposed right", amp(layout::AmpOrder::TransposedRight), sizes, 64},
      {"AMP output", amp(layout::AmpOrder::Output), sizes, 64},
      {"AMP transposed left", amp(layout::AmpOrder::TransposedLeft), sizes, 128},
      {"AMP transposed output", amp(layout::AmpOrder::TransposedOutput), sizes, 128},
      {"a single axis is the column axis", row, {E{0, 0, 8, 8}}, 1},
      {"no extents", row, {}, std::nullopt},
      {"block-major matrix with one extent", matrix, {E{0, 0, 8, 8}}, std::nullopt},
      {"an empty row axis", row, {E{0, 4, 4, 4}, E{1, 0, 8, 8}}, std::nullopt},
      {"rows beyond 32 bits", row, {E{0, 0, 65536, 65536}, E{1, 0, 65536, 65536}, E{2, 0, 2, 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto rows = call::gemm_rows(gemm_output(c.order, c.extents));
    if (c.rows) {
      ASSERT_TRUE(rows) << c.name;
      EXPECT_EQ(*rows, *c.rows) << c.name;
    } else {
      // A missing column axis, a row count of zero and a product of 65536 * 65536 all end in the
      // same error; overflow is not told apart here as it is for attention.
      ASSERT_FALSE(rows) << c.name;
      EXPECT_EQ(rows.error(), KernelAbiError{KernelAbiError::MissingGemmRows{}}) << c.name;
    }
  }
}

// The message is prose for users and the debug form mirrors the value. Argument order matters:
// PointerArity{3, 2} means 3 expected and 2 actual, while its message names the actual count
// first.
TEST(KernelAbiError, TextsAndDebugForms) {
  struct Case {
    KernelAbiError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {{KernelAbiError::RequirementMismatch{}}, "kernel requirements do not match the tile-kernel family",
       "RequirementMismatch"},
      {{KernelAbiError::Fp8Scale{-40}}, "FP8 hardware scale -40 is outside -32..=31", "Fp8Scale(-40)"},
      {{KernelAbiError::PointerArity{3, 2}}, "kernel run has 2 pointer operands, ABI requires 3",
       "PointerArity { expected: 3, actual: 2 }"},
      {{KernelAbiError::FragmentedOperand{1}}, "kernel operand 1 is fragmented into multiple views",
       "FragmentedOperand(1)"},
      {{KernelAbiError::Unavailable{TileKernelSpec{TileKernelSpec::LayerNormApply{2}}}},
       "kernel LayerNormApply { parts: 2 } has no device implementation",
       "Unavailable(LayerNormApply { parts: 2 })"},
      {{KernelAbiError::MissingGemmRows{}}, "GEMM output view does not have a matrix row axis", "MissingGemmRows"},
      {{KernelAbiError::ElementCountOverflow{}}, "kernel element count overflowed", "ElementCountOverflow"},
      {{KernelAbiError::UnsupportedElementCount{"zur_gelu_f16", 10, 4}},
       "kernel zur_gelu_f16 requires an element count divisible by 4, got 10",
       "UnsupportedElementCount { symbol: \"zur_gelu_f16\", count: 10, divisor: 4 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

// Fields compare in declaration order, and the list raises one field while lowering later ones, as
// from {2, 1, 1, 1, 2} to {2, 1, 1, 2, 0}. Comparing the scale's bits as an unsigned number gives
// a total order even with NaN, so the shape can be a key in an ordered container.
TEST(AttentionKernelShape, OrdersByTheCountsThenTheScaleBits) {
  using S = call::AttentionKernelShape;
  const std::vector<S> ascending = {
      {1, 9, 9, 9, 9, 9.0f}, {2, 1, 1, 1, 1, 0.0f}, {2, 1, 1, 1, 2, 0.0f}, {2, 1, 1, 2, 0, 0.0f},
      {2, 1, 2, 0, 0, 0.0f}, {2, 2, 0, 0, 0, 0.0f},
      // Scale by bit pattern: 0.0 < 0.125 < NaN < -0.0 < -1.0.
      {3, 1, 1, 1, 1, 0.0f}, {3, 1, 1, 1, 1, 0.125f}, {3, 1, 1, 1, 1, std::numeric_limits<float>::quiet_NaN()},
      {3, 1, 1, 1, 1, -0.0f}, {3, 1, 1, 1, 1, -1.0f},
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_NE(ascending[i], ascending[i + 1]) << i;
  }
  for (const S& s : ascending) EXPECT_EQ(s, S(s));  // a NaN scale equals itself
  // Inserts in descending order, so the set has to do the sorting. Comparing scales as floats
  // would merge 0.0 with -0.0 and lose an element, and NaN would break the ordering the set relies
  // on.
  const std::set<S> sorted(ascending.rbegin(), ascending.rend());
  EXPECT_EQ(std::vector<S>(sorted.begin(), sorted.end()), ascending);
}

}  // namespace

}  // namespace low_kernel_call_test
