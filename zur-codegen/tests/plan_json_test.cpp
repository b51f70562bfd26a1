/*
 * Checks the JSON form of operator plans: the exact text written, the other spellings the reader
 * accepts, the message and column given on refusal, and a round trip over random plans. The tests
 * share one worked example, addition_plan(), and the string pieces that spell out its text.
 * Accepted and refused texts are mostly made by swapping one fragment of those pieces, and the
 * expected plan by making the same change to a fresh addition_plan(). The expected columns count
 * characters in these pieces, so a change in their length moves many of them.
 */
#include "zur-codegen/mid/operator/plan_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "plan_generator.hpp"
#include "zur-codegen/graph/graph_json.hpp"
#include "zur-common/debug.hpp"

namespace plan_json_test {

namespace {

namespace json = zur_common::json;
using namespace zur_codegen::mid::op;
using zur_codegen::graph::OperationId;
using zur_codegen::graph::view::AxisFactorView;
using zur_codegen::mid::layout::Precision;
using zur_codegen::mid::layout::TensorFormat;

// Folds a read into one string, "ok" or the reader's error message, so that a table can hold the
// expected result as plain text. The value read is dropped: "ok" says that the text was accepted,
// not what it was read as.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::read_document<T>(text);
  return v ? std::string("ok") : v.error().message();
}

// A two-input pointwise addition on F16 row-major tensors on one tile: every
// operand 32-byte aligned, without tail, staged directly and materialised
// completely; the output may reuse input 0 and must not share storage with input 1.
OperatorPlan addition_plan() {
  // Both inputs and the output are copies of this one requirement, which is why the expected text
  // can repeat kOperand three times.
  const OperandRequirement operand{TensorFormat{Precision{Precision::F16{}}, layout_fixtures::row_major(1, 1, {})}, 32,
                                   0, LocalOperandStaging::Direct, OperandMaterialization::Complete};
  return OperatorPlan{
      .op = {MidOperator::Add{}},
      .dispatch = {OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Add{}}}},
      .requirements = {.inputs = {operand, operand},
                       .output = operand,
                       .output_aliasing = {OutputAliasing::MayAliasInputs{{0}}},
                       .distinct_elements = {{MemoryOperand{MemoryOperand::Output{}},
                                              MemoryOperand{MemoryOperand::Input{1}}}}},
      .deferred_output = std::nullopt};
}

// These strings are joined from one another at run time, in the order in which they are defined.
// kOperand has to stay above kRequirements, which would otherwise be built from a string not yet
// constructed.
const std::string kOperand =
    R"({"format":{"precision":"F16","layout":{"order":"RowMajor","tiling":{"tile_count":1,"replicas":1,"axes":[]},)"
    R"("memory_class":"Zur21Standard"}},"alignment":32,"access_tail_bytes":0,"local_staging":"Direct",)"
    R"("materialization":"Complete"})";
const std::string kOperator = R"("Add")";
const std::string kDispatch = R"({"Pointwise":{"kernel":"Add"}})";
// The three operands are spelled alike, so a search for a fragment of an operand finds input 0
// first. The replacing helpers in the tests below rely on this order to change input 0 alone.
const std::string kRequirements =
    R"({"inputs":[)" + kOperand + "," + kOperand + R"(],"output":)" + kOperand +
    R"(,"output_aliasing":{"MayAliasInputs":[0]},"distinct_elements":[["Output",{"Input":1}]]})";

// The same text as one literal that uses none of the pieces above. Comparing the writer's output
// with both forms also shows that the pieces join up to the right text, on which the later tables
// depend.
const std::string kAdditionText =
    R"({"operator":"Add","dispatch":{"Pointwise":{"kernel":"Add"}},"requirements":{"inputs":[{"format":{"precision":"F16","layout":{"order":"RowMajor","tiling":{"tile_count":1,"replicas":1,"axes":[]},"memory_class":"Zur21Standard"}},"alignment":32,"access_tail_bytes":0,"local_staging":"Direct","materialization":"Complete"},{"format":{"precision":"F16","layout":{"order":"RowMajor","tiling":{"tile_count":1,"replicas":1,"axes":[]},"memory_class":"Zur21Standard"}},"alignment":32,"access_tail_bytes":0,"local_staging":"Direct","materialization":"Complete"}],"output":{"format":{"precision":"F16","layout":{"order":"RowMajor","tiling":{"tile_count":1,"replicas":1,"axes":[]},"memory_class":"Zur21Standard"}},"alignment":32,"access_tail_bytes":0,"local_staging":"Direct","materialization":"Complete"},"output_aliasing":{"MayAliasInputs":[0]},"distinct_elements":[["Output",{"Input":1}]]},"deferred_output":null})";

TEST(PlanJson, WritesTheWorkedExamples) {
  const std::string text = json::write_document(addition_plan());
  // The 902 characters are 75 up to the requirements value, 803 for that value and 24 for the
  // deferred output with the closing brace. The columns in RejectsWithPosition build on the same
  // sums.
  EXPECT_EQ(text.size(), 902u);
  EXPECT_EQ(text, kAdditionText);
  EXPECT_EQ(text, R"({"operator":)" + kOperator + R"(,"dispatch":)" + kDispatch + R"(,"requirements":)" +
                      kRequirements + R"(,"deferred_output":null})");
  auto back = json::read_document<OperatorPlan>(text);
  // A failed read must end the test here, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, addition_plan());

  // The positional values 2, 0, 16, false come out as split axis, merge axis, factor and
  // direction. The zeros and the false are written like other values, not dropped as defaults.
  EXPECT_EQ(json::write_document(DeferredOutputPlan{0, AxisFactorView{2, 0, 16, false}, 1200, 0}),
            R"({"source_input":0,"transform":{"split_axis":2,"merge_axis":0,"factor":16,"reversed":false},)"
            R"("unfused_cycles":1200,"unfused_exchange_cycles":0})");
  // Empty lists and an empty aliasing list are written out, not left away.
  OperatorPlan bare = addition_plan();
  bare.requirements.inputs.clear();
  bare.requirements.distinct_elements.clear();
  bare.requirements.output_aliasing.value = OutputAliasing::MayAliasInputs{};
  EXPECT_NE(json::write_document(bare).find(R"("inputs":[],)"), std::string::npos);
  // The closing brace in the pattern pins "distinct_elements" as the last key of the requirements,
  // directly after the aliasing list.
  EXPECT_NE(json::write_document(bare).find(R"("output_aliasing":{"MayAliasInputs":[]},"distinct_elements":[]})"),
            std::string::npos);
  EXPECT_EQ(json::read_document<OperatorPlan>(json::write_document(bare)), bare);
}

TEST(PlanJson, AcceptsTheOtherForms) {
  struct Case {
    std::string text;
    // Left empty when the text is only another spelling of addition_plan() itself.
    std::function<void(OperatorPlan&)> change;
  };
  // Replaces the first match only, so an operand fragment changes input 0 and leaves input 1 and
  // the output as they were. The fragment has to occur in the text: otherwise find returns npos
  // and replace throws std::out_of_range.
  auto requirements_with = [](std::string_view from, std::string_view to) {
    std::string text = kRequirements;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // An object whose "transform" is an array, so the two forms are mixed within one value.
  // 18446744073709551615 is the largest u64 and must survive without passing through a floating
  // point number.
  const std::string deferred =
      R"({"source_input":18446744073709551615,"transform":[2,0,16,false],"unfused_cycles":1200,)"
      R"("unfused_exchange_cycles":18446744073709551615})";
  const std::vector<Case> cases = {
      // "deferred_output" left out; the four keys reversed; whitespace between tokens.
      {R"({"operator":"Add","dispatch":)" + kDispatch + R"(,"requirements":)" + kRequirements + "}", {}},
      {" {\n\"deferred_output\" : null ,\r\n\t\"requirements\":" + kRequirements + R"(,"dispatch":)" + kDispatch +
           R"(,"operator":"Add"} )",
       {}},
      // Unknown keys skipped with their values, of any kind.
      {R"({"note":{"a":[1,2]},"operator":"Add","dispatch":)" + kDispatch + R"(,"note":7,"requirements":)" +
           kRequirements + R"(,"deferred_output":null,"comment":[{}]})",
       {}},
      // The array form, "deferred_output" included.
      {"[" + kOperator + "," + kDispatch + "," + kRequirements + ",null]", {}},
      {"[" + kOperator + "," + kDispatch + "," + kRequirements + "," + deferred + "]",
       [](OperatorPlan& p) {
         p.deferred_output = DeferredOutputPlan{18446744073709551615u, AxisFactorView{2, 0, 16, false}, 1200,
                                                18446744073709551615u};
       }},
      // Unit variants as one-key objects holding null.
      {R"({"operator":{"Add":null},"dispatch":{"Pointwise":{"kernel":{"Add":null}}},"requirements":)" +
           requirements_with(R"({"MayAliasInputs":[0]})", R"({"Fresh":null})") + "}",
       [](OperatorPlan& p) { p.requirements.output_aliasing.value = OutputAliasing::Fresh{}; }},
      {R"({"operator":"Add","dispatch":)" + kDispatch + R"(,"requirements":)" +
           requirements_with(R"(["Output",{"Input":1}])", R"([{"Output":null},{"Input":65535}])") + "}",
       [](OperatorPlan& p) { p.requirements.distinct_elements[0][1].value = MemoryOperand::Input{65535}; }},
      {R"({"operator":"Add","dispatch":)" + kDispatch + R"(,"requirements":)" +
           requirements_with(R"("precision":"F16")", R"("precision":{"F32":null})") + "}",
       [](OperatorPlan& p) { p.requirements.inputs[0].format.precision.value = Precision::F32{}; }},
      {R"({"operator":"Add","dispatch":)" + kDispatch + R"(,"requirements":)" +
           requirements_with(R"("alignment":32)", R"("alignment":4294967295)") + "}",
       [](OperatorPlan& p) { p.requirements.inputs[0].alignment = 4294967295u; }},
      // Operand requirements as arrays.
      {R"({"operator":"Add","dispatch":)" + kDispatch + R"(,"requirements":)" +
           requirements_with(kOperand + ",", R"([["F16",["RowMajor",[1,1,[]],"Zur21Standard"]],32,0,"MatchRemote",)"
                                             R"("DispatchSlices"],)") +
           "}",
       [](OperatorPlan& p) {
         // The array repeats the original format, alignment 32 and tail 0, so only the last two
         // fields differ from the example. The replaced fragment includes the comma after input 0;
         // without it the search would still match, but the list would end up with two commas.
         p.requirements.inputs[0].local_staging = LocalOperandStaging::MatchRemote;
         p.requirements.inputs[0].materialization = OperandMaterialization::DispatchSlices;
       }},
  };
  for (const Case& c : cases) {
    OperatorPlan want = addition_plan();
    // Calling an empty std::function throws, hence the test before the call.
    if (c.change) c.change(want);
    auto got = json::read_document<OperatorPlan>(c.text);
    ASSERT_TRUE(got) << got.error().message() << "\n" << c.text;
    EXPECT_EQ(*got, want) << c.text;
  }
}

TEST(PlanJson, RejectsWithPosition) {
  struct Case {
    std::string text;
    // The reader is chosen per row, because some texts are a single requirement or a list of plans
    // and not a plan.
    std::function<std::string(std::string_view)> read;
    std::string want;
  };
  const auto plan = outcome<OperatorPlan>;
  const auto requirement = outcome<OperandRequirement>;
  // These are 75 characters, so the requirements start at column 76. The truncated case adds the
  // 11 characters of {"inputs":[ and is therefore reported at column 86.
  const std::string head = R"({"operator":"Add","dispatch":)" + kDispatch + R"(,"requirements":)";
  // Leaves "deferred_output" out, which the reader allows, so the swapped fragment is the only
  // thing wrong with the text.
  auto requirements_with = [&](std::string_view from, std::string_view to) {
    std::string text = kRequirements;
    text.replace(text.find(from), from.size(), to);
    return head + text + "}";
  };
  // The column is that of the last character taken in when the error is found: the closing quote
  // of a string or key, the last digit of a number, the opening bracket of a container of the
  // wrong kind, the closing bracket when something is missing. For the repeated key, the
  // requirements end at column 75 + 803 = 878, the first "deferred_output":null at 901, and the
  // second key's closing quote is column 919.
  const std::vector<Case> cases = {
      // Keys.
      {head + kRequirements + R"(,"deferred_output":null,"deferred_output":{}})", plan,
       "duplicate field `deferred_output` at line 1 column 919"},
      {R"({"operator":"Add","deferred_output":null})", plan, "missing field `dispatch` at line 1 column 41"},
      {R"({"operator":"Add","dispatch":"View"})", plan, "missing field `requirements` at line 1 column 36"},
      {R"({"format":{"precision":"F16","layout":["RowMajor",[1,1,[]],"Zur21Standard"]},"alignment":32,)"
       R"("access_tail_bytes":0,"materialization":"Complete"})",
       requirement, "missing field `local_staging` at line 1 column 143"},
      // The array form: one element per field, "deferred_output" included.
      {"[" + kOperator + "," + kDispatch + "," + kRequirements + "]", plan,
       "invalid length 3, expected struct OperatorPlan with 4 elements at line 1 column 842"},
      {"[" + kOperator + "," + kDispatch + "," + kRequirements + ",null,1]", plan,
       "invalid length 5, expected fewer elements in array at line 1 column 849"},
      {R"(["F16",32,0,"Direct","Complete"])", requirement,
       "invalid type: string \"F16\", expected struct TensorFormat at line 1 column 6"},
      // Kinds.
      {"\"plan\"", plan, "invalid type: string \"plan\", expected struct OperatorPlan at line 1 column 6"},
      {"[5]", outcome<std::vector<OperatorPlan>>,
       "invalid type: integer `5`, expected struct OperatorPlan at line 1 column 2"},
      {"{}", outcome<std::vector<OperatorPlan>>, "invalid type: map, expected a sequence at line 1 column 1"},
      {requirements_with(R"("inputs":[)" + kOperand + "," + kOperand + "]", R"("inputs":{})"), plan,
       "invalid type: map, expected a sequence at line 1 column 86"},
      // Enumerations.
      {requirements_with(R"({"MayAliasInputs":[0]})", R"("MayAliasInputs")"), plan,
       "invalid type: unit variant, expected data for variant `MayAliasInputs` at line 1 column 826"},
      {requirements_with(R"({"MayAliasInputs":[0]})", "null"), plan,
       "invalid type: null, expected enum OutputAliasing at line 1 column 814"},
      {requirements_with(R"({"MayAliasInputs":[0]})", R"({"Fresh":null,"MayAliasInputs":[]})"), plan,
       "invalid length 2, expected map with a single key at line 1 column 840"},
      {requirements_with(R"({"Input":1})", R"({"Input":65536})"), plan,
       "invalid value: integer `65536`, expected u16 at line 1 column 878"},
      {requirements_with(R"({"Input":1})", R"({"Input":-1})"), plan,
       "invalid value: integer `-1`, expected u16 at line 1 column 875"},
      {requirements_with(R"({"Input":1})", R"("Input")"), plan,
       "invalid type: unit variant, expected data for variant `Input` at line 1 column 871"},
      {requirements_with(R"(["Output",{"Input":1}])", R"("Output")"), plan,
       "invalid type: string \"Output\", expected a sequence at line 1 column 862"},
      {requirements_with(R"("local_staging":"Direct")", R"("local_staging":"direct")"), plan,
       "unknown variant `direct`, expected `Direct` or `MatchRemote` at line 1 column 287"},
      {requirements_with(R"("materialization":"Complete")", R"("materialization":"Partial")"), plan,
       "unknown variant `Partial`, expected `Complete` or `DispatchSlices` at line 1 column 315"},
      {requirements_with(R"({"MayAliasInputs":[0]})", R"({"MayAliasInputs":[1.0]})"), plan,
       "invalid type: floating point `1.0`, expected u16 at line 1 column 832"},
      // Integers.
      {requirements_with(R"("alignment":32)", R"("alignment":4294967296)"), plan,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 248"},
      {requirements_with(R"("alignment":32)", R"("alignment":32.0)"), plan,
       "invalid type: floating point `32.0`, expected u32 at line 1 column 242"},
      {requirements_with(R"("alignment":32)", R"("alignment":-32)"), plan,
       "invalid value: integer `-32`, expected u32 at line 1 column 241"},
      {head + kRequirements + R"(,"deferred_output":{"source_input":-1}})", plan,
       "invalid value: integer `-1`, expected u64 at line 1 column 915"},
      {head + kRequirements + R"(,"deferred_output":[0,[2,0,16,false],1200]})", plan,
       "invalid length 3, expected struct DeferredOutputPlan with 4 elements at line 1 column 920"},
      {head + kRequirements + R"(,"deferred_output":[0,[2,0,16,false],1200,18446744073709551616]})", plan,
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 940"},
      // Truncated text.
      {head + R"({"inputs":[)", plan, "unexpected end of input while parsing a list at line 1 column 86"},
  };
  // Messages are compared whole, position included. An integer too large for u32 is an invalid
  // value, whereas 18446744073709551616, one past the largest u64, is reported as a floating point
  // number and so as an invalid type.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

TEST(PlanJson, RandomPlansRoundTrip) {
  // The seed is fixed and the generator is shared by all rounds, so each round goes on from the
  // state the last one left.
  plan_generator::PlanGenerator generate(0x9a17);
  for (int round = 0; round < 200; ++round) {
    // The checkpoint's alternatives: per operation a list of plans.
    std::map<OperationId, std::vector<OperatorPlan>> alternatives;
    for (std::uint64_t n = generate.pick(3); n > 0; --n) {
      // An id drawn twice yields the list already there, and the new plans are appended to it. The
      // list stays empty when the next draw is zero, so empty lists are covered too.
      auto& plans = alternatives[OperationId{generate.u32()}];
      for (std::uint64_t k = generate.pick(3); k > 0; --k) plans.push_back(generate.plan());
    }
    const std::string text = json::write_document(alternatives);
    // The written form is compact: no blank, tab or line break anywhere, inside strings included.
    ASSERT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
    auto back = json::read_document<std::map<OperationId, std::vector<OperatorPlan>>>(text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, alternatives) << text;
    // Equal values must also give equal text, which catches a writer whose output depends on more
    // than the value, such as the order of insertion.
    EXPECT_EQ(json::write_document(*back), text);
  }
}

}  // namespace

}  // namespace plan_json_test
