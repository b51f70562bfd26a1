/*
 * Pins the JSON form of graph ids, operation options and slices in both directions. Writing is
 * compared with exact text, reading is tried with the looser forms it also accepts, and refused
 * input must give an exact message with line and column. A last test generates values at random
 * and sends them through writing, reading and writing again. The expected strings fix the format,
 * so renaming or reordering a field of these records breaks them.
 */
#include "zur-codegen/graph/graph_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace graph_json_test {

namespace {

namespace json = zur_common::json;
using namespace zur_codegen::graph;
using view::AxisFactorView;

// Reduces a read to "ok" or its error message. Each instance has the same signature whatever T is,
// so table rows for different types can share one function field.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::read_document<T>(text);
  return v ? std::string("ok") : v.error().message();
}

AttentionScale inverse_sqrt() { return AttentionScale{AttentionScale::InverseSqrtQueryWidth{}}; }
AttentionScale value_bits(std::uint32_t bits) { return AttentionScale{AttentionScale::ValueBits{bits}}; }

TEST(GraphJson, WritesTheCompactForms) {
  using json::write_document;
  // Fields are written in declaration order and without spaces.
  EXPECT_EQ(write_document(GemmOptions{false, true}), R"({"transpose_left":false,"transpose_right":true})");
  EXPECT_EQ(write_document(AttentionOptions{true, inverse_sqrt()}),
            R"({"causal":true,"scale":"InverseSqrtQueryWidth"})");
  EXPECT_EQ(write_document(AttentionOptions{false, value_bits(1040187392)}),
            R"({"causal":false,"scale":{"ValueBits":1040187392}})");
  EXPECT_EQ(write_document(AxisSlice{2, 0, 16}), R"({"axis":2,"start":0,"length":16})");
  EXPECT_EQ(write_document(AxisFactorView{2, 0, 16, false}),
            R"({"split_axis":2,"merge_axis":0,"factor":16,"reversed":false})");
  // An id is written as a bare number, with no record around it.
  EXPECT_EQ(write_document(ValueId{17}), "17");
  // Id maps in ascending id order with string keys; id sets as ascending integers.
  const std::map<OperationId, AxisSlice> slices = {{OperationId{12}, AxisSlice{1, 2, 3}},
                                                   {OperationId{3}, AxisSlice{0, 0, 1}},
                                                   {OperationId{4294967295u}, AxisSlice{5, 6, 7}}};
  // Keys are ordered as numbers, not as text: 3 comes before 12, although the string "12" would
  // sort before "3".
  EXPECT_EQ(write_document(slices),
            R"({"3":{"axis":0,"start":0,"length":1},"12":{"axis":1,"start":2,"length":3},)"
            R"("4294967295":{"axis":5,"start":6,"length":7}})");
  EXPECT_EQ(write_document(std::set<ValueId>{ValueId{9}, ValueId{0}, ValueId{4}}), "[0,4,9]");
  EXPECT_EQ(write_document(std::map<ValueId, bool>{}), "{}");
  EXPECT_EQ(write_document(std::set<OperationId>{}), "[]");
}

TEST(GraphJson, AcceptsTheOtherForms) {
  // A record as an array in declaration order; keys in any order, unknown keys skipped.
  EXPECT_EQ(json::read_document<AxisSlice>("[2,0,16]"), (AxisSlice{2, 0, 16}));
  // Keys arrive in reverse order, the unknown "note" is skipped together with its nested value,
  // and the split axis is the largest 64-bit unsigned number.
  EXPECT_EQ(json::read_document<AxisFactorView>(
                R"( { "reversed" : true, "note": {"a":[1,2]}, "factor":4,"merge_axis":1,"split_axis":18446744073709551615} )"),
            (AxisFactorView{18446744073709551615u, 1, 4, true}));
  // Two alternative forms at once: the record as an array, and a variant without data as a map
  // from its name to null.
  EXPECT_EQ(json::read_document<AttentionOptions>(R"([false,{"InverseSqrtQueryWidth":null}])"),
            (AttentionOptions{false, inverse_sqrt()}));
  EXPECT_EQ(json::read_document<AttentionOptions>(R"({"scale":{"ValueBits":4294967295},"causal":true})"),
            (AttentionOptions{true, value_bits(4294967295u)}));
  EXPECT_EQ(json::read_document<GemmOptions>("[true,false]"), (GemmOptions{true, false}));
  // A repeated id key keeps its last value; the largest id.
  EXPECT_EQ((json::read_document<std::map<ValueId, std::uint32_t>>(
                R"({"7":1,"4294967295":2,"7":3,"0":4})")),
            (std::map<ValueId, std::uint32_t>{{ValueId{0}, 4}, {ValueId{7}, 3}, {ValueId{4294967295u}, 2}}));
  // Id sets in any order, a repeated id counted once.
  EXPECT_EQ(json::read_document<std::set<OperationId>>("[5,3,5]"),
            (std::set<OperationId>{OperationId{3}, OperationId{5}}));
}

// Each row fixes both the wording and the position of an error, so a change in when the reader
// notices a fault shows up as a different column.
TEST(GraphJson, RejectsWithPosition) {
  struct Case {
    std::string text;
    // Holds an instance of outcome, which decides the type the text is read as.
    std::function<std::string(std::string_view)> read;
    std::string want;
  };
  using IdMap = std::map<OperationId, std::uint32_t>;
  // Columns count from 1. A bad map key is reported at its closing quote: in {"007":1} that quote
  // is column 6. A bad number or boolean value is reported at its last character: 4294967296 in
  // [4294967296] fills columns 2 to 11, giving 11. A missing field or a wrong element count is
  // reported at the closing brace or bracket.
  const std::vector<Case> cases = {
      // Map keys: each fault named by its cause.
      {R"({"007":1})", outcome<IdMap>, "expected a closing double quote after the number in key `007` at line 1 column 6"},
      {R"({"1.5":1})", outcome<IdMap>, "expected a closing double quote after the number in key `1.5` at line 1 column 6"},
      {R"({"7 ":1})", outcome<IdMap>, "expected a closing double quote after the number in key `7 ` at line 1 column 5"},
      {R"({"-1":1})", outcome<IdMap>, "invalid value: integer `-1`, expected u32 at line 1 column 5"},
      {R"({"4294967296":1})", outcome<IdMap>, "invalid value: integer `4294967296`, expected u32 at line 1 column 13"},
      {R"({"x":1})", outcome<IdMap>, "invalid value: expected key to be a number in quotes at line 1 column 4"},
      {R"({"+1":1})", outcome<IdMap>, "invalid value: expected key to be a number in quotes at line 1 column 5"},
      {R"({"1":1,"2":true})", outcome<IdMap>, "invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {"[1,2]", outcome<IdMap>, "invalid type: sequence, expected a map at line 1 column 1"},
      // Ids as values.
      {"[4294967296]", outcome<std::set<ValueId>>, "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"[1.0]", outcome<std::set<ValueId>>, "invalid type: floating point `1.0`, expected u32 at line 1 column 4"},
      {"{}", outcome<std::set<ValueId>>, "invalid type: map, expected a sequence at line 1 column 1"},
      // Records.
      {R"({"transpose_left":true})", outcome<GemmOptions>, "missing field `transpose_right` at line 1 column 23"},
      {R"({"causal":1,"scale":"InverseSqrtQueryWidth"})", outcome<AttentionOptions>,
       "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {"[2,0]", outcome<AxisSlice>, "invalid length 2, expected struct AxisSlice with 3 elements at line 1 column 5"},
      {"[2,0,16,1]", outcome<AxisSlice>, "invalid length 4, expected fewer elements in array at line 1 column 10"},
      {R"({"axis":-1,"start":0,"length":1})", outcome<AxisSlice>,
       "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"axis":0,"start":0,"length":4294967296})", outcome<AxisSlice>,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {"\"slice\"", outcome<AxisSlice>, "invalid type: string \"slice\", expected struct AxisSlice at line 1 column 7"},
      {"{\"split_axis\":1,\"merge_axis\":0,\n\"factor\":2,\"factor\":2,\"reversed\":false}", outcome<AxisFactorView>,
       "duplicate field `factor` at line 2 column 19"},
      {"[1,0,2]", outcome<AxisFactorView>,
       "invalid length 3, expected struct AxisFactorView with 4 elements at line 1 column 7"},
      // The attention scale.
      {R"({"causal":true,"scale":"ValueBits"})", outcome<AttentionOptions>,
       "invalid type: unit variant, expected data for variant `ValueBits` at line 1 column 34"},
      {R"({"causal":true,"scale":{"ValueBits":1.5}})", outcome<AttentionOptions>,
       "invalid type: floating point `1.5`, expected u32 at line 1 column 39"},
      {R"("Inverse")", outcome<AttentionScale>,
       "unknown variant `Inverse`, expected `InverseSqrtQueryWidth` or `ValueBits` at line 1 column 9"},
      {R"({"InverseSqrtQueryWidth":null,"ValueBits":1})", outcome<AttentionScale>,
       "invalid length 2, expected map with a single key at line 1 column 41"},
      {"7", outcome<AttentionScale>, "invalid type: integer `7`, expected enum AttentionScale at line 1 column 1"},
  };
  // The input text is added to the failure message, since the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

// Written text reads back equal, and writing that again gives the same bytes.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = json::write_document(value);
  auto back = json::read_document<T>(text);
  // Leaves this helper when reading fails, before the result is dereferenced; the calling test
  // carries on with its next value.
  ASSERT_TRUE(back) << back.error().message() << "\n" << text;
  EXPECT_EQ(*back, value) << text;
  // Comparing the text as well catches a difference in the written form that equality of the
  // values would not show.
  EXPECT_EQ(json::write_document(*back), text);
}

// The fixed seed starts the engine in the same state on each run. Each round builds fresh
// containers, and the two option records are checked on their own besides.
TEST(GraphJson, RandomValuesRoundTrip) {
  std::mt19937_64 rng(0x1d5);
  // The upper bound is included, so pick(1) is a coin toss and pick(5) gives 0 to 5.
  auto pick = [&](std::uint64_t max) { return std::uniform_int_distribution<std::uint64_t>(0, max)(rng); };
  // Extremes as often as ordinary values.
  auto u32 = [&] {
    static constexpr std::uint32_t kEdges[] = {0, 1, 4294967295u};
    // Half of the draws take one of the three edge values, which a uniform draw over the full
    // range would hardly ever hit.
    return pick(1) ? kEdges[pick(2)] : static_cast<std::uint32_t>(pick(4294967295u));
  };
  // Half of the draws are an extreme: 0 or 1 times SIZE_MAX gives either 0 or the largest value.
  auto word = [&]() -> std::size_t { return pick(1) ? pick(1) * SIZE_MAX : pick(SIZE_MAX); };
  for (int round = 0; round < 200; ++round) {
    std::map<OperationId, AttentionOptions> attention;
    std::map<ValueId, std::vector<AxisSlice>> slices;
    std::set<OperationId> ids;
    // The count may be zero, so empty maps and sets are covered too.
    for (std::uint64_t n = pick(5); n > 0; --n) {
      // Edge ids repeat often, and a repeated id overwrites its earlier entry, so the map can end
      // up with fewer entries than were drawn.
      attention[OperationId{u32()}] = AttentionOptions{pick(1) == 1, pick(1) ? inverse_sqrt() : value_bits(u32())};
      // Looking up the id creates its list even when no slice follows, so empty lists occur as map
      // values. A repeated id adds to the list it already has.
      auto& list = slices[ValueId{u32()}];
      for (std::uint64_t k = pick(3); k > 0; --k) list.push_back(AxisSlice{word(), u32(), u32()});
      ids.insert(OperationId{u32()});
    }
    expect_round_trip(attention);
    expect_round_trip(slices);
    expect_round_trip(ids);
    expect_round_trip(GemmOptions{pick(1) == 1, pick(1) == 1});
    expect_round_trip(AxisFactorView{word(), word(), u32(), pick(1) == 1});
  }
}

}  // namespace

}  // namespace graph_json_test
