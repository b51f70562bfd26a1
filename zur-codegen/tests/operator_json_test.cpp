/*
 * Pins down the JSON text of operators, dispatches, tile kernels and reduction staging in both
 * directions. Written text is compared with exact strings, and read text with equal values or with
 * complete error messages, including line and column. Plain round trips cover the ends of the
 * integer ranges, while separate tables cover looser input forms and refused ones. A change to a
 * JSON member name, to the member order or to the wording of a message therefore shows up here as
 * a failure. The tests share constants and small builders but no mutable state, so they can run in
 * any order.
 */
#include "zur-codegen/mid/operator/operator_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-common/debug.hpp"

namespace operator_json_test {

namespace {

namespace json = zur_common::json;
using namespace zur_codegen::mid::op;
using zur_codegen::graph::AttentionOptions;
using zur_codegen::graph::AttentionScale;
using zur_codegen::graph::AxisSlice;
using zur_codegen::graph::GemmOptions;
using zur_codegen::graph::view::AxisFactorView;
using zur_codegen::mid::layout::Precision;

// Reduces a read to one comparable string: the error message on failure, the word ok on success. A
// text that is accepted by mistake then shows up as a mismatch between ok and the expected
// message, with no separate success check.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::read_document<T>(text);
  return v ? std::string("ok") : v.error().message();
}

const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

// The result of `create` is dereferenced unchecked, so `count` has to be a value that `create`
// accepts. The callers here pass 1, 4 and 65535; the reader tests below treat 0 as invalid for
// this variant.
ReductionStaging batched(std::uint16_t count) { return {*ReductionStaging::Batched::create(count)}; }

// Puts one empty and one negative scale in the pair so that both forms appear in the text.
// `probability_value` is left at its default, which the writer shows as null, while `query_key` is
// chosen by the caller to cover both the null and the grid form.
OperatorDispatch::Attention attention(std::optional<ProductGrid> query_key) {
  OperatorDispatch::Attention a;
  a.fp8_scales = {std::nullopt, std::int8_t{-3}};
  a.query_key = query_key;
  a.materialized = true;
  a.key_block_rows = 128;
  a.padded_query_dimension = 64;
  a.padded_value_dimension = 64;
  return a;
}

// Compares whole strings, so member order and the absence of spaces count as much as the values. A
// variant without data is written as a bare string, and one with data as an object whose single
// key is the variant name.
TEST(OperatorJson, WritesTheWorkedExamples) {
  using json::write_document;
  EXPECT_EQ(write_document(MidOperator{MidOperator::Gemm{GemmOptions{false, true}, kF16, AccumulationPrecision::F32}}),
            R"({"Gemm":{"options":{"transpose_left":false,"transpose_right":true},"multiply":"F16",)"
            R"("accumulate":"F32"}})");
  EXPECT_EQ(write_document(MidOperator{MidOperator::LayerNorm{}}), R"("LayerNorm")");
  // The initializer is positional: 2, 0, 64 come out as axis, start and length. The slice's
  // members sit directly under the `Slice` tag, with no extra level for the wrapped `AxisSlice`.
  EXPECT_EQ(write_document(MidOperator{MidOperator::Slice{AxisSlice{2, 0, 64}}}),
            R"({"Slice":{"axis":2,"start":0,"length":64}})");
  // Uses nested variants to show how tags stack up. The five numbers 8, 4, 2, 8, 8 are row,
  // column, inner, result row and result column partitions in that order, and `Batched` carries
  // its count directly as `{"Batched":4}` instead of in a named member.
  EXPECT_EQ(write_document(OperatorDispatch{OperatorDispatch::BlockedGemm{
                64, 16, GemmOrientation::Swapped,
                GemmDistribution{GemmDistribution::ParallelReduction{8, 4, 2, 8, 8, batched(4)}}}}),
            R"({"BlockedGemm":{"inner_block":64,"output_column_block":16,"orientation":"Swapped","distribution":)"
            R"({"ParallelReduction":{"row_partitions":8,"column_partitions":4,"inner_partitions":2,)"
            R"("result_row_partitions":8,"result_column_partitions":8,"reduction_staging":{"Batched":4}}}}})");
  // An empty optional is written as null, not left out: `probability_value` appears although
  // nothing set it. The grid 4, 8, 1 becomes rows, columns and inner.
  EXPECT_EQ(write_document(OperatorDispatch{attention(ProductGrid{4, 8, 1})}),
            R"({"Attention":{"fp8_scales":[null,-3],"query_key":{"rows":4,"columns":8,"inner":1},)"
            R"("probability_value":null,"materialized":true,"key_block_rows":128,"padded_query_dimension":64,)"
            R"("padded_value_dimension":64}})");
  // A struct variant with a single field still keeps the field name, so the kernel sits under
  // `kernel` and not directly under `Pointwise`.
  EXPECT_EQ(write_document(OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::BiasGelu{}}}}),
            R"({"Pointwise":{"kernel":"BiasGelu"}})");
  // `Gemm` is a tag of both `MidOperator` and `TileKernelSpec`, with different members under it.
  // Nothing in the text tells the two apart; the type requested from the reader decides.
  EXPECT_EQ(write_document(TileKernelSpec{TileKernelSpec::Gemm{kF16, AccumulationPrecision::F32,
                                                                GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved,
                                                                64, 16}}),
            R"({"Gemm":{"multiply":"F16","accumulate":"F32","mode":"Accumulate","weights":"Interleaved",)"
            R"("inner_block":64,"output_columns":16}})");
  // The two flags get opposite values, so swapping `initial` and `final_block` in the writer would
  // change the text.
  EXPECT_EQ(write_document(TileKernelSpec{TileKernelSpec::AttentionMerge{64, 64, 128, true, false}}),
            R"({"AttentionMerge":{"value_dimension":64,"padded_value_dimension":64,"key_block_columns":128,)"
            R"("initial":true,"final_block":false}})");
  // `View` has no data as a dispatch but carries an axis factor as an operator, so the same name
  // is a bare string here and an object in the next check.
  EXPECT_EQ(write_document(OperatorDispatch{OperatorDispatch::View{}}), R"("View")");
  EXPECT_EQ(write_document(MidOperator{MidOperator::View{AxisFactorView{2, 0, 16, false}}}),
            R"({"View":{"split_axis":2,"merge_axis":0,"factor":16,"reversed":false}})");
}

// Every variant of every type, written and read back equal, with no whitespace in the text.
TEST(OperatorJson, EveryVariantRoundTrips) {
  using K = TileKernelSpec;
  // Picks the scale variant that carries a number. The variant written as a bare name,
  // `InverseSqrtQueryWidth`, is covered in the test of other accepted forms.
  const AttentionOptions scaled{true, AttentionScale{AttentionScale::ValueBits{1040187392}}};
  // Holds one entry for each of the 16 kernel names that the unknown-variant message further down
  // lists. Fields sit at the ends of their ranges where possible: 0 and 4294967295 for u32, 65535
  // for u16, and -128 and 127 for the i8 scale exponent. A new kernel variant needs its own entry
  // here, as nothing derives this list from the type.
  const std::vector<TileKernelSpec> kernels = {
      {K::FillZero{4294967295u, 0, true}},
      {K::Gemm{Precision{Precision::F8F143{-128}}, AccumulationPrecision::F16, GemmKernelMode::Initialize,
               GemmWeightLoad::Standard, 0, 4294967295u}},
      {K::Gelu{}},
      {K::BiasGelu{}},
      {K::AddLayerNorm{}},
      {K::LayerNorm{}},
      {K::LayerNormMoments{}},
      {K::AddLayerNormMoments{}},
      {K::LayerNormApply{65535}},
      {K::ReductionSum{2}},
      {K::Add{}},
      {K::FlashAttention{scaled, AccumulationPrecision::F16}},
      {K::AttentionSoftmax{64, 100, 128}},
      {K::AttentionMerge{64, 64, 128, false, true}},
      {K::Cast{kF32, Precision{Precision::F8F143{127}}}},
      {K::Rearrange{layout_fixtures::amp_left(64, 4), layout_fixtures::block_major_matrix(32, 4)}},
  };
  // Not const, because the loops below append the staging variants and the pointwise wrappers. The
  // attention entry has no `query_key`, the null counterpart of the grid used in the written
  // examples.
  std::vector<OperatorDispatch> dispatches = {
      {OperatorDispatch::LayerNorm{4}},
      {OperatorDispatch::BlockedGemm{64, 16, GemmOrientation::Normal,
                                     GemmDistribution{GemmDistribution::OutputStationary{}}}},
      {attention(std::nullopt)},
      {OperatorDispatch::View{}},
  };
  // Covers the three staging variants, with `Batched` at both ends of its range, 1 and 65535.
  for (const ReductionStaging& staging :
       {ReductionStaging{ReductionStaging::Complete{}}, ReductionStaging{ReductionStaging::Streamed{}}, batched(1),
        batched(65535)}) {
    // Zero blocks and zero partitions are deliberate: the JSON layer keeps such values as they
    // are. Whether a plan may use them is decided by plan validation, which answers a zero
    // `inner_block` with code 2.
    dispatches.push_back({OperatorDispatch::BlockedGemm{
        0, 4294967295u, GemmOrientation::Swapped,
        GemmDistribution{GemmDistribution::ParallelReduction{65535, 0, 1, 2, 3, staging}}}});
  }
  // Wraps the 16 kernels once more, so each is also read and written as a nested value. With the
  // four fixed entries and the four staging ones this makes 24 dispatches.
  for (const TileKernelSpec& kernel : kernels) dispatches.push_back({OperatorDispatch::Pointwise{kernel}});
  // The split axis of the view is the largest 64-bit unsigned value, 18446744073709551615. A
  // reader that passed integers through a double would lose its low digits, and the comparison
  // would fail.
  const std::vector<MidOperator> operators = {
      {MidOperator::Gemm{GemmOptions{true, false}, Precision{Precision::F8F143{-1}}, AccumulationPrecision::F16}},
      {MidOperator::Gelu{}},
      {MidOperator::LayerNorm{}},
      {MidOperator::Add{}},
      {MidOperator::View{AxisFactorView{18446744073709551615u, 0, 4294967295u, true}}},
      {MidOperator::Slice{AxisSlice{1, 4294967295u, 0}}},
      {MidOperator::FlashAttention{scaled, AccumulationPrecision::F32}},
  };

  // Being generic, the lambda serves all three lists; `remove_cvref_t` strips the const reference
  // so that the reader gets the plain type. `ASSERT_TRUE` needs a function returning void and
  // leaves only this lambda, so one unreadable value does not stop the remaining ones.
  auto round_trip = [](const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    const std::string text = json::write_document(value);
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
    auto back = json::read_document<T>(text);
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a successful read.
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, value) << text;
    // Writing the value again also guards the text itself: a difference that `==` overlooked would
    // still show up here.
    EXPECT_EQ(json::write_document(*back), text);
  };
  for (const auto& kernel : kernels) round_trip(kernel);
  for (const auto& dispatch : dispatches) round_trip(dispatch);
  for (const auto& op : operators) round_trip(op);
}

// Where both texts of a pair are identical, as for `Batched` with 65535, the entry checks that a
// limit value is read and written back unchanged.
TEST(OperatorJson, AcceptsTheOtherForms) {
  // Each pair reads as the same value: the first a form the writer never emits.
  struct Pair {
    std::string other;
    std::string written;
    // Hides the value type behind one signature, so that a single table can mix texts of five
    // different types.
    std::function<bool(std::string_view, std::string_view)> same;
  };
  // The pointer parameter serves only to deduce `T`; the callers pass null and it is not
  // dereferenced. The result is a comparison bound to that type.
  auto same_as = []<class T>(T*) {
    return [](std::string_view a, std::string_view b) {
      auto x = json::read_document<T>(a);
      auto y = json::read_document<T>(b);
      EXPECT_TRUE(x) << x.error().message() << "\n" << a;
      EXPECT_TRUE(y) << y.error().message() << "\n" << b;
      // The order of the tests matters: `x && y` stops the expression before a failed read is
      // dereferenced. Comparing the rewritten text with `b` also proves that the looser form is
      // not remembered, because it comes out in the writer's form.
      return x && y && *x == *y && json::write_document(*x) == b;
    };
  };
  const auto op = same_as(static_cast<MidOperator*>(nullptr));
  const auto dispatch = same_as(static_cast<OperatorDispatch*>(nullptr));
  const auto kernel = same_as(static_cast<TileKernelSpec*>(nullptr));
  const auto distribution = same_as(static_cast<GemmDistribution*>(nullptr));
  const auto staging = same_as(static_cast<ReductionStaging*>(nullptr));
  // Collects the liberties the reader allows. Variants without data may be spelled with a null
  // payload, and structs may be given as arrays in field order: `[8,4,2,8,8,"Streamed"]` fills the
  // five partition counts and then the staging. Members may come in any order, an omitted optional
  // reads as empty, and unknown members such as `note` are skipped, even when nested or repeated.
  // Repeating a known member is an error, as the next test shows.
  const std::vector<Pair> pairs = {
      {R"({"Gelu":null})", R"("Gelu")", op},
      {R"( { "View" : null } )", R"("View")", dispatch},
      {R"({"LayerNorm":[4]})", R"({"LayerNorm":{"parts":4}})", dispatch},
      {R"({"LayerNorm":{"parts":65535}})", R"({"LayerNorm":{"parts":65535}})", dispatch},
      {R"({"ReductionSum":{"note":1,"partials":2}})", R"({"ReductionSum":{"partials":2}})", kernel},
      {R"({"FillZero":{"padding_only":true,"bytes":8,"note":{"a":[1,{}]},"offset":4294967295,"note":[]}})",
       R"({"FillZero":{"offset":4294967295,"bytes":8,"padding_only":true}})", kernel},
      {R"({"Cast":{"from":{"F32":null},"to":{"F8F143":[-3]}}})",
       R"({"Cast":{"from":"F32","to":{"F8F143":{"scale_exponent":-3}}}})", kernel},
      {R"({"Attention":{"fp8_scales":[null,null],"materialized":false,"key_block_rows":64,)"
       R"("padded_query_dimension":64,"padded_value_dimension":64}})",
       R"({"Attention":{"fp8_scales":[null,null],"query_key":null,"probability_value":null,"materialized":false,)"
       R"("key_block_rows":64,"padded_query_dimension":64,"padded_value_dimension":64}})",
       dispatch},
      {R"({"Attention":[[-128,127],null,[1,2,3],true,1,2,3]})",
       R"({"Attention":{"fp8_scales":[-128,127],"query_key":null,"probability_value":{"rows":1,"columns":2,)"
       R"("inner":3},"materialized":true,"key_block_rows":1,"padded_query_dimension":2,"padded_value_dimension":3}})",
       dispatch},
      {R"({"ParallelReduction":[8,4,2,8,8,"Streamed"]})",
       R"({"ParallelReduction":{"row_partitions":8,"column_partitions":4,"inner_partitions":2,)"
       R"("result_row_partitions":8,"result_column_partitions":8,"reduction_staging":"Streamed"}})",
       distribution},
      {R"({"Batched":1})", R"({"Batched":1})", staging},
      {R"({"Batched":65535})", R"({"Batched":65535})", staging},
      {R"({"Complete":null})", R"("Complete")", staging},
      {R"({"FlashAttention":{"accumulate":"F16","options":[false,"InverseSqrtQueryWidth"]}})",
       R"({"FlashAttention":{"options":{"causal":false,"scale":"InverseSqrtQueryWidth"},"accumulate":"F16"}})", op},
  };
  for (const Pair& p : pairs) EXPECT_TRUE(p.same(p.other, p.written)) << p.other;
}

// Compares the complete message, position included. For a bad number or name the column is that of
// its last character: in `{"LayerNorm":{"parts":65536}}` the digits fill columns 23 to 27, so 27
// is reported. A missing field is reported at the closing brace of its object, a repeated one at
// the end of the second key, and an array or object of the wrong kind at its opening bracket.
TEST(OperatorJson, RejectsWithPosition) {
  struct Case {
    std::string text;
    std::function<std::string(std::string_view)> read;
    std::string want;
  };
  const auto op = outcome<MidOperator>;
  const auto dispatch = outcome<OperatorDispatch>;
  const auto kernel = outcome<TileKernelSpec>;
  const auto staging = outcome<ReductionStaging>;
  // Supplies the remaining required members and both closing braces, so that the part placed in
  // front is the one thing wrong with the text. `probability_value` can be left out because it is
  // optional.
  const std::string attention_tail =
      R"("materialized":false,"key_block_rows":64,"padded_query_dimension":64,"padded_value_dimension":64}})";
  const std::vector<Case> cases = {
      // Tags: a bare name of a variant with data, unknown names, unit payloads, one key only.
      {R"("View")", op, "invalid type: unit variant, expected data for variant `View` at line 1 column 6"},
      {R"("Gemm")", op, "invalid type: unit variant, expected data for variant `Gemm` at line 1 column 6"},
      {R"("Gemm")", kernel, "invalid type: unit variant, expected data for variant `Gemm` at line 1 column 6"},
      {R"("Batched")", staging, "invalid type: unit variant, expected data for variant `Batched` at line 1 column 9"},
      {R"("gelu")", op,
       "unknown variant `gelu`, expected one of `Gemm`, `Gelu`, `LayerNorm`, `Add`, `View`, `Slice`, "
       "`FlashAttention` at line 1 column 6"},
      {R"({"Pointwise":{"kernel":"Mul"}})", dispatch,
       "unknown variant `Mul`, expected one of `FillZero`, `Gemm`, `Gelu`, `BiasGelu`, `AddLayerNorm`, `LayerNorm`, "
       "`LayerNormMoments`, `AddLayerNormMoments`, `LayerNormApply`, `ReductionSum`, `Add`, `FlashAttention`, "
       "`AttentionSoftmax`, `AttentionMerge`, `Cast`, `Rearrange` at line 1 column 28"},
      {R"({"Gelu":0})", op, "invalid type: integer `0`, expected null for unit variant `Gelu` at line 1 column 9"},
      {R"({"Gelu":null,"Add":null})", op, "invalid length 2, expected map with a single key at line 1 column 18"},
      {"{}", op, "invalid length 0, expected map with a single key at line 1 column 2"},
      {"null", op, "invalid type: null, expected enum MidOperator at line 1 column 4"},
      {"5", dispatch, "invalid type: integer `5`, expected enum OperatorDispatch at line 1 column 1"},
      {R"(["Gelu"])", kernel, "invalid type: sequence, expected enum TileKernelSpec at line 1 column 1"},
      {R"({"BlockedGemm":{"inner_block":1,"output_column_block":1,"orientation":"swapped")", dispatch,
       "unexpected end of input while parsing an object at line 1 column 79"},
      // Records.
      {R"({"LayerNorm":{"parts":4,"parts":4}})", dispatch, "duplicate field `parts` at line 1 column 31"},
      {R"({"LayerNorm":{}})", dispatch, "missing field `parts` at line 1 column 15"},
      {R"({"LayerNorm":[]})", dispatch,
       "invalid length 0, expected struct variant OperatorDispatch::LayerNorm with 1 element at line 1 column 15"},
      {R"({"LayerNorm":[4,5]})", dispatch,
       "invalid length 2, expected fewer elements in array at line 1 column 18"},
      {R"({"LayerNormApply":"parts"})", kernel,
       "invalid type: string \"parts\", expected struct variant TileKernelSpec::LayerNormApply at line 1 column 25"},
      {R"({"Pointwise":{"kernel":"Add","kernel":"Add"}})", dispatch, "duplicate field `kernel` at line 1 column 37"},
      {R"({"Gemm":{"multiply":"F16","accumulate":"F32","mode":"Initialize","weights":"Standard","inner_block":1}})",
       kernel, "missing field `output_columns` at line 1 column 102"},
      {R"({"Attention":{"query_key":null,)" + attention_tail, dispatch,
       "missing field `fp8_scales` at line 1 column 128"},
      {R"({"Attention":[[null,null],null,null,false,64,64]})", dispatch,
       "invalid length 6, expected struct variant OperatorDispatch::Attention with 7 elements at line 1 column 48"},
      {R"({"Attention":{"fp8_scales":[null,null],"query_key":{"rows":1,"columns":1},)" + attention_tail, dispatch,
       "missing field `inner` at line 1 column 73"},
      {R"({"Attention":{"fp8_scales":[null,null],"query_key":5,)" + attention_tail, dispatch,
       "invalid type: integer `5`, expected struct ProductGrid at line 1 column 52"},
      // The scale pair: always an array of two.
      {R"({"Attention":{"fp8_scales":[128,0],)" + attention_tail, dispatch,
       "invalid value: integer `128`, expected i8 at line 1 column 31"},
      {R"({"Attention":{"fp8_scales":[1],)" + attention_tail, dispatch,
       "invalid length 1, expected a pair of scale exponents with 2 elements at line 1 column 30"},
      {R"({"Attention":{"fp8_scales":[1,2,3],)" + attention_tail, dispatch,
       "invalid length 3, expected fewer elements in array at line 1 column 34"},
      {R"({"Attention":{"fp8_scales":{"first":1,"second":2},)" + attention_tail, dispatch,
       "invalid type: map, expected a pair of scale exponents at line 1 column 28"},
      {R"({"Attention":{"fp8_scales":null,)" + attention_tail, dispatch,
       "invalid type: null, expected a pair of scale exponents at line 1 column 31"},
      // Integers.
      {R"({"Batched":0})", staging, "invalid value: integer `0`, expected a nonzero u16 at line 1 column 12"},
      {R"({"Batched":65536})", staging, "invalid value: integer `65536`, expected a nonzero u16 at line 1 column 16"},
      {R"({"Batched":-1})", staging, "invalid value: integer `-1`, expected a nonzero u16 at line 1 column 13"},
      {R"({"LayerNorm":{"parts":65536}})", dispatch,
       "invalid value: integer `65536`, expected u16 at line 1 column 27"},
      {R"({"LayerNorm":{"parts":-1}})", dispatch, "invalid value: integer `-1`, expected u16 at line 1 column 24"},
      {R"({"LayerNorm":{"parts":4.0}})", dispatch,
       "invalid type: floating point `4.0`, expected u16 at line 1 column 25"},
      {R"({"LayerNorm":{"parts":4e0}})", dispatch,
       "invalid type: floating point `4.0`, expected u16 at line 1 column 25"},
      {R"({"FillZero":{"offset":4294967296,"bytes":0,"padding_only":false}})", kernel,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"FillZero":[0,0,0]})", kernel, "invalid type: integer `0`, expected a boolean at line 1 column 18"},
      {"{\"BlockedGemm\":{\"inner_block\":64,\n\"output_column_block\":16,\"orientation\":\"Swapped\",\n"
       "\"distribution\":{\"ParallelReduction\":[8,4,2,8,8,{\"Batched\":0}]}}}",
       dispatch, "invalid value: integer `0`, expected a nonzero u16 at line 3 column 59"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

// A failed read leaves the target as it was.
TEST(OperatorJson, FailedReadKeepsTheTarget) {
  OperatorDispatch target{attention(ProductGrid{1, 2, 3})};
  const OperatorDispatch before = target;
  // The text is valid JSON, so parsing succeeds and the failure comes from -1 in `key_block_rows`.
  // The scales and `query_key` ahead of it are valid and differ from the target's; a reader that
  // filled the target member by member would have changed it by then.
  auto reader = json::Reader::parse(
      R"({"Attention":{"fp8_scales":[1,2],"query_key":null,"materialized":true,"key_block_rows":-1,)"
      R"("padded_query_dimension":1,"padded_value_dimension":1}})");
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->read(target));
  EXPECT_EQ(target, before) << zur_common::debug_string(target);
}

}  // namespace

}  // namespace operator_json_test
