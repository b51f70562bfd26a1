/*
 * Tests the rewrites that merge neighbouring elementwise kernels: an Add into the Gelu or
 * LayerNorm that reads it, and a Gelu whose result is cast to FP8. Three levels are covered: the
 * compatibility rule for operand types, the passes over a list of operations, and whole programs
 * from the lowering. A pass must prove that the intermediate value has no other use, that moving
 * the work changes no operand, and that the estimate gets strictly cheaper. Region and Fp8 build
 * minimal operation lists that the rejection tests alter in one respect at a time, while
 * SmallGraph lowers a graph with and without fusions to compare the two.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/elementwise.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"
#include "zur-codegen/tests/fusion_test_support.hpp"
#include "zur-common/debug.hpp"

namespace elementwise_fusion_test {

namespace {

using namespace estimate_test;
using fusion_test::captured;
using fusion_test::steps;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::op::TileKernelSpec;
namespace elementwise = zur_codegen::mid::elementwise;
namespace prim = zur_codegen::mid::primitive;
namespace op = zur_codegen::mid::op;
using Strings = std::vector<std::string>;

// The log target whose messages the tests capture, so it has to match the name that the pass logs
// under.
constexpr const char* kTarget = "zur_codegen::mid::elementwise";

TileKernelSpec kernel_of(auto k) { return TileKernelSpec{k}; }
const TileKernelSpec kAdd = kernel_of(TileKernelSpec::Add{});
const TileKernelSpec kGelu = kernel_of(TileKernelSpec::Gelu{});
const TileKernelSpec kNorm = kernel_of(TileKernelSpec::LayerNorm{});
const TileKernelSpec kBiasGelu = kernel_of(TileKernelSpec::BiasGelu{});
const TileKernelSpec kAddNorm = kernel_of(TileKernelSpec::AddLayerNorm{});

// first and second are the operands of the fused kernel, in that order. The rule is not symmetric:
// for BiasGelu the second one is the bias.
struct CompatibleCase {
  const char* name;
  TileKernelSpec kernel;
  TensorType first, second, output;
  bool expected;
};

// BiasGelu wants a second operand of the same precision and width whose leading dimensions are 1,
// but lets it be laid out differently. AddLayerNorm wants both summands to equal the output type,
// which must be F16 and not block-major.
TEST(CompatibleFusion, Table) {
  const TensorType x = tensor({64, 64}, f16(), rows_over(4));
  const TensorType bias = tensor({1, 64}, f16(), single_tile());
  const CompatibleCase cases[] = {
      {"bias row", kBiasGelu, x, bias, x, true},
      {"bias over leading ones", kBiasGelu, tensor({2, 64, 64}, f16(), rows_over(2)),
       tensor({1, 1, 64}, f16(), single_tile()), tensor({2, 64, 64}, f16(), rows_over(2)), true},
      {"bias with two rows", kBiasGelu, x, tensor({2, 64}, f16(), single_tile()), x, false},
      {"bias of another width", kBiasGelu, x, tensor({1, 32}, f16(), single_tile()), x, false},
      {"F32 bias", kBiasGelu, x, tensor({1, 64}, f32(), single_tile()), x, false},
      {"summand of the output type", kAddNorm, x, x, x, true},
      {"summand elsewhere", kAddNorm, x, tensor({64, 64}, f16(), rows_over(2)), x, false},
      {"first differs from output", kAddNorm, tensor({64, 64}, f16(), rows_over(2)), x, x, false},
      {"F32 output", kAddNorm, tensor({64, 64}, f32(), rows_over(4)), tensor({64, 64}, f32(), rows_over(4)),
       tensor({64, 64}, f32(), rows_over(4)), false},
      {"block-major output", kAddNorm, tensor({64, 64}, f16(), rows_over(4, block_matrix(16, 16))),
       tensor({64, 64}, f16(), rows_over(4, block_matrix(16, 16))),
       tensor({64, 64}, f16(), rows_over(4, block_matrix(16, 16))), false},
      {"other kernel", kGelu, x, x, x, false},
  };
  for (const CompatibleCase& c : cases) {
    EXPECT_EQ(elementwise::compatible_fusion(c.kernel, c.first, c.second, c.output), c.expected) << c.name;
  }
}

// u + s = x read only by one Gelu or LayerNorm writing r.
struct Region {
  ProgramBuilder b{64};
  // Value ids follow creation order: u, s, x, r are 0 to 3, and scale and bias are 4 and 5. The
  // expected step strings depend on this. bias belongs to the LayerNorm; the bias row of the Gelu
  // region is s.
  MidValueId u, s, x, r, scale, bias;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> outputs;

  // A bias row into a Gelu: [64, 64] F16 rows over 4 tiles, narrow enough for BiasGelu to pay.
  static Region bias_gelu() {
    Region f;
    const TensorType type = tensor({64, 64}, f16(), rows_over(4));
    f.u = f.b.value(type);
    // No axis is cut and there are four replicas on four tiles, so each tile holds the full bias
    // row next to its own rows of u.
    f.s = f.b.value(tensor({1, 64}, f16(), make_layout(row_major_order(), 4, {}, 4)));
    f.x = f.b.value(type);
    f.r = f.b.value(type);
    f.operations = {compute(kAdd, {f.u, f.s}, f.x), compute(kGelu, {f.x}, f.r)};
    f.outputs = {f.r};
    return f;
  }

  // Two summands into a LayerNorm: [8, 128] rows over 4 tiles (two rows per tile).
  static Region add_norm() {
    Region f;
    const TensorType type = tensor({8, 128}, f16(), rows_over(4));
    f.u = f.b.value(type);
    f.s = f.b.value(type);
    f.x = f.b.value(type);
    f.r = f.b.value(type);
    f.scale = f.b.value(tensor({128}, f16(), single_tile()));
    f.bias = f.b.value(tensor({128}, f16(), single_tile()));
    f.operations = {compute(kAdd, {f.u, f.s}, f.x), compute(kNorm, {f.x, f.scale, f.bias}, f.r)};
    f.outputs = {f.r};
    return f;
  }

  // Rewrites operations in place. outputs is passed so that a value the region hands out is not
  // fused away.
  bool run() { return elementwise::fuse_region(operations, b.program.values, outputs); }
  // Throws if operation i is not a compute step, so the tests use it after a successful fusion.
  const prim::Primitive::Compute& step(std::size_t i) const {
    return std::get<prim::Primitive::Compute>(std::get<prim::Primitive>(operations[i].kind.value).value);
  }
};

TEST(RegionFusion, BiasAddFoldsIntoGelu) {
  Region f = Region::bias_gelu();
  ASSERT_TRUE(f.run());
  // Value 2, the sum, is gone: the fused kernel reads both summands and writes the Gelu's result.
  EXPECT_EQ(steps(f.operations), Strings{"BiasGelu [0, 1] -> [3]"});
  // r has storage of its own here, so no operand is overwritten.
  EXPECT_TRUE(f.step(0).output_aliases.empty());
  EXPECT_EQ(f.step(0).operands.size(), 2u);

  // A result in the first summand's storage writes over it.
  Region in_place = Region::bias_gelu();
  // Placing r in the storage group of u makes the Gelu's result land on the first summand.
  in_place.b.program.values[in_place.r.index].storage_group = in_place.u;
  ASSERT_TRUE(in_place.run());
  // The single pair links the one output with operand 0, which tells later stages that the kernel
  // runs in place.
  EXPECT_EQ(in_place.step(0).output_aliases, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
}

TEST(RegionFusion, AddFoldsIntoLayerNormThroughCopies) {
  Region f = Region::add_norm();
  ASSERT_TRUE(f.run());
  // The summands come first, then the scale and bias that the LayerNorm had.
  EXPECT_EQ(steps(f.operations), Strings{"AddLayerNorm [0, 1, 4, 5] -> [3]"});

  // A copy, or a conversion keeping the precision, may stand in between.
  Region copied = Region::add_norm();
  const MidValueId other = copied.b.value(copied.b.program.values[copied.u.index].tensor_type);
  const MidValueId converted = copied.b.value(copied.b.program.values[copied.u.index].tensor_type);
  // The same format on both sides, so the conversion keeps the precision.
  const op::OperandRequirement keep{.format = copied.b.program.values[copied.u.index].tensor_type.format};
  // Both insertions go between the Add and the LayerNorm. They read scale and write fresh values,
  // so they change nothing the fused kernel needs.
  copied.operations.insert(copied.operations.begin() + 1, copy_of(copied.scale, other));
  copied.operations.insert(
      copied.operations.begin() + 2,
      operation({op::ConversionPlan{keep, keep, op::ConversionStrategy::DirectRetile}}, {copied.scale}, {converted}));
  ASSERT_TRUE(copied.run());
  // The fused step stands where the LayerNorm stood, after the copies, which is why those must not
  // touch the summands.
  EXPECT_EQ(steps(copied.operations),
            (Strings{"Copy [4] -> [6]", "Convert(DirectRetile) [4] -> [7]", "AddLayerNorm [0, 1, 4, 5] -> [3]"}));
}

struct RegionRejection {
  const char* name;
  std::function<Region()> make;
};

TEST(RegionFusion, CandidatesThatDoNotQualifyOrPayStay) {
  // Changes the four connected values together. Altering one alone would already break the rule
  // that summands and output share a type, and the intended reason would go untested.
  const auto retyped = [](Region f, const TensorType& type) {
    for (const MidValueId id : {f.u, f.s, f.x, f.r}) f.b.program.values[id.index].tensor_type = type;
    return f;
  };
  const RegionRejection cases[] = {
      {"sum read elsewhere",
       [] {
         // A second reader still needs the sum, which the fused kernel never writes out.
         Region f = Region::add_norm();
         const MidValueId y = f.b.value(f.b.program.values[f.x.index].tensor_type);
         f.operations.push_back(copy_of(f.x, y));
         return f;
       }},
      {"sum is an output",
       [] {
         Region f = Region::add_norm();
         // An output has to exist after the region ends, even when no operation reads it again.
         f.outputs.push_back(f.x);
         return f;
       }},
      {"bias with leading dimension 2",
       [] {
         Region f = Region::bias_gelu();
         f.b.program.values[f.s.index].tensor_type = tensor({2, 64}, f16(), make_layout(row_major_order(), 4, {}, 4));
         return f;
       }},
      {"F32 output",
       [&] {
         return retyped(Region::add_norm(), tensor({8, 128}, f32(), rows_over(4)));
       }},
      {"block-major output",
       [&] {
         return retyped(Region::add_norm(), tensor({8, 128}, f16(), rows_over(4, block_matrix(16, 16))));
       }},
      {"AMP output",
       [&] {
         return retyped(Region::add_norm(), tensor({8, 128}, f16(), rows_over(4, amp(AmpOrder::Left))));
       }},
      {"summands on other tiles",
       [] {
         Region f = Region::add_norm();
         // The type is unchanged and just the tiles move: s sits on tiles 4 to 7 and u on 0 to 3,
         // so no tile holds both summands.
         f.b.program.values[f.s.index].tile_offset = 4;
         return f;
       }},
      {"compute in between",
       [] {
         Region f = Region::add_norm();
         const MidValueId y = f.b.value(f.b.program.values[f.u.index].tensor_type);
         // This Gelu reads and writes nothing the region uses, yet it blocks the fusion: copies
         // and precision-keeping conversions may be crossed, other compute steps may not.
         f.operations.insert(f.operations.begin() + 1, compute(kGelu, {f.scale}, y));
         return f;
       }},
      {"copy in between writing into a summand",
       [] {
         Region f = Region::add_norm();
         const MidValueId y = f.b.value(f.b.program.values[f.u.index].tensor_type);
         // y shares storage with s, so the copy overwrites the summand. A fused kernel at the
         // LayerNorm's place would read the new bytes, while the Add had read the old ones.
         f.b.program.values[y.index].storage_group = f.s;
         f.operations.insert(f.operations.begin() + 1, copy_of(f.scale, y));
         return f;
       }},
      {"precision-changing conversion in between",
       [] {
         Region f = Region::add_norm();
         const MidValueId y = f.b.value(tensor({128}, f32(), single_tile()));
         const op::OperandRequirement from{.format = f.b.program.values[f.scale.index].tensor_type.format};
         const op::OperandRequirement to{.format = f.b.program.values[y.index].tensor_type.format};
         f.operations.insert(
             f.operations.begin() + 1,
             operation({op::ConversionPlan{from, to, op::ConversionStrategy::LocalKernel}}, {f.scale}, {y}));
         return f;
       }},
      {"wide rows do not pay",
       [&] {
         // Sixteen rows of 1,024 per tile. The end-to-end test of the same summand shape is
         // rewritten into moments and apply steps instead of this single kernel.
         return retyped(Region::add_norm(), tensor({64, 1024}, f16(), rows_over(4)));
       }},
      {"equal estimates",
       [&] {
         // Four rows of 104 on one tile price the same either way.
         Region f = retyped(Region::add_norm(), tensor({4, 104}, f16(), single_tile()));
         // The scale and bias must follow the new row width of 104. With equal prices the pass has
         // to decline, because a tie is no gain.
         f.b.program.values[f.scale.index].tensor_type = tensor({104}, f16(), single_tile());
         f.b.program.values[f.bias.index].tensor_type = tensor({104}, f16(), single_tile());
         return f;
       }},
  };
  for (const RegionRejection& c : cases) {
    Region f = c.make();
    // The printed operations are compared, so a declined candidate may not leave a partial edit
    // behind.
    const std::string before = zur_common::debug_string(f.operations);
    EXPECT_FALSE(f.run()) << c.name;
    EXPECT_EQ(zur_common::debug_string(f.operations), before) << c.name;
  }
}

// Gelu(a) = v, cast to the FP8 value y: one row of 7,680 per tile, wide
// enough for the FP8 kernel to beat the F16 one plus the cast.
struct Fp8 {
  // As in Region, ids follow creation order: a is 0, v is 1 and y is 2, and values made by
  // copied() start at 3.
  ProgramBuilder b{64};
  MidValueId a, v, y;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> outputs;

  explicit Fp8(Layout layout = rows_over(4)) {
    a = b.value(tensor({4, 7680}, f16(), layout));
    v = b.value(tensor({4, 7680}, f16(), layout));
    y = b.value(tensor({4, 7680}, f8(-2), layout));
    operations = {compute(kGelu, {a}, v), cast(v, y)};
    outputs = {y};
  }
  static MidOperation cast(MidValueId from, MidValueId to) {
    // The target precision has to equal that of y, which is also f8(-2).
    return compute(kernel_of(TileKernelSpec::Cast{f16(), f8(-2)}), {from}, to);
  }
  // A copy of `from` into a new value of its type on tiles from `tile_offset`.
  MidValueId copied(MidValueId from, std::uint16_t tile_offset, std::size_t at) {
    const MidValueId to = b.value(b.program.values[from.index].tensor_type, tile_offset);
    // Inserting shifts the later operations: with at = 1 the cast moves from index 1 to 2. The
    // caller must then replace it with one that reads the new copy.
    operations.insert(operations.begin() + static_cast<std::ptrdiff_t>(at), copy_of(from, to));
    return to;
  }
  bool run() { return elementwise::fuse_fp8_outputs(operations, b.program.values, outputs); }
};

TEST(Fp8OutputFusion, GeluWritesTheFp8ValueAtTheCast) {
  Fp8 f;
  // Starts as false so that the ASSERT also fails if captured never ran the callback.
  bool changed = false;
  const std::string log = captured(kTarget, [&] { changed = f.run(); });
  ASSERT_TRUE(changed);
  // The F16 value 1 disappears and the Gelu writes the FP8 value at the place of the cast.
  EXPECT_EQ(steps(f.operations), Strings{"Gelu [0] -> [2]"});
  const std::string layout = zur_common::debug_string(rows_over(4));
  EXPECT_TRUE(
      log.ends_with(" DEBUG zur_codegen::mid::elementwise: considering direct FP8 output producer=None "
                    "consumer=None kernel=Gelu input_layout=" +
                    layout + " output_layout=" + layout + "\n"))
      << log;

  // A conversion on the tile folds the same way.
  Fp8 converted;
  const op::OperandRequirement from{.format = converted.b.program.values[converted.v.index].tensor_type.format};
  const op::OperandRequirement to{.format = converted.b.program.values[converted.y.index].tensor_type.format};
  converted.operations[1] =
      operation({op::ConversionPlan{from, to, op::ConversionStrategy::LocalKernel}}, {converted.v}, {converted.y});
  ASSERT_TRUE(converted.run());
  EXPECT_EQ(steps(converted.operations), Strings{"Gelu [0] -> [2]"});
}

TEST(Fp8OutputFusion, StorageKeepingCopiesCollapse) {
  Fp8 f;
  const MidValueId w1 = f.copied(f.v, 0, 1);
  const MidValueId w2 = f.copied(w1, 0, 2);
  // Two copies were inserted before the cast, so it is now operation 3. The chain runs v, w1, w2,
  // y on the same tiles and in one layout, so the copies move nothing and can go.
  f.operations[3] = Fp8::cast(w2, f.y);
  ASSERT_TRUE(f.run());
  EXPECT_EQ(steps(f.operations), Strings{"Gelu [0] -> [2]"});
}

TEST(Fp8OutputFusion, RedistributingCopyMovesTheInputInstead) {
  Fp8 f;
  // The copy moves the Gelu's result to tiles 4..7, where the FP8 value lives.
  const MidValueId w = f.copied(f.v, 4, 1);
  // y must sit on the tiles of the copy, since the cast works on each tile's own data.
  f.b.program.values[f.y.index].tile_offset = 4;
  f.operations[2] = Fp8::cast(w, f.y);
  ASSERT_TRUE(f.run());
  // The copy's target, value 3, now holds the Gelu's input instead of its result. That works
  // because a and v have the same type, and the Gelu then runs on tiles 4 to 7, where y lives.
  EXPECT_EQ(steps(f.operations), (Strings{"Copy [0] -> [3]", "Gelu [3] -> [2]"}));
}

TEST(Fp8OutputFusion, LayerNormBehindRedistributingCopyIsPricedWithRetiledScaleAndBias) {
  // The F8 layer norm kernel costs more per row than the F16 one and a cast
  // together, so the candidate reaches pricing and stays.
  Fp8 f;
  const MidValueId scale = f.b.value(tensor({7680}, f16(), single_tile()));
  const MidValueId bias = f.b.value(tensor({7680}, f16(), single_tile()));
  f.operations[0] = compute(kNorm, {f.a, scale, bias}, f.v);
  const MidValueId w = f.copied(f.v, 4, 1);
  f.b.program.values[f.y.index].tile_offset = 4;
  f.operations[2] = Fp8::cast(w, f.y);
  const std::string before = zur_common::debug_string(f.operations);
  // Pricing the moved LayerNorm involves its scale and bias on other tiles. The value count is
  // recorded to show that a rejected candidate leaves no extra values in the program.
  const std::size_t values = f.b.program.values.size();
  bool changed = true;
  const std::string log = captured(kTarget, [&] { changed = f.run(); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(zur_common::debug_string(f.operations), before);
  EXPECT_EQ(f.b.program.values.size(), values);
  // The message proves that the candidate got as far as being considered; otherwise an earlier
  // refusal would pass the checks above as well.
  EXPECT_NE(log.find("considering direct FP8 output producer=None consumer=None kernel=LayerNorm"), std::string::npos);
}

struct Fp8Rejection {
  const char* name;
  std::function<void(Fp8&)> spoil;
};

// Each case starts from a fresh Fp8 that would fuse and spoils one condition, so a fusion here
// points straight at the rule that was lost.
TEST(Fp8OutputFusion, CastsThatCannotFoldStay) {
  const Fp8Rejection cases[] = {
      {"F16 result also read elsewhere",
       [](Fp8& f) { f.operations.push_back(copy_of(f.v, f.b.value(f.b.program.values[f.v.index].tensor_type))); }},
      {"F16 result is an output", [](Fp8& f) { f.outputs.push_back(f.v); }},
      {"producer is no Gelu or LayerNorm",
       [](Fp8& f) {
         f.operations[0] = compute(kAdd, {f.a, f.a}, f.v);
       }},
      {"FP8 value on other tiles", [](Fp8& f) { f.b.program.values[f.y.index].tile_offset = 4; }},
      {"FP8 value in another AMP layout",
       [](Fp8& f) { f.b.program.values[f.y.index].tensor_type.format.layout.order = amp(AmpOrder::TransposedRight); }},
      {"row shard not a multiple of 4",
       [](Fp8& f) {
         // Each tile has one row, so the shard has 7,682 elements, and 7,682 = 4 x 1,920 + 2.
         for (const MidValueId id : {f.a, f.v, f.y})
           f.b.program.values[id.index].tensor_type.shape = TensorShape{4, 7682};
       }},
      {"repeat in between", [](Fp8& f) { f.operations.insert(f.operations.begin() + 1, repeat(1, {})); }},
      {"producer input overwritten in between",
       [](Fp8& f) {
         const MidValueId z = f.b.value(f.b.program.values[f.a.index].tensor_type);
         // z lies in the storage of a, so the copy overwrites the Gelu's input. The fused Gelu
         // would run at the cast, after that write, and read other data than before.
         f.b.program.values[z.index].storage_group = f.a;
         f.operations.insert(f.operations.begin() + 1, copy_of(f.y, z));
       }},
      {"narrow rows do not pay",
       [](Fp8& f) {
         // Rows of 64 meet the structural conditions, but the FP8 kernel no longer beats the F16
         // one plus a cast.
         for (const MidValueId id : {f.a, f.v, f.y})
           f.b.program.values[id.index].tensor_type.shape = TensorShape{4, 64};
       }},
  };
  for (const Fp8Rejection& c : cases) {
    Fp8 f;
    c.spoil(f);
    const std::string before = zur_common::debug_string(f.operations);
    EXPECT_FALSE(f.run()) << c.name;
    EXPECT_EQ(zur_common::debug_string(f.operations), before) << c.name;
  }
}

// A Region keeps its values in the builder but its operations and outputs beside it; joining them
// gives a program that can be analyzed. The Region is taken by value so its parts can be moved.
MidProgram program_of(Region f) {
  MidProgram program = std::move(f.b.program);
  program.operations = std::move(f.operations);
  program.outputs = std::move(f.outputs);
  return program;
}

TEST(ElementwiseFusions, KeptOnlyWhenTheWholeProgramGetsCheaper) {
  const MidProgram program = program_of(Region::bias_gelu());
  const auto fused = elementwise::with_elementwise_fusions(program);
  ASSERT_TRUE(fused.has_value());
  EXPECT_EQ(steps(fused->operations), Strings{"BiasGelu [0, 1] -> [3]"});
  const auto estimate = zur_codegen::estimate::mid::analyze(*fused, {});
  ASSERT_TRUE(estimate.has_value());
  // The returned program must carry estimates of its own; figures left over from the input would
  // be too high in cycles.
  EXPECT_EQ(fused->estimated_cycles, estimate->estimated_cycles);
  EXPECT_LT(fused->estimated_cycles, zur_codegen::estimate::mid::analyze(program, {})->estimated_cycles);
  EXPECT_EQ(fused->peak_memory, estimate->peak_memory);

  // Nothing to fuse: nothing returned.
  MidProgram plain = program;
  // Removing the Gelu leaves a lone Add with no consumer to merge into.
  plain.operations.pop_back();
  EXPECT_FALSE(elementwise::with_elementwise_fusions(plain).has_value());
}

TEST(ElementwiseFusions, EqualProgramEstimatesDiscardTheRewrite) {
  // The fusion pays inside a body that never runs: the program's estimate
  // stays the same, so the rewrite is dropped whole.
  Region f = Region::bias_gelu();
  // Zero iterations, so the cycles saved in the body are multiplied by zero.
  MidOperation loop = repeat(0, f.operations);
  // The body yields r, so its last value counts as used, like the outputs of a program.
  std::get<zur_codegen::mid::MidRepeat>(loop.kind.value).body.yields = {f.r};
  f.operations = {loop};
  MidProgram program = program_of(f);
  std::vector<MidOperation> body =
      std::get<zur_codegen::mid::MidRepeat>(program.operations[0].kind.value).body.operations;
  // Shows on a copy of the body that the fusion itself is possible and pays locally. Without this
  // check the next one could pass simply because nothing qualified.
  ASSERT_TRUE(elementwise::fuse_region(body, program.values, std::vector<MidValueId>{f.r}));
  EXPECT_FALSE(elementwise::with_elementwise_fusions(program).has_value());
}

TEST(ElementwiseFusionsEndToEnd, MlpSmokeIsLeftUnchanged) {
  // The planned GEMM and GELU stack offers nothing to fuse: lowering with the
  // fusions gives the program lowering without them gives.
  for (const std::uint16_t tiles : {64, 1472}) {
    auto workload = baseline_smoke::mlp_smoke(tiles);
    const zur_codegen::estimate::cycles::Zur21CostModel model;
    const auto fused = zur_codegen::mid::baseline::lower(workload.graph, workload.config, model, {});
    // This flag switches the fusions off, which makes the second lowering the reference for the
    // first.
    workload.config.diagnostic_checkpoints = true;
    const auto plain = zur_codegen::mid::baseline::lower(workload.graph, workload.config, model, {});
    ASSERT_TRUE(fused.has_value() && plain.has_value());
    EXPECT_EQ(zur_common::debug_string(fused->program), zur_common::debug_string(plain->program)) << tiles;
  }
}

// Kernels a lowered program runs, in order.
Strings kernels(const MidProgram& program) {
  Strings names;
  // Looks at top-level operations alone: kernels inside a repeat are not listed, and copies and
  // conversions are passed over.
  for (const MidOperation& operation : program.operations) {
    const auto* step = std::get_if<prim::Primitive>(&operation.kind.value);
    if (step == nullptr) continue;
    if (const auto* compute = std::get_if<prim::Primitive::Compute>(&step->value)) {
      names.push_back(zur_common::debug_string(compute->kernel));
    }
  }
  return names;
}

namespace graph = zur_codegen::graph;
namespace catalogue = zur_codegen::mid::catalogue;
using zur_codegen::mid::PipelineConfig;
using zur_codegen::mid::baseline::Recipe;
using zur_codegen::mid::op::MidOperator;

// A small graph on a 64-tile program whose pointwise operations are offered
// plans that write fresh results in one given row layout.
struct SmallGraph {
  graph::ComputeGraph graph;
  PipelineConfig config{64};
  // rows cuts the rows over the given tiles, while replicated puts a full copy on each of them.
  // The program has 64 tiles in either case, even when the formats use 4.
  TensorFormat rows;
  TensorFormat replicated;

  explicit SmallGraph(std::uint16_t tiles)
      : rows{f16(), rows_over(tiles)}, replicated{f16(), make_layout(row_major_order(), tiles, {}, tiles)} {
    // Keeps tile counts derived from the shapes out of the choice, so the offered plans decide the
    // result.
    config.shape_aware_active_tile_counts = false;
  }

  graph::ValueId input(const char* name, TensorShape shape, const TensorFormat& format, bool parameter = false) {
    // The result is dereferenced unchecked, so names and shapes have to be ones the graph accepts.
    const auto value = parameter ? *graph.parameter(name, std::move(shape)) : *graph.host_input(name, std::move(shape));
    config = std::move(config).with_input(value, format);
    return value;
  }
  // Replaces the catalogue's plans for `op` by one fresh pointwise plan.
  void offer(const MidOperator& op, std::vector<TensorFormat> inputs) {
    std::erase_if(config.operator_candidates, [&](const catalogue::OperatorCandidate& candidate) {
      const auto* concrete = std::get_if<catalogue::ConcreteOperatorCandidate>(&candidate.value);
      // Compares the kind of operator and not its options, so each concrete candidate of that kind
      // is dropped. ParallelGemm placeholders are not concrete and stay.
      return concrete != nullptr && concrete->plan.op.value.index() == op.value.index();
    });
    config.operator_candidates.insert(
        config.operator_candidates.begin(),
        catalogue::OperatorCandidate{catalogue::pointwise_operator_candidate(op, inputs, rows)});
  }
  // The lowered program with the fusions and, second, without them.
  std::pair<MidProgram, MidProgram> lower(const Recipe& recipe = {}) {
    const zur_codegen::estimate::cycles::Zur21CostModel model;
    auto fused = zur_codegen::mid::baseline::lower(graph, config, model, recipe);
    // The flag is raised for the second lowering and reset afterwards, so a later call to lower
    // starts from the same configuration.
    config.diagnostic_checkpoints = true;
    auto plain = zur_codegen::mid::baseline::lower(graph, config, model, recipe);
    config.diagnostic_checkpoints = false;
    EXPECT_TRUE(fused.has_value() && plain.has_value());
    // EXPECT does not stop the function, so a failed lowering returns two empty programs instead
    // of dereferencing an error.
    if (!fused || !plain) return {};
    return {std::move(fused->program), std::move(plain->program)};
  }
};

// The Add's result stays in the layout the Add writes it in, so its
// consumer reads it without a copy.
Recipe open_add() {
  Recipe recipe;
  // Operations are numbered in the order they are added, so the Add has to be the first operation
  // of the graph that uses this recipe.
  recipe.open_boundaries = {graph::OperationId{0}};
  return recipe;
}

TEST(ElementwiseFusionsEndToEnd, BiasAddIntoGelu) {
  // One row of 64 per tile; the sum is left in the Add's own layout.
  SmallGraph g(64);
  const auto x = g.input("x", {64, 64}, g.rows);
  const auto bias = g.input("bias", {1, 64}, g.replicated, true);
  const auto sum = *g.graph.add(x, bias);
  (void)g.graph.set_outputs({*g.graph.gelu(sum)});
  // The offered input formats equal those of x and bias, so neither needs a copy first. A copy of
  // the sum between Add and Gelu is avoided by open_add.
  g.offer(MidOperator{MidOperator::Add{}}, {g.rows, g.replicated});
  g.offer(MidOperator{MidOperator::Gelu{}}, {g.rows});
  const auto [fused, plain] = g.lower(open_add());
  EXPECT_EQ(kernels(plain), (Strings{"Add", "Gelu"}));
  EXPECT_EQ(kernels(fused), Strings{"BiasGelu"});
  EXPECT_LT(fused.estimated_cycles, plain.estimated_cycles);
}

TEST(ElementwiseFusionsEndToEnd, AddIntoLayerNorm) {
  // Rows of 1,024, sixteen per tile: the residual fusion pays.
  SmallGraph g(4);
  const auto x = g.input("x", {64, 1024}, g.rows);
  const auto y = g.input("y", {64, 1024}, g.rows);
  const auto scale = g.input("scale", {1024}, g.replicated, true);
  const auto bias = g.input("bias", {1024}, g.replicated, true);
  (void)g.graph.set_outputs({*g.graph.layer_norm(*g.graph.add(x, y), scale, bias)});
  g.offer(MidOperator{MidOperator::Add{}}, {g.rows, g.rows});
  g.offer(MidOperator{MidOperator::LayerNorm{}}, {g.rows, g.replicated, g.replicated});
  const auto [fused, plain] = g.lower();
  EXPECT_EQ(kernels(plain), (Strings{"Add", "LayerNorm"}));
  // At this width the Add goes into a step that computes the moments, followed by a separate apply
  // step. The single AddLayerNorm kernel does not pay here.
  EXPECT_EQ(kernels(fused), (Strings{"AddLayerNormMoments", "LayerNormApply { parts: 1 }"}));
  EXPECT_LT(fused.estimated_cycles, plain.estimated_cycles);

  // One row of 64 per tile: the moments do not pay, the fused norm does.
  SmallGraph narrow(64);
  const auto a = narrow.input("a", {64, 64}, narrow.rows);
  const auto b = narrow.input("b", {64, 64}, narrow.rows);
  const auto s = narrow.input("scale", {64}, narrow.replicated, true);
  const auto t = narrow.input("bias", {64}, narrow.replicated, true);
  (void)narrow.graph.set_outputs({*narrow.graph.layer_norm(*narrow.graph.add(a, b), s, t)});
  narrow.offer(MidOperator{MidOperator::Add{}}, {narrow.rows, narrow.rows});
  narrow.offer(MidOperator{MidOperator::LayerNorm{}}, {narrow.rows, narrow.replicated, narrow.replicated});
  // The narrow graph also leaves the Add's boundary open, so the LayerNorm reads the sum where it
  // was written and the pair can become one kernel.
  const auto [narrow_fused, narrow_plain] = narrow.lower(open_add());
  EXPECT_EQ(kernels(narrow_plain), (Strings{"Add", "LayerNorm"}));
  EXPECT_EQ(kernels(narrow_fused), Strings{"AddLayerNorm"});
}

TEST(ElementwiseFusionsEndToEnd, GeluIntoFp8Gemm) {
  // Rows of 7,680 whose FP8 copy the GEMM reads spread over all tiles.
  SmallGraph g(4);
  const auto x = g.input("x", {4, 7680}, g.rows);
  const auto w = *g.graph.parameter("w", {7680, 64});
  // The weight gets a precision but no fixed layout, so the planner may place it to suit the GEMM.
  g.config = std::move(g.config).with_automatic_input(w, f16());
  (void)g.graph.set_outputs({*g.graph.gemm(*g.graph.gelu(x), w)});
  // Operation 1 is the GEMM, since the Gelu was added first. Asking it for FP8 is what creates the
  // conversion that the Gelu can absorb.
  g.config.gemm_precisions.insert({graph::OperationId{1}, f8()});
  g.offer(MidOperator{MidOperator::Gelu{}}, {g.rows});
  const auto [fused, plain] = g.lower();
  const Strings before = steps(plain.operations);
  // The size must be known before three entries are read by index.
  ASSERT_GE(before.size(), 3u);
  EXPECT_EQ((Strings{before[0], before[1], before[2]}),
            (Strings{"Gelu [0] -> [2]", "Copy [2] -> [4]", "Convert(LocalKernel) [4] -> [5]"}));
  // The copy now moves the Gelu's input; the Gelu writes the FP8 operand.
  const Strings after = steps(fused.operations);
  ASSERT_GE(after.size(), 2u);
  // Value 4 held the moved Gelu result and now holds the moved input, as in the redistributing
  // copy test. Value 5 is written directly by the Gelu.
  EXPECT_EQ((Strings{after[0], after[1]}), (Strings{"Copy [0] -> [4]", "Gelu [4] -> [5]"}));
  // The copy remains, and just the conversion is saved.
  EXPECT_EQ(after.size(), before.size() - 1);
  EXPECT_EQ(fused.values[5].tensor_type.format.precision, f8());
  EXPECT_LT(fused.estimated_cycles, plain.estimated_cycles);
}

}  // namespace

}  // namespace elementwise_fusion_test
