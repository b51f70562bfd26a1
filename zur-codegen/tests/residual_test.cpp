/*
 * Checks the pass that merges an addition with the layer normalisation that reads its sum, so the
 * row statistics are gathered while the sum is written. Residual builds the smallest such program,
 * an addition, a copy and a norm; a test alters it, calls run, and compares the printed steps, the
 * value table and the logged prices. A fusion is kept only if its estimate is strictly lower, and
 * a rejected one must leave the operations and values as they were. The first test covers
 * row_moments_type, which gives the type of the statistics or nothing when the layout does not
 * allow them.
 */
#include "zur-codegen/mid/residual.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/tests/estimate_test_support.hpp"
#include "zur-codegen/tests/fusion_test_support.hpp"
#include "zur-common/debug.hpp"

namespace residual_test {

namespace {

using namespace estimate_test;
using fusion_test::captured;
using fusion_test::steps;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::op::TileKernelSpec;
using zur_codegen::mid::residual::fuse;
using zur_codegen::mid::residual::row_moments_type;
namespace prim = zur_codegen::mid::primitive;
using Strings = std::vector<std::string>;

// The log target that captured listens to. The same text appears inside the expected log lines, so
// the two must change together.
constexpr const char* kTarget = "zur_codegen::mid::residual";

TensorType f32_type(TensorShape shape, Layout layout) { return tensor(std::move(shape), f32(), std::move(layout)); }

struct MomentsCase {
  const char* name;
  TensorType input;
  // Empty when the input layout must be refused.
  std::optional<TensorType> expected;
};

// The last axis is replaced by two: one entry per shard of the row, then the pair itself. A row of
// 1024 cut over 4 tiles gives {64, 4, 2}, and an uncut row gives {64, 1, 2}. The refused cases
// keep a tensor of ordinary shape and break one condition on the row or its layout.
TEST(RowMomentsType, OnePairPerRowShard) {
  // The tiling of the result is counted from the start because the result has one more axis than
  // the input. For {2, 8, 64} cut on from_end(3), which is axis 0, the same count in {2, 8, 1, 2}
  // would name axis 1, so it has to become from_start(0).
  AxisTiling quarter_rows = cut(from_start(1), 4);
  const MomentsCase cases[] = {
      {"whole rows", tensor({64, 1024}, f16(), rows_over(4)), f32_type({64, 1, 2}, rows_over(4))},
      {"row split over 4 tiles", tensor({64, 1024}, f16(), make_layout(row_major_order(), 4, {cut(from_end(1), 4)})),
       f32_type({64, 4, 2}, make_layout(row_major_order(), 4, {quarter_rows}))},
      {"axes counted from the end", tensor({2, 8, 64}, f16(), make_layout(row_major_order(), 2, {cut(from_end(3), 2)})),
       f32_type({2, 8, 1, 2}, make_layout(row_major_order(), 2, {cut(from_start(0), 2)}))},
      {"row not a multiple of 4", tensor({64, 1022}, f16(), rows_over(4)), std::nullopt},
      {"padded row shard",
       tensor({64, 1020}, f16(), make_layout(row_major_order(), 1, {cut(from_end(1), 1, 1024, {}, Padding::Zero)})),
       std::nullopt},
      {"unequal row shards", tensor({64, 1000}, f16(), make_layout(row_major_order(), 3, {cut(from_end(1), 3, 4)})),
       std::nullopt},
      {"linear tiling", tensor({64, 1024}, f16(), linear_layout(4)), std::nullopt},
      {"block-major order", tensor({64, 1024}, f16(), rows_over(4, block_matrix(16, 16))), std::nullopt},
  };
  for (const MomentsCase& c : cases) {
    const auto moments = row_moments_type(c.input);
    // Stops the test on a mismatch, which makes it valid to read c.expected below whenever moments
    // holds a value.
    ASSERT_EQ(moments.has_value(), c.expected.has_value()) << c.name;
    if (moments) {
      EXPECT_EQ(zur_common::debug_string(*moments), zur_common::debug_string(*c.expected)) << c.name;
    }
  }
}

TileKernelSpec add_kernel() { return TileKernelSpec{TileKernelSpec::Add{}}; }
TileKernelSpec norm_kernel() { return TileKernelSpec{TileKernelSpec::LayerNorm{}}; }
TileKernelSpec moments_kernel() { return TileKernelSpec{TileKernelSpec::LayerNormMoments{}}; }

// u + s = v, copied to w and normalised into r: [64, 1024] F16 rows over 4
// tiles, wide enough for the fused kernels to pay.
struct Residual {
  ProgramBuilder b{64};
  // The constructor creates the values in this order, so their ids are 0 to 6 and the printed
  // steps can be read by them: v is 2, w is 3, r is 4, scale is 5 and bias is 6. The next value
  // created gets id 7.
  MidValueId u, s, v, w, r, scale, bias;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> outputs;

  // The five tensors share one type and the default tile offset, so the copy from v to w moves
  // nothing between tiles unless a test changes an offset.
  explicit Residual(TensorType type = tensor({64, 1024}, f16(), rows_over(4))) {
    u = b.value(type);
    s = b.value(type);
    v = b.value(type);
    w = b.value(type);
    r = b.value(type);
    const std::uint32_t width = type.shape.dims.back();
    scale = b.value(tensor({width}, f16(), single_tile()));
    bias = b.value(tensor({width}, f16(), single_tile()));
    // Tests address these steps by position: 0 is the addition, 1 the copy and 2 the consumer.
    operations = {compute(add_kernel(), {u, s}, v), copy_of(v, w), compute(norm_kernel(), {w, scale, bias}, r)};
    outputs = {r};
  }

  // Works in place: operations may be replaced and b.program.values may grow. The result says
  // whether anything changed.
  bool run() { return fuse(operations, b.program.values, outputs); }
};

// The copy leaves the data on the same tiles and nothing else reads w, so it disappears and the
// apply step takes value 2 in place of 3. The estimate falls from 119976 to 116292, which is why
// the fusion is kept.
TEST(ResidualFusion, NormThroughStorageKeepingCopyReadsTheSumDirectly) {
  Residual f;
  bool changed = false;
  const std::string log = captured(kTarget, [&] { changed = f.run(); });
  ASSERT_TRUE(changed);
  // The moments are value 7, tiled like the sum's rows.
  EXPECT_EQ(steps(f.operations),
            (Strings{"AddLayerNormMoments [0, 1] -> [7, 2]", "LayerNormApply { parts: 1 } [2, 5, 6, 7] -> [4]"}));
  ASSERT_EQ(f.b.program.values.size(), 8u);
  const auto& moments = f.b.program.values[7];
  EXPECT_EQ(moments.tensor_type, *row_moments_type(f.b.program.values[2].tensor_type));
  // The moments form a storage group of their own and so share no memory with the sum.
  EXPECT_EQ(moments.storage_group, MidValueId{7});
  EXPECT_TRUE(
      log.ends_with(" DEBUG zur_codegen::mid::residual: priced residual/statistics fusion source=None "
                    "parts=1 redistributed=false before=Some(119976) after=Some(116292)\n"))
      << log;
}

// As an output, w still has to be written, so the copy remains. The apply step reads the sum
// itself all the same.
TEST(ResidualFusion, CopyThatIsAnOutputStays) {
  Residual f;
  f.outputs = {f.r, f.w};
  ASSERT_TRUE(f.run());
  EXPECT_EQ(steps(f.operations), (Strings{"AddLayerNormMoments [0, 1] -> [7, 2]", "Copy [2] -> [3]",
                                          "LayerNormApply { parts: 1 } [2, 5, 6, 7] -> [4]"}));
}

// With w at offset 4 the norm runs on other tiles than the addition. The moments are produced next
// to the sum, so they have to be moved as well, and the copy cannot be dropped.
TEST(ResidualFusion, RedistributingCopyGetsItsMomentsConverted) {
  Residual f;
  // The copy moves the sum to other tiles; the norm reads it there.
  f.b.program.values[f.w.index].tile_offset = 4;
  bool changed = false;
  const std::string log = captured(kTarget, [&] { changed = f.run(); });
  ASSERT_TRUE(changed);
  EXPECT_EQ(steps(f.operations),
            (Strings{"AddLayerNormMoments [0, 1] -> [7, 2]", "Copy [2] -> [3]", "Convert(DirectRetile) [7] -> [8]",
                     "LayerNormApply { parts: 1 } [3, 5, 6, 8] -> [4]"}));
  // Value 8 is the moved version of value 7: the same type, but at the offset of w.
  const auto& gathered = f.b.program.values[8];
  EXPECT_EQ(gathered.tile_offset, 4);
  EXPECT_EQ(gathered.tensor_type, f.b.program.values[7].tensor_type);
  const auto& plan = std::get<zur_codegen::mid::op::ConversionPlan>(f.operations[2].kind.value);
  EXPECT_EQ(plan.input.alignment, 8u);
  EXPECT_EQ(plan.output.format, gathered.tensor_type.format);
  // The price before is the same 119976 as with the copy that stays in place, and the price after
  // is left out of the match.
  EXPECT_NE(log.find("parts=1 redistributed=true before=Some(119976)"), std::string::npos) << log;
}

// Here the consumer wants the statistics alone. The fused kernel can write them straight into m,
// so both the copy and the consumer go away and no apply step is needed.
TEST(ResidualFusion, MomentsConsumerIsAbsorbed) {
  Residual f;
  // m takes id 7, so the 7 in the expected step is this existing value and not a new one. The
  // unchanged count of 8 values below confirms it.
  const MidValueId m = f.b.value(f32_type({64, 1, 2}, rows_over(4)));
  f.operations[2] = compute(moments_kernel(), {f.w}, m);
  f.outputs = {m};
  bool changed = false;
  const std::string log = captured(kTarget, [&] { changed = f.run(); });
  ASSERT_TRUE(changed);
  EXPECT_EQ(steps(f.operations), (Strings{"AddLayerNormMoments [0, 1] -> [7, 2]"}));
  EXPECT_EQ(f.b.program.values.size(), 8u);
  // The after figure is the fused kernel alone: there is no apply.
  EXPECT_TRUE(
      log.ends_with(" DEBUG zur_codegen::mid::residual: priced residual/statistics fusion source=None "
                    "parts=1 redistributed=false before=Some(65394) after=Some(58686)\n"))
      << log;
}

// Both estimates are 6906, and a tie must count as no gain, so the program stays as it is.
TEST(ResidualFusion, EqualEstimatesReject) {
  // Five rows of 32 on one tile price the same either way.
  Residual f(tensor({5, 32}, f16(), single_tile()));
  const MidValueId m = f.b.value(f32_type({5, 1, 2}, single_tile()));
  f.operations[2] = compute(moments_kernel(), {f.w}, m);
  const std::string before = zur_common::debug_string(f.operations);
  // Starts as true so that the check below fails if the lambda never stores a result.
  bool changed = true;
  const std::string log = captured(kTarget, [&] { changed = f.run(); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(zur_common::debug_string(f.operations), before);
  EXPECT_NE(log.find("before=Some(6906) after=Some(6906)"), std::string::npos) << log;
}

// One way to make the fusion inapplicable: spoil alters a freshly built Residual before the pass
// runs.
struct Rejection {
  const char* name;
  std::function<void(Residual&)> spoil;
};

// Most cases break one condition the pattern needs. The narrow one is different: a row of 256 is a
// multiple of 4 in the accepted layout, and it is refused for its price.
TEST(ResidualFusion, CandidatesThatDoNotQualifyOrPayStay) {
  // Changes the five tensors together, so the addition, copy and norm still agree with one another
  // and the new type itself is what gets refused.
  const auto set_type = [](Residual& f, const TensorType& type) {
    for (const MidValueId id : {f.u, f.s, f.v, f.w, f.r}) f.b.program.values[id.index].tensor_type = type;
  };
  // Returns a reference into f.operations[0], so writes through it change the program. It must not
  // be kept across an insertion into operations, which may move the elements.
  const auto add_step = [](Residual& f) -> prim::Primitive::Compute& {
    return std::get<prim::Primitive::Compute>(std::get<prim::Primitive>(f.operations[0].kind.value).value);
  };
  const Rejection cases[] = {
      {"F32 sum",
       [&](Residual& f) {
         set_type(f, tensor({64, 1024}, f32(), rows_over(4)));
       }},
      {"block-major sum",
       [&](Residual& f) {
         set_type(f, tensor({64, 1024}, f16(), rows_over(4, block_matrix(16, 16))));
       }},
      {"AMP sum",
       [&](Residual& f) {
         set_type(f, tensor({64, 1024}, f16(), rows_over(4, amp(AmpOrder::Left))));
       }},
      {"addition with product axes",
       [&](Residual& f) {
         add_step(f).product = prim::ProductAxes{from_end(1), from_end(2), from_end(1), {}, {}};
       }},
      {"partial operand window",
       [&](Residual& f) {
         // Only the second operand gets a window, so the addition no longer reads it whole.
         add_step(f).operands[1].ranges = {{0, 0, 32}};
       }},
      {"norm output in other storage", [](Residual& f) { f.b.program.values[f.r.index].tile_offset = 1; }},
      {"row not a multiple of 4",
       [&](Residual& f) {
         set_type(f, tensor({64, 1022}, f16(), rows_over(4)));
       }},
      {"narrow rows do not pay",
       [&](Residual& f) {
         set_type(f, tensor({64, 256}, f16(), rows_over(4)));
       }},
      {"repeat in between", [](Residual& f) { f.operations.insert(f.operations.begin() + 1, repeat(1, {})); }},
      {"sum's storage overwritten in between",
       [](Residual& f) {
         // z is placed in the storage group of v and written straight after the addition. When the
         // norm runs, that memory no longer holds the sum, so an apply step could not read it from
         // there.
         const MidValueId z = f.b.value(f.b.program.values[f.u.index].tensor_type);
         f.b.program.values[z.index].storage_group = f.v;
         f.operations.insert(f.operations.begin() + 1, copy_of(f.u, z));
       }},
  };
  for (const Rejection& c : cases) {
    Residual f;
    c.spoil(f);
    const std::string before = zur_common::debug_string(f.operations);
    // The size is compared too, because a moments value created before the rejection and left
    // behind would not show up in the operations.
    const std::size_t values = f.b.program.values.size();
    EXPECT_FALSE(f.run()) << c.name;
    EXPECT_EQ(zur_common::debug_string(f.operations), before) << c.name;
    EXPECT_EQ(f.b.program.values.size(), values) << c.name;
  }
}

// Two norms read the same sum, but one addition can be fused only once. Since r2 already takes id
// 7, the moments become value 8.
TEST(ResidualFusion, FusedAdditionIsNotFoundAgain) {
  Residual f;
  const MidValueId r2 = f.b.value(f.b.program.values[f.r.index].tensor_type);
  f.operations.push_back(compute(norm_kernel(), {f.v, f.scale, f.bias}, r2));
  f.outputs = {f.r, r2};
  ASSERT_TRUE(f.run());
  // The second norm finds no operation writing the sum alone.
  EXPECT_EQ(steps(f.operations),
            (Strings{"AddLayerNormMoments [0, 1] -> [8, 2]", "LayerNormApply { parts: 1 } [2, 5, 6, 8] -> [4]",
                     "LayerNorm [2, 5, 6] -> [7]"}));
}

// Inside a loop the yields play the part the outputs have at the top level: w is yielded, so the
// copy that writes it survives.
TEST(ResidualFusion, RepeatBodyIsRewrittenWithItsYieldsKept) {
  Residual f;
  MidOperation loop = repeat(3, f.operations);
  std::get<zur_codegen::mid::MidRepeat>(loop.kind.value).body.yields = {f.w, f.r};
  f.operations = {loop};
  // The outer outputs are cleared so that only the yields can keep the copy alive.
  f.outputs = {};
  ASSERT_TRUE(f.run());
  ASSERT_EQ(steps(f.operations), Strings{"Repeat"});
  const auto& body = std::get<zur_codegen::mid::MidRepeat>(f.operations[0].kind.value).body.operations;
  EXPECT_EQ(steps(body), (Strings{"AddLayerNormMoments [0, 1] -> [7, 2]", "Copy [2] -> [3]",
                                  "LayerNormApply { parts: 1 } [2, 5, 6, 7] -> [4]"}));
}

}  // namespace

}  // namespace residual_test
