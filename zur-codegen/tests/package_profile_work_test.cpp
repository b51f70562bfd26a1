// The analytic work estimates of cycle-profile kernel steps: every kernel
// rule with its basis text, the conditions that leave a step without an
// estimate, merged runs, and the positional number text.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/estimate/kernel/kernel_cost.hpp"
#include "zur-codegen/package/profile_work/append_work_estimate.hpp"
#include "zur-codegen/package/profile_work/estimate_number_text.hpp"

namespace {

namespace lg = zur_codegen::low::graph;
using zur_codegen::low::TileWorkRef;
using zur_codegen::mid::layout::Precision;
using zur_codegen::mid::layout::ShardExtent;
using Spec = zur_codegen::mid::op::TileKernelSpec;
using zur_package::ProfileMetadata;

// Precision decides the rate a case is charged at: an Add costs 0.25 cycles per element in F16 and
// 0.5 in F32, and gets no estimate in F8.
const Precision kF8{Precision::F8F143{-3}};
const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

// One axis of `logical` elements padded to `physical`.
std::vector<ShardExtent> one_axis(std::uint32_t logical, std::uint32_t physical) {
  // The last three fields are start, logical end and physical end. With a start of 0 the two ends
  // are also the useful and the physical element count.
  return {ShardExtent{0, 0, logical, physical}};
}

// Rows of `row` padded elements on the last axis of the first operand.
std::vector<ShardExtent> rows_of(std::uint32_t row) { return {ShardExtent{0, 0, 4, 4}, ShardExtent{1, 0, row, row}}; }

// The tables fill this aggregate by position, so reordering or inserting a field shifts the values
// in their rows. Trailing fields left out take the defaults below.
struct KernelCase {
  Spec spec;
  Precision output = kF16;
  std::vector<ShardExtent> output_extents = one_axis(1, 1);
  // The LayerNorm rate depends on this operand's row width: in F16 it is 2.375 per element with
  // rows of 128 but 3.5 with rows of 100. The moments rules take their element count from here
  // too, so 4 rows of 128 give 512 x 0.875 = 448 and the output extents do not enter.
  std::optional<std::vector<ShardExtent>> first_operand = std::nullopt;
  // Useful FLOPs first, physical FLOPs second. Without the pair a GEMM gets no estimate; its
  // output extents are no substitute.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> flops = std::nullopt;
};

lg::KernelRun kernel_run(const KernelCase& r) {
  auto metadata = std::make_shared<lg::KernelRunMetadata>();
  metadata->kernel = r.spec;
  metadata->requirements.output.format.precision = r.output;
  lg::KernelRun run;
  run.flops = r.flops;
  run.metadata = metadata;
  // Rules that count output elements, such as Add and Gelu, work with the operand list left empty.
  if (r.first_operand) run.operands.push_back(lg::KernelOperand{{lg::ShardView{lg::BlockValueId{1}, *r.first_operand}}});
  run.output = lg::ShardView{lg::BlockValueId{0}, r.output_extents};
  return run;
}

// Treats the runs as one step. The metadata starts with an entry of its own, so the comparison
// also shows that the estimate goes behind existing entries and leaves them alone.
std::vector<ProfileMetadata> estimate_of(const std::vector<lg::KernelRun>& runs) {
  std::vector<TileWorkRef> items;
  // The items hold pointers to the runs, so the loop must bind by reference: the address of a
  // per-iteration copy would dangle by the time the estimate reads it.
  for (const lg::KernelRun& run : runs) items.push_back(TileWorkRef{TileWorkRef::Kernel{&run}});
  std::vector<ProfileMetadata> metadata{{"reason", "OperatorKernel"}};
  zur_codegen::package::profile_work::append_work_estimate(metadata, items);
  return metadata;
}

// Vectors compare element by element, so the order of the four entries is part of the expectation,
// and so is the exact number text.
std::vector<ProfileMetadata> expected(const char* useful, const char* physical, const char* basis) {
  return {{"reason", "OperatorKernel"}, {"usefulCycles", useful}, {"physicalWorkCycles", physical},
          {"workEstimateBasis", basis}};
}

// A step without an estimate gets neither zero cycles nor a basis text. That differs from an
// estimate of zero, which padding-only FillZero does get.
const std::vector<ProfileMetadata> kNoEstimate{{"reason", "OperatorKernel"}};

// Rules that count output elements multiply one rate by the logical and by the padded count. The
// rate may depend on the spec: a ReductionSum of n partials needs n - 1 adds, at 2 elements per
// slot in F32 and 4 in F16. Nine partials over 6 elements padded to 8 give 6 x 8 / 2 = 24 and 8 x
// 8 / 2 = 32 in F32. Zero partials must give 0, not a count of minus one.
TEST(ProfileWorkEstimate, EveryKernelRuleWithItsBasis) {
  using zur_codegen::mid::layout::Layout;
  struct Case {
    const char* name;
    KernelCase run;
    std::size_t count;
    std::vector<ProfileMetadata> want;
  };
  // In the GEMM rows the peak follows the precision in the Gemm spec and not the output, which is
  // F32 in each of them. The expected values imply 256 FLOPs per cycle for F8, 128 for F16 and 32
  // for F32, so 64 useful and 512 physical FLOPs in F8 become 0.25 and 2.
  const std::vector<Case> cases = {
      {"three merged BiasGelu runs", {Spec{Spec::BiasGelu{}}, kF16, one_axis(1000, 1024)}, 3,
       expected("9750", "9984", "bias add and GeLU arithmetic")},
      {"padding-only FillZero", {Spec{Spec::FillZero{0, 64, true}}, kF16, one_axis(100, 128)}, 1,
       expected("0", "0", "padding initialization: no useful tensor work")},
      {"FillZero of tensor bytes", {Spec{Spec::FillZero{0, 64, false}}, kF16, one_axis(100, 128)}, 1, kNoEstimate},
      {"GEMM with its FLOP pair, F16 peak",
       {Spec{Spec::Gemm{kF16}}, kF32, one_axis(8, 8), std::nullopt, std::pair<std::uint64_t, std::uint64_t>{1280, 2560}},
       1, expected("10", "20", "AMP FLOPs / ZUR21 peak")},
      {"GEMM with its FLOP pair, F8 and F32 peaks",
       {Spec{Spec::Gemm{kF8}}, kF32, one_axis(8, 8), std::nullopt, std::pair<std::uint64_t, std::uint64_t>{64, 512}}, 1,
       expected("0.25", "2", "AMP FLOPs / ZUR21 peak")},
      {"F32 GEMM", {Spec{Spec::Gemm{kF32}}, kF32, one_axis(8, 8), std::nullopt, std::pair<std::uint64_t, std::uint64_t>{64, 96}},
       1, expected("2", "3", "AMP FLOPs / ZUR21 peak")},
      {"GEMM without a FLOP pair", {Spec{Spec::Gemm{kF16}}, kF32, one_axis(8, 8)}, 1, kNoEstimate},
      {"F8 GeLU", {Spec{Spec::Gelu{}}, kF8, one_axis(10, 16)}, 1,
       expected("35", "56", "GeLU arithmetic and optional FP8 conversion")},
      {"F16 GeLU", {Spec{Spec::Gelu{}}, kF16, one_axis(10, 16)}, 1,
       expected("30", "48", "GeLU arithmetic and optional FP8 conversion")},
      // wide and half4: 1.5 + 1.375 + 0.25; neither: 2 + 3 + 0.5.
      {"AddLayerNorm, rows of 128 in F16", {Spec{Spec::AddLayerNorm{}}, kF16, one_axis(4, 8), rows_of(128)}, 1,
       expected("12.5", "25", "residual add and layernorm arithmetic")},
      {"AddLayerNorm, rows of 90 in F32", {Spec{Spec::AddLayerNorm{}}, kF32, one_axis(4, 8), rows_of(90)}, 1,
       expected("22", "44", "residual add and layernorm arithmetic")},
      {"LayerNorm F16, rows of 128: 2.375 per element",
       {Spec{Spec::LayerNorm{}}, kF16, one_axis(6, 8), rows_of(128)}, 1,
       expected("14.25", "19", "layernorm: FP32 statistics/normalization and affine arithmetic")},
      {"LayerNorm F16, rows of 100: 3.5 per element",
       {Spec{Spec::LayerNorm{}}, kF16, one_axis(6, 8), rows_of(100)}, 1,
       expected("21", "28", "layernorm: FP32 statistics/normalization and affine arithmetic")},
      {"LayerNorm F8, rows of 128: 3.375 per element",
       {Spec{Spec::LayerNorm{}}, kF8, one_axis(6, 8), rows_of(128)}, 1,
       expected("20.25", "27", "layernorm: FP32 statistics/normalization and affine arithmetic")},
      // Moments count the first operand's logical elements: 4 rows of 128, 4 of 90.
      {"LayerNormMoments, wide rows", {Spec{Spec::LayerNormMoments{}}, kF32, one_axis(4, 8), rows_of(128)}, 1,
       expected("448", "448", "layernorm: FP32 sum and centered squares, including vector accumulation")},
      {"AddLayerNormMoments, narrow rows", {Spec{Spec::AddLayerNormMoments{}}, kF32, one_axis(4, 8), rows_of(90)}, 1,
       expected("810", "810", "layernorm: FP32 sum and centered squares, including vector accumulation")},
      {"LayerNormApply", {Spec{Spec::LayerNormApply{2}}, kF16, one_axis(4, 8), rows_of(100)}, 1,
       expected("6", "12", "layernorm: normalization and affine arithmetic")},
      {"ReductionSum of 1 partial", {Spec{Spec::ReductionSum{1}}, kF16, one_axis(10, 16)}, 1,
       expected("0", "0", "vector reduction add issue slots")},
      {"ReductionSum of 9 partials in F32", {Spec{Spec::ReductionSum{9}}, kF32, one_axis(6, 8)}, 1,
       expected("24", "32", "vector reduction add issue slots")},
      {"ReductionSum of 3 partials in F16", {Spec{Spec::ReductionSum{3}}, kF16, one_axis(6, 8)}, 1,
       expected("3", "4", "vector reduction add issue slots")},
      {"ReductionSum of no partials", {Spec{Spec::ReductionSum{0}}, kF32, one_axis(6, 8)}, 1,
       expected("0", "0", "vector reduction add issue slots")},
      {"ReductionSum in F8", {Spec{Spec::ReductionSum{3}}, kF8, one_axis(6, 8)}, 1, kNoEstimate},
      {"Add in F16", {Spec{Spec::Add{}}, kF16, one_axis(6, 8)}, 1, expected("1.5", "2", "vector add issue slots")},
      {"Add in F32", {Spec{Spec::Add{}}, kF32, one_axis(6, 8)}, 1, expected("3", "4", "vector add issue slots")},
      {"Add in F8", {Spec{Spec::Add{}}, kF8, one_axis(6, 8)}, 1, kNoEstimate},
      {"FlashAttention", {Spec{Spec::FlashAttention{}}, kF16, one_axis(6, 8)}, 1, kNoEstimate},
      {"AttentionMerge", {Spec{Spec::AttentionMerge{}}, kF16, one_axis(6, 8)}, 1, kNoEstimate},
      {"Cast F8 to F16", {Spec{Spec::Cast{kF8, kF16}}, kF16, one_axis(6, 8)}, 1,
       expected("1.5", "2", "one vector conversion / 4 elements")},
      {"Cast F16 to F8", {Spec{Spec::Cast{kF16, kF8}}, kF8, one_axis(6, 8)}, 1,
       expected("0.75", "1", "one vector conversion / 8 elements")},
      {"Cast F16 to F32", {Spec{Spec::Cast{kF16, kF32}}, kF32, one_axis(6, 8)}, 1,
       expected("3", "4", "one vector conversion / 2 elements")},
      {"Cast F32 to F16", {Spec{Spec::Cast{kF32, kF16}}, kF16, one_axis(6, 8)}, 1,
       expected("3", "4", "one vector conversion / 2 elements")},
      {"Cast F32 to F8", {Spec{Spec::Cast{kF32, kF8}}, kF8, one_axis(6, 8)}, 1, kNoEstimate},
      {"Rearrange F8", {Spec{Spec::Rearrange{}}, kF8, one_axis(6, 8)}, 1,
       expected("1.5", "2", "dense copy baseline: 8-byte load + store / 2 issue slots")},
      {"Rearrange F16", {Spec{Spec::Rearrange{}}, kF16, one_axis(6, 8)}, 1,
       expected("3", "4", "dense copy baseline: 8-byte load + store / 2 issue slots")},
      {"Rearrange F32", {Spec{Spec::Rearrange{}}, kF32, one_axis(6, 8)}, 1,
       expected("6", "8", "dense copy baseline: 8-byte load + store / 2 issue slots")},
      // Logical extents beyond physical count nothing, an empty extent list one element.
      {"an extent with its logical end before its start", {Spec{Spec::Add{}}, kF32, {ShardExtent{0, 8, 4, 16}}}, 1,
       expected("0", "4", "vector add issue slots")},
      {"an empty extent list", {Spec{Spec::Add{}}, kF32, {}}, 1, expected("0.5", "0.5", "vector add issue slots")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copies act as runs merged into one step, whose cycles add up: three BiasGelu runs of
    // 1000 elements padded to 1024, at 3.25 cycles each, give 9750 and 9984.
    std::vector<lg::KernelRun> runs(c.count, kernel_run(c.run));
    EXPECT_EQ(estimate_of(runs), c.want);
  }
}

// Rows are (padded keys + 16) elements apart; the split decision is the
// kernel cost model's, taken at the physical row count.
TEST(ProfileWorkEstimate, AttentionSoftmaxOnBothSidesOfTheRowSplit) {
  // Whole rows add a fixed 5 cycles and split rows 15, which is the z in the sums below. With 200
  // keys a whole row costs 385, so 5 logical and 6 physical rows give 1925 and 2310, while the
  // single split row costs 395.
  struct Case {
    const char* name;
    std::uint32_t keys;
    std::uint32_t padded_keys;
    std::uint32_t logical_rows;
    std::uint32_t physical_rows;
    bool split;
    const char* useful;
    const char* physical;
  };
  // keys 70 padded 80: base 29 x 4, 6 keys over: useful 116 + 24 + 5 per row,
  // physical 116 + 8 x 3 + 5 per row.
  // keys 200 padded 208: base 29 x 12, 8 keys over: 348 + 32 + z and 348 + 32 + z.
  // An odd number of keys over a multiple of 16 costs a whole pair on the
  // physical side: keys 71 give 116 + 28 + 5 and 116 + 8 x 4 + 5, keys 65
  // give 116 + 4 + 5 and 116 + 8 + 5, keys 201 give 348 + 36 + 15 and
  // 348 + 8 x 5 + 15.
  const std::vector<Case> cases = {
      {"fewer than 128 keys never split", 70, 80, 2, 3, false, "290", "435"},
      {"whole rows", 200, 208, 5, 6, false, "1925", "2310"},
      {"split rows", 200, 208, 1, 1, true, "395", "395"},
      {"an odd remainder of keys", 71, 80, 2, 3, false, "298", "459"},
      {"one key over a multiple of 16", 65, 80, 1, 1, false, "125", "129"},
      {"split rows with an odd remainder of keys", 201, 208, 1, 1, true, "399", "403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected cycles hold for this side of the split alone, so a mismatch ends the test here
    // instead of surfacing as a puzzling cycle difference. The same 200 keys stay whole with 6
    // physical rows and split with 1.
    ASSERT_EQ(zur_codegen::estimate::kernel::f16_softmax_split_rows(c.physical_rows, c.keys, c.padded_keys), c.split);
    // With 80 padded keys the pitch is 96, so 2 logical rows plus the extra half row make 2 x 96 +
    // 48 = 240 elements, and 240 / 96 must round down to 2 rows.
    const std::uint32_t pitch = c.padded_keys + 16;
    // A partial row beyond the last whole one counts no row.
    const KernelCase run{Spec{Spec::AttentionSoftmax{64, c.keys, c.padded_keys}}, kF16,
                  one_axis(c.logical_rows * pitch + pitch / 2, c.physical_rows * pitch)};
    EXPECT_EQ(estimate_of({kernel_run(run)}),
              expected(c.useful, c.physical,
                       "softmax: arithmetic/conversion issue slots, excluding loads and row addressing"));
  }
}

// An estimate covers the whole step or is left out. One item that cannot be estimated is enough to
// drop it, since a sum over the others would understate the work.
TEST(ProfileWorkEstimate, OnlyStepsOfEstimatedKernelsCarryAnEstimate) {
  const lg::KernelRun gelu = kernel_run({Spec{Spec::Gelu{}}, kF16, one_axis(4, 4)});
  const lg::KernelRun merge = kernel_run({Spec{Spec::AttentionMerge{}}, kF16, one_axis(4, 4)});
  const zur_codegen::low::copy::CopyOperation<lg::BlockValueId> copy{};
  const TileWorkRef copy_item{TileWorkRef::Copy{&copy}};
  const TileWorkRef gelu_item{TileWorkRef::Kernel{&gelu}};
  const TileWorkRef merge_item{TileWorkRef::Kernel{&merge}};
  const TileWorkRef exchange_item{TileWorkRef::Exchange{lg::ExchangePhaseId{0}}};
  struct Case {
    const char* name;
    std::vector<TileWorkRef> items;
  };
  // The GeLU run alone would get 4 x 3 = 12 cycles, so the last two rows fail if a partial sum is
  // reported for the items that do have a rule.
  const std::vector<Case> cases = {
      {"a copy, even one feeding a kernel", {copy_item}},
      {"an exchange", {exchange_item}},
      {"a kernel followed by a copy", {gelu_item, copy_item}},
      {"an estimated kernel followed by one without a rule", {gelu_item, merge_item}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh in each pass because the call appends in place; a shared vector would carry
    // entries from one row into the next.
    std::vector<ProfileMetadata> metadata{{"reason", "OperatorKernel"}};
    zur_codegen::package::profile_work::append_work_estimate(metadata, c.items);
    EXPECT_EQ(metadata, kNoEstimate);
  }
}

TEST(ProfileWorkEstimate, NumbersAreShortestPositionalText) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {24, "24"},     {3.5, "3.5"},     {0.125, "0.125"}, {0, "0"},         {0.1, "0.1"},
      {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {9984, "9984"}, {2.0 / 3.0, "0.6666666666666666"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zur_codegen::package::profile_work::estimate_number_text(c.value), c.text) << c.text;
  }
}

}  // namespace
