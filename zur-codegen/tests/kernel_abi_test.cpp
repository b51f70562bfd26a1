// The kernel call contract: which runs a kernel family accepts, in which
// order the rules fail, and the scalar words of hand-made runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_test_support.hpp"
#include "zur-codegen/kernel/abi/scalar_values.hpp"
#include "zur-codegen/kernel/abi/validate_kernel_run.hpp"
#include "zur-common/debug.hpp"

namespace kernel_abi_test {

namespace {

using namespace kernel_test;
namespace abi = zur_codegen::kernel::abi;
using call::KernelAbiError;
using layout::AmpOrder;
using zur_common::debug_string;

// The run validated, then its words; the first error's message otherwise.
std::string words_or_error(const lg::KernelRun& run) {
  // Validation comes first because scalar_values takes the contract it produces. Both stages end
  // in a plain string, so one table can mix accepted and refused runs; a test that cares which
  // stage failed calls validate_kernel_run directly.
  const auto contract = abi::validate_kernel_run(run);
  if (!contract) return contract.error().message();
  const auto words = abi::scalar_values(run, *contract);
  if (!words) return words.error().message();
  return debug_string(*words);
}

// Many different rules end in this one message. A case that expects it shows that the run is
// refused, not by which rule, so such a case should break just one rule.
const std::string kMismatch = "kernel requirements do not match the tile-kernel family";

// The first operand stacks the partials as [partials, elements]; the second operand and the output
// hold one row of elements.
lg::KernelRun reduction(std::uint16_t partials, std::uint32_t elements) {
  return make_run(Spec{Spec::ReductionSum{partials}},
                  {{format(f16()), dims({partials, elements})}, {format(f16()), dims({elements})}},
                  {format(f16()), dims({elements})});
}

lg::KernelRun gelu(std::vector<Operand> operands, Operand output) {
  return make_run(Spec{Spec::Gelu{}}, std::move(operands), std::move(output));
}

// Element counts go to the kernel as unsigned 32-bit words, and a negative scale appears as its
// two's complement, so -32 is printed as 4294967296 - 32 = 4294967264.
TEST(KernelAbi, ElementCountsAndFp8ScalesOfWorkedExamples) {
  struct Case {
    const char* name;
    lg::KernelRun run;
    std::string expected;
  };
  // In the zero fills, 96 and 104 bytes share the first word, and the 8 extra bytes raise the
  // second from 0 to 1. reduction(3, 64) gives [2, 64], the first word being one below the partial
  // count. The GEMM doubles its scale before the range check: 15 becomes 30 and -16 becomes -32,
  // which fit, while 16 and -17 become 32 and -34, which do not. So a GEMM accepts scales from -16
  // to 15. F16 GELU needs an even element count: 3 * 3 = 9 fails, 3 * 4 = 12 passes.
  const Case cases[] = {
      {"zero fill of 100 bytes", fill_zero_run(100),
       "kernel fill_zero_u64 requires an element count divisible by 8, got 100"},
      {"zero fill of 96 bytes", fill_zero_run(96), "[2, 0]"},
      {"zero fill of 104 bytes", fill_zero_run(104), "[2, 1]"},
      {"zero fill of 8 bytes", fill_zero_run(8), "[0, 1]"},
      {"reduction of one partial", reduction(1, 64),
       "kernel reduce_sum_f16 requires an element count divisible by 8, got 64"},
      {"reduction of 12 elements", reduction(2, 12),
       "kernel reduce_sum_f16 requires an element count divisible by 8, got 12"},
      {"reduction of two partials", reduction(3, 64), "[2, 64]"},
      {"FP8 GEMM of scale 16", gemm_run(gemm_spec(f8(16)), 16), "FP8 hardware scale 32 is outside -32..=31"},
      {"FP8 GEMM of scale -16", gemm_run(gemm_spec(f8(-16)), 16), "[4294967264]"},
      {"FP8 GEMM of scale -17", gemm_run(gemm_spec(f8(-17)), 16), "FP8 hardware scale -34 is outside -32..=31"},
      {"FP8 GEMM of scale 15", gemm_run(gemm_spec(f8(15)), 16), "[30]"},
      {"FP8 GEMM accumulating in F32",
       gemm_run(gemm_spec(f8(0), 64, 64, op::GemmKernelMode::Initialize, op::GemmWeightLoad::Standard,
                          op::AccumulationPrecision::F32),
                16),
       kMismatch},
      {"FP8 GEMM writing F32", gemm_run(gemm_spec(f8(0)), 16, row_major(), f32()), kMismatch},
      {"F32 GEMM on interleaved weights",
       gemm_run(gemm_spec(f32(), 64, 64, op::GemmKernelMode::Initialize, op::GemmWeightLoad::Interleaved), 16),
       kMismatch},
      {"F16 GEMM", gemm_run(gemm_spec(f16()), 16), "[]"},
      {"odd F16 GELU", gelu({{format(f16()), dims({3, 3})}}, {format(f16()), dims({3, 3})}),
       "kernel gelu_tanh_approx_f16 requires an element count divisible by 2, got 9"},
      {"F16 GELU", gelu({{format(f16()), dims({3, 4})}}, {format(f16()), dims({3, 4})}), "[12]"},
  };
  for (const Case& c : cases) EXPECT_EQ(words_or_error(c.run), c.expected) << c.name;
}

// Pointer count before fragmented operands before any shape rule.
TEST(KernelAbi, RulesFailInTheirOrder) {
  // Breaks three rules at once: one operand too many, a fragmented operand, and an output shape
  // unlike the input's. Only the pointer count may be reported.
  lg::KernelRun two_operands =
      gelu({{format(f16()), dims({4, 8})}, {format(f16()), dims({4, 8})}}, {format(f16()), dims({3, 3})});
  two_operands.operands[1].views.push_back(two_operands.operands[1].views.front());
  EXPECT_EQ(words_or_error(two_operands), "kernel run has 2 pointer operands, ABI requires 1");

  // Operand 1 is fragmented and operand 0 does not broadcast.
  lg::KernelRun add = make_run(Spec{Spec::Add{}}, {{format(f16()), dims({3, 8})}, {format(f16()), dims({4, 8})}},
                               {format(f16()), dims({4, 8})});
  // A second view makes the operand fragmented, whatever that view covers.
  add.operands[1].views.push_back(add.operands[1].views.front());
  const auto fragmented = abi::validate_kernel_run(add);
  ASSERT_FALSE(fragmented);
  // The error carries the operand's index. Index 1 shows that the views of all operands are
  // checked before the shape of operand 0.
  EXPECT_EQ(fragmented.error(), (KernelAbiError{KernelAbiError::FragmentedOperand{1}}));
  EXPECT_EQ(fragmented.error().message(), "kernel operand 1 is fragmented into multiple views");

  lg::KernelRun unviewed = gelu({{format(f16()), dims({4, 8})}}, {format(f16()), dims({4, 8})});
  // An operand without views gets the same error as one with two: the rule is exactly one view per
  // operand.
  unviewed.operands[0].views.clear();
  EXPECT_EQ(error_of(abi::validate_kernel_run(unviewed)), (KernelAbiError{KernelAbiError::FragmentedOperand{0}}));

  // An extra output only on the add-and-moments kernel.
  const lg::KernelRun extra = make_run(Spec{Spec::LayerNormMoments{}}, {{format(f16()), dims({4, 8})}},
                                       {format(f32()), dims({4, 2})}, {{format(f16()), dims({4, 8})}});
  EXPECT_EQ(words_or_error(extra), kMismatch);
}

// Leading extents of 1 are ignored, and what remains must equal the trailing extents of the output
// [4, 8].
TEST(KernelAbi, AddBroadcastsLeadingUnitExtents) {
  struct Case {
    Extents operand;
    bool accepted;
  };
  // [1, 1] passes because nothing remains to compare, and [8] matches the last axis. [2, 8] and
  // [4, 4] differ in an extent that is not 1. [1, 4, 8] has more axes than the output and is
  // refused even though its extra axis is 1. An extent of 0 never broadcasts.
  const Case cases[] = {
      {dims({1, 8}), true},  {dims({8}), true},       {dims({4, 8}), true},  {dims({1, 1}), true},
      {dims({2, 8}), false}, {dims({4, 4}), false},   {dims({1, 4, 8}), false},
      {dims({0, 8}), false}, {dims({1, 0}), false},
  };
  for (const Case& c : cases) {
    const lg::KernelRun run = make_run(Spec{Spec::Add{}}, {{format(f16()), dims({4, 8})}, {format(f16()), c.operand}},
                                       {format(f16()), dims({4, 8})});
    const auto contract = abi::validate_kernel_run(run);
    EXPECT_EQ(contract.has_value(), c.accepted) << debug_string(c.operand);
    // An accepted run has no error to read, so the error is compared only for the refused ones.
    if (!c.accepted) {
      EXPECT_EQ(error_of(contract), (KernelAbiError{KernelAbiError::RequirementMismatch{}}));
    }
  }
}

// What the contract names for the families without shape rules of their own.
TEST(KernelAbi, ContractsOfCastsMergesAndAttention) {
  // The contract is compared through its debug text, so the order of the scalars is part of what
  // is tested: it is the order in which scalar_values emits the words.
  struct Case {
    const char* name;
    lg::KernelRun run;
    std::string contract;
  };
  // A contract marked unavailable is still a successful validation, not an error, so a caller has
  // to read the flag. Here it is set for the identity and F16 to F32 casts and for an F16 merge
  // that is not final. An F16 merge takes three pointers where an F32 merge takes two.
  const Case cases[] = {
      {"identity cast", cast_run(f16(), f16()),
       "TileKernelAbi { scalars: [ElementCount], symbol: Some(\"cast_identity\"), pointer_operands: 1, "
       "unavailable: true }"},
      {"widening cast", cast_run(f16(), f32()),
       "TileKernelAbi { scalars: [ElementCount], symbol: Some(\"cast_f16_f32\"), pointer_operands: 1, "
       "unavailable: true }"},
      {"FP8 cast", cast_run(f8(2), f32()),
       "TileKernelAbi { scalars: [ElementCount, CastSourceParameter, CastTargetScale, CastOutputBlock, "
       "CastSourceCount, CastSourcePadding], symbol: Some(\"cast_f8_f32\"), pointer_operands: 1, unavailable: false }"},
      {"final F16 merge", merge_run(f16(), false, true),
       "TileKernelAbi { scalars: [MergeInitial, MergeFinal, GemmRows], symbol: None, pointer_operands: 3, "
       "unavailable: false }"},
      {"inner F16 merge", merge_run(f16(), true, false),
       "TileKernelAbi { scalars: [MergeInitial, MergeFinal, GemmRows], symbol: None, pointer_operands: 3, "
       "unavailable: true }"},
      {"F32 merge", merge_run(f32(), true, false),
       "TileKernelAbi { scalars: [MergeInitial, MergeFinal, GemmRows], symbol: None, pointer_operands: 2, "
       "unavailable: false }"},
      {"attention", attention_run(2),
       "TileKernelAbi { scalars: [], symbol: None, pointer_operands: 3, unavailable: false }"},
  };
  for (const Case& c : cases) {
    const auto contract = abi::validate_kernel_run(c.run);
    // Must be fatal, since the contract is dereferenced next. The streamed message is evaluated
    // only on failure, so error() is not called on a success.
    ASSERT_TRUE(contract) << c.name << ": " << contract.error().message();
    EXPECT_EQ(debug_string(*contract), c.contract) << c.name;
  }
  // An F16 merge given only the two pointers of an F32 one.
  lg::KernelRun short_merge = merge_run(f16(), false, true);
  short_merge.operands.pop_back();
  EXPECT_EQ(words_or_error(short_merge), "kernel run has 2 pointer operands, ABI requires 3");
  // Follows the contract's scalar order: initial 1, final 0, then 64 GEMM rows.
  EXPECT_EQ(words_or_error(merge_run(f32(), true, false)), "[1, 0, 64]");
}

// The kernel is fixed to a target scale of -3, so each output format in the table uses f8(-3) too,
// and the third word of each accepted case is 4294967296 - 3 = 4294967293.
lg::KernelRun f8_cast(Operand input, Operand output) {
  return make_run(Spec{Spec::Cast{f16(), f8(-3)}}, {std::move(input)}, std::move(output));
}

TEST(KernelAbi, FromF16ToFp8CastWords) {
  const auto left = amp(AmpOrder::Left);
  struct Case {
    const char* name;
    lg::KernelRun run;
    std::string words;  // N, source parameter, target scale, output block, source count, source padding
  };
  // N counts physical output elements: 64 * 32 = 2048 in the first case, though only 10 rows of 30
  // are logical. The source parameter there packs physical rows into the upper 16 bits and logical
  // rows into the lower; it is 0 in the other accepted cases. For row-major into the left order,
  // the last two words both hold the physical source width, such as 28 for an output width padded
  // to 32. Elsewhere the source count is the whole input, such as 64 * 48 = 3072 against N = 4096
  // in the widened case, and the padding is 0.
  const Case cases[] = {
      {"row-major into the left order, 10 of 64 rows",
       f8_cast({format(f16()), padded({{10, 64}, {30, 32}})}, {format(f8(-3), left), padded({{10, 64}, {30, 32}})}),
       // 0x0040000A: 64 physical rows over 10 logical ones.
       "[2048, 4194314, 4294967293, 64, 32, 32]"},
      {"row-major into the left order, one unpadded row copied as is",
       f8_cast({format(f16()), dims({1, 32})}, {format(f8(-3), left), dims({1, 32})}), "[32, 0, 4294967293, 0, 32, 32]"},
      {"row-major into the left order, one row of a padded width",
       f8_cast({format(f16()), padded({{1, 1}, {28, 28}})}, {format(f8(-3), left), padded({{1, 1}, {28, 32}})}),
       "[32, 0, 4294967293, 1, 28, 28]"},
      {"row-major", f8_cast({format(f16()), dims({4, 64})}, {format(f8(-3)), dims({4, 64})}),
       "[256, 0, 4294967293, 0, 256, 0]"},
      {"block-major by column blocks of 16",
       f8_cast({format(f16(), block(matrix(64, 16))), dims({64, 64})},
               {format(f8(-3), block(matrix(64, 16))), dims({64, 64})}),
       "[4096, 0, 4294967293, 16, 4096, 0]"},
      {"block-major by column blocks of 0",
       f8_cast({format(f16(), block(matrix(64, 0))), dims({64, 64})},
               {format(f8(-3), block(matrix(64, 0))), dims({64, 64})}),
       "[4096, 0, 4294967293, 0, 4096, 0]"},
      {"the output order", f8_cast({format(f16(), amp(AmpOrder::Output)), dims({64, 64})},
                                   {format(f8(-3), amp(AmpOrder::Output)), dims({64, 64})}),
       "[4096, 0, 4294967293, 0, 4096, 0]"},
      {"the transposed output order", f8_cast({format(f16(), amp(AmpOrder::TransposedOutput)), dims({64, 64})},
                                              {format(f8(-3), amp(AmpOrder::TransposedOutput)), dims({64, 64})}),
       "[4096, 0, 4294967293, 0, 4096, 0]"},
      {"the transposed left order", f8_cast({format(f16(), amp(AmpOrder::TransposedLeft)), dims({64, 32})},
                                            {format(f8(-3), amp(AmpOrder::TransposedLeft)), dims({64, 32})}),
       "[2048, 0, 4294967293, 32, 2048, 0]"},
      {"the transposed right order", f8_cast({format(f16(), amp(AmpOrder::TransposedRight)), dims({64, 32})},
                                             {format(f8(-3), amp(AmpOrder::TransposedRight)), dims({64, 32})}),
       "[2048, 0, 4294967293, 16, 2048, 0]"},
      {"the left order widened by 16",
       f8_cast({format(f16(), left), dims({64, 48})}, {format(f8(-3), left), dims({64, 64})}),
       "[4096, 0, 4294967293, 64, 3072, 0]"},
      {"block-major orders that differ",
       f8_cast({format(f16(), block(matrix(64, 16))), dims({64, 64})},
               {format(f8(-3), block(transposed(64, 16))), dims({64, 64})}),
       kMismatch},
      {"a width not a multiple of 4 into the left order",
       f8_cast({format(f16()), dims({1, 30})}, {format(f8(-3), left), dims({1, 32})}), kMismatch},
      {"a single-axis row-major view into the left order",
       f8_cast({format(f16()), dims({32})}, {format(f8(-3), left), dims({32})}), kMismatch},
      {"an output block not dividing N",
       f8_cast({format(f16(), block(matrix(64, 16))), dims({2, 64})},
               {format(f8(-3), block(matrix(64, 16))), dims({2, 64})}),
       kMismatch},
      // A last extent that is all padding would divide by zero.
      {"an empty output width", f8_cast({format(f16()), dims({4, 0})}, {format(f8(-3), left), dims({4, 0})}),
       kMismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(words_or_error(c.run), c.words) << c.name;
}

// A cast checks and passes its scales as they are, without the doubling a GEMM applies, so the
// full range from -32 to 31 is usable.
TEST(KernelAbi, CastScalesOutsideTheHardwareRange) {
  EXPECT_EQ(words_or_error(cast_run(f8(40), f32())), "FP8 hardware scale 40 is outside -32..=31");
  EXPECT_EQ(words_or_error(cast_run(f32(), f8(-33))), "FP8 hardware scale -33 is outside -32..=31");
  // Between two FP8 formats the source parameter is the source scale, 31, and -32 appears as
  // 4294967264.
  EXPECT_EQ(words_or_error(cast_run(f8(31), f8(-32))), "[256, 31, 4294967264, 0, 256, 0]");
  // With no FP8 format on either side, the element count is the only word.
  EXPECT_EQ(words_or_error(cast_run(f32(), f16())), "[256]");
}

// The GEMM rows of a merge's output: the column axis is second from the end
// for the orders that store the matrix transposed by blocks.
TEST(KernelAbi, GemmRowsSkipTheColumnAxisOfTheOutputOrder) {
  // The row count is the product of all extents except the column axis, so leading axes count as
  // more rows.
  struct Case {
    layout::ElementOrder order;
    std::uint32_t rows;
  };
  // The output is [3, 16, 8]. Where the last axis holds the columns, 3 * 16 = 48 rows remain;
  // where the second from the end does, 3 * 8 = 24 remain. The latter applies to block(matrix(16,
  // 16)), TransposedLeft and TransposedOutput.
  const Case cases[] = {
      {row_major(), 3 * 16},
      {block(matrix(16, 16)), 3 * 8},
      {block(transposed(16, 16)), 3 * 16},
      {amp(AmpOrder::Left), 3 * 16},
      {amp(AmpOrder::TransposedLeft), 3 * 8},
      {amp(AmpOrder::TransposedRight), 3 * 16},
      {amp(AmpOrder::Output), 3 * 16},
      {amp(AmpOrder::TransposedOutput), 3 * 8},
  };
  for (const Case& c : cases) {
    const lg::KernelRun run =
        make_run(Spec{Spec::AttentionMerge{64, 64, 128, false, true}},
                 {{format(f16()), dims({64, 64})}, {format(f32()), dims({64, 2})}}, {format(f32(), c.order), dims({3, 16, 8})});
    // The leading 0 and 1 are the initial and final flags given to the merge; only the row count
    // depends on the order.
    EXPECT_EQ(words_or_error(run), debug_string(std::vector<std::uint32_t>{0, 1, c.rows})) << debug_string(c.order);
  }
  // This order looks for its columns second from the end, and a view with a single axis has no
  // such axis. The failure has its own message, not the general mismatch.
  const lg::KernelRun one_axis = make_run(Spec{Spec::AttentionMerge{64, 64, 128, false, true}},
                                          {{format(f16()), dims({64, 64})}, {format(f32()), dims({64, 2})}},
                                          {format(f32(), block(matrix(16, 16))), dims({8})});
  EXPECT_EQ(words_or_error(one_axis), "GEMM output view does not have a matrix row axis");
}

TEST(KernelAbi, LayerNormStatisticsShapes) {
  // The input is always F16, while the whole output operand is a parameter, so that its precision
  // and padding can be varied as well as its extents.
  const auto moments = [](Extents input, Operand output) {
    return make_run(Spec{Spec::LayerNormMoments{}}, {{format(f16()), std::move(input)}}, std::move(output));
  };
  // The input extents serve for the output too, because applying the norm keeps the shape. The
  // statistics are F32, as the moments kernel writes them.
  const auto apply = [](std::uint16_t parts, Extents input, Extents statistics) {
    return make_run(Spec{Spec::LayerNormApply{parts}},
                    {{format(f16()), input}, {format(f16()), dims({64})}, {format(f16()), dims({64})},
                     {format(f32()), std::move(statistics)}},
                    {format(f16()), input});
  };
  // Two statistics per row: 4 rows need an output of [4, 2]. The words are the rows and the width.
  EXPECT_EQ(words_or_error(moments(dims({4, 64}), {format(f32()), dims({4, 2})})), "[4, 64]");
  EXPECT_EQ(words_or_error(moments(dims({4, 64}), {format(f32()), dims({4, 3})})), kMismatch);
  // 62 is not a multiple of 4.
  EXPECT_EQ(words_or_error(moments(dims({4, 62}), {format(f32()), dims({4, 2})})), kMismatch);
  // Padding 60 up to 64 does not help: the logical and physical width of the input have to agree.
  EXPECT_EQ(words_or_error(moments(padded({{4, 4}, {60, 64}}), {format(f32()), dims({4, 2})})), kMismatch);
  EXPECT_EQ(words_or_error(moments(dims({4, 64}), {format(f16()), dims({4, 2})})), kMismatch);
  // An output whose last extent is all padding has no row count.
  EXPECT_EQ(words_or_error(moments(dims({4, 64}), {format(f32()), padded({{4, 4}, {0, 2}})})), kMismatch);

  // The statistics need rows * parts * 2 values: 4 * 2 * 2 = 16, which [4, 4] holds. The [4, 2]
  // below holds only 8 and is refused.
  EXPECT_EQ(words_or_error(apply(2, dims({4, 64}), dims({4, 4}))), "[4, 64, 2]");
  // Zero parts are refused outright, although the empty statistics would agree with 4 * 0 * 2 = 0.
  EXPECT_EQ(words_or_error(apply(0, dims({4, 64}), dims({4, 0}))), kMismatch);
  EXPECT_EQ(words_or_error(apply(2, dims({4, 64}), dims({4, 2}))), kMismatch);
  // 0x3FFFFFFF rows of 4 in 4 parts: the statistics count 0x1FFFFFFF8
  // exceeds 32 bits, and its wrapped value must not pass.
  const lg::KernelRun wrapped = apply(4, dims({0x3FFFFFFF, 4}), dims({0xFFFFFFF8}));
  EXPECT_EQ(error_of(abi::validate_kernel_run(wrapped)), (KernelAbiError{KernelAbiError::RequirementMismatch{}}));
}

TEST(KernelAbi, ElementWiseShapes) {
  // Returns the words or the error text of a run, whatever its kernel, so each check below fits in
  // one expression.
  const auto rows = [](Spec kernel, std::vector<Operand> operands, Operand output) {
    return words_or_error(make_run(std::move(kernel), std::move(operands), std::move(output)));
  };
  const Operand x{format(f16()), dims({4, 64})};
  EXPECT_EQ(rows(Spec{Spec::BiasGelu{}}, {x, {format(f16()), dims({64})}}, x), "[4, 64]");
  // The bias must have one element for each column of the input; 32 against 64 is not broadcast.
  EXPECT_EQ(rows(Spec{Spec::BiasGelu{}}, {x, {format(f16()), dims({32})}}, x), kMismatch);
  EXPECT_EQ(rows(Spec{Spec::AddLayerNorm{}}, {x, x, {format(f16()), dims({64})}, {format(f16()), dims({64})}}, x),
            "[4, 64]");
  // Plain Add would broadcast [1, 64] over the 4 rows, but the combined add and layer norm needs
  // both addends in full shape.
  EXPECT_EQ(rows(Spec{Spec::AddLayerNorm{}},
                 {x, {format(f16()), dims({1, 64})}, {format(f16()), dims({64})}, {format(f16()), dims({64})}}, x),
            kMismatch);
  // The physical width of 64 matches the input, yet the logical width of 62 does not, and that is
  // enough for a refusal.
  EXPECT_EQ(rows(Spec{Spec::LayerNorm{}}, {x, {format(f16()), dims({64})}, {format(f16()), dims({64})}},
                 {format(f16()), padded({{4, 4}, {62, 64}})}),
            kMismatch);
  // FP8 layer norm into the left order: the width rounds up to 32.
  EXPECT_EQ(rows(Spec{Spec::LayerNorm{}}, {{format(f16()), dims({4, 36})}, {format(f16()), dims({36})},
                                           {format(f16()), dims({36})}},
                 {format(f8(2), amp(AmpOrder::Left)), dims({4, 64})}),
            "[4, 36, 2, 1]");
  // For FP8 outputs the scale 2 follows the rows and the width, and the next word tells the orders
  // apart: 0 here for row-major, 1 for the left order above.
  EXPECT_EQ(rows(Spec{Spec::Gelu{}}, {{format(f16()), dims({4, 36})}}, {format(f8(2)), dims({4, 36})}),
            "[4, 36, 2, 0, 36, 36]");
  // Row-major output gets no rounding of the width, so 40 against an input of 36 is a mismatch.
  EXPECT_EQ(rows(Spec{Spec::Gelu{}}, {{format(f16()), dims({4, 36})}}, {format(f8(2)), dims({4, 40})}), kMismatch);
  EXPECT_EQ(rows(Spec{Spec::Gelu{}}, {{format(f16()), dims({4, 36})}}, {format(f8(2), amp(AmpOrder::Output)), dims({4, 36})}),
            kMismatch);
}

TEST(KernelAbi, OutputByteCountsAndSourceElements) {
  EXPECT_EQ(abi::output_byte_count(fill_zero_run(40)), 40u);
  // 4 rows of 64 elements at 4 bytes each for F32, which is 1024 bytes.
  EXPECT_EQ(abi::output_byte_count(cast_run(f16(), f32(), 4, 64)), 4u * 64 * 4);
  // 0x10000 * 0x4000 = 0x40000000 elements still fit in 32 bits, but at 4 bytes each they make
  // 0x100000000, one more than the largest 32-bit value. The run has no operands, which shows that
  // the byte count comes from the output alone and does not need a validated run.
  EXPECT_EQ(error_of(abi::output_byte_count(make_run(Spec{Spec::Gelu{}}, {}, {format(f32()), dims({0x10000, 0x4000})}))),
            (KernelAbiError{KernelAbiError::ElementCountOverflow{}}));
  // 3 * 64 = 192 elements, counted on the source side of the cast.
  EXPECT_EQ(abi::scalar_source_elements(cast_run(f16(), f8(), 3, 64)), 192u);
  // A zero fill reports a mismatch instead of a source count of 0, so callers must not ask for one
  // without handling the error.
  EXPECT_EQ(error_of(abi::scalar_source_elements(fill_zero_run(8))), (KernelAbiError{KernelAbiError::RequirementMismatch{}}));
}

}  // namespace

}  // namespace kernel_abi_test
