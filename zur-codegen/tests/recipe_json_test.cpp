/*
 * Checks the JSON form of recipes: the text written, the other spellings accepted, the message and
 * column given on refusal, and a round trip over random recipes. The plans inside come from the
 * plan generator, and their expected text from the plan writer, so these tests look at the recipe
 * around the plans and leave the plan format to its own tests. The last test takes written recipes
 * apart key by key to find out which keys the reader insists on.
 */
#include "zur-codegen/mid/recipe_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plan_generator.hpp"
#include "zur-codegen/mid/operator/plan_json.hpp"
#include "zur-common/testing/json_value.hpp"

namespace {

namespace json = zur_common::json;
using zur_codegen::graph::OperationId;
using zur_codegen::mid::baseline::Recipe;
using zur_codegen::mid::op::OperatorPlan;

// Gives "ok" or the reader's error message, so that the refusal table and the key removal test can
// both work on plain strings. The value read is dropped.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::read_document<T>(text);
  return v ? std::string("ok") : v.error().message();
}

// A default recipe still writes all six fields; absent packing rows become null and are not left
// out.
const std::string kEmptyText =
    R"({"plans":{},"open_boundaries":[],"early_casts":[],"packing_rows":null,"parallel_reductions":0,)"
    R"("disjoint_copy_sources":false})";

// Each call starts a new generator, and the tests count on the same seed giving the same plan:
// they call this once to fill a recipe and again to build the expected text or value.
OperatorPlan sample_plan(std::uint64_t seed) { return plan_generator::PlanGenerator(seed).plan(); }

TEST(RecipeJson, WritesAndReadsBack) {
  EXPECT_EQ(json::write_document(Recipe{}), kEmptyText);
  EXPECT_EQ(json::read_document<Recipe>(kEmptyText), Recipe{});

  Recipe recipe;
  // Inserted as 12 and then 3 but expected in the text as "3" and then "12". The order is that of
  // the numbers; sorted as strings, "12" would come first.
  recipe.plans[OperationId{12}] = sample_plan(1);
  recipe.plans[OperationId{3}] = sample_plan(2);
  recipe.open_boundaries = {OperationId{7}, OperationId{4294967295u}};
  recipe.early_casts = {OperationId{0}};
  // Zero is a value of its own, written as 0, and must not be confused with absent rows, which are
  // written as null.
  recipe.packing_rows = 0;
  recipe.parallel_reductions = 3;
  recipe.disjoint_copy_sources = true;
  const std::string text = json::write_document(recipe);
  EXPECT_EQ(text, R"({"plans":{"3":)" + json::write_document(sample_plan(2)) + R"(,"12":)" +
                      json::write_document(sample_plan(1)) +
                      R"(},"open_boundaries":[7,4294967295],"early_casts":[0],"packing_rows":0,)"
                      R"("parallel_reductions":3,"disjoint_copy_sources":true})");
  auto back = json::read_document<Recipe>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, recipe);
}

TEST(RecipeJson, AcceptsTheOtherForms) {
  // Two different plans, so that the case with a repeated plan key can tell which of its values
  // was kept.
  const std::string plan7 = json::write_document(sample_plan(7));
  const std::string plan8 = json::write_document(sample_plan(8));
  struct Case {
    std::string text;
    std::function<void(Recipe&)> want;
  };
  // The check after the loop refers to the id set case by its index 2, so a case inserted above it
  // would shift that index.
  const std::vector<Case> cases = {
      // "packing_rows" left out reads as absent.
      {R"({"plans":{},"open_boundaries":[],"early_casts":[],"parallel_reductions":0,"disjoint_copy_sources":true})",
       [](Recipe& r) { r.disjoint_copy_sources = true; }},
      // An unknown key skipped; keys in any order; whitespace.
      {"{ \"comment\": {\"a\": [1, {}]},\n  \"disjoint_copy_sources\": false, \"parallel_reductions\": "
       "18446744073709551615,\n  \"packing_rows\": 65535, \"early_casts\": [], \"open_boundaries\": [],\n"
       "  \"plans\": {} }",
       [](Recipe& r) {
         // The largest u64 and, below it, the largest u16: both ends of the fields' ranges must be
         // read exactly.
         r.parallel_reductions = 18446744073709551615u;
         r.packing_rows = 65535;
       }},
      // Id sets in any order, a repeated id counted once.
      {R"({"plans":{},"open_boundaries":[5,3,5],"early_casts":[9,1],"packing_rows":null,"parallel_reductions":0,)"
       R"("disjoint_copy_sources":false})",
       [](Recipe& r) {
         r.open_boundaries = {OperationId{3}, OperationId{5}};
         r.early_casts = {OperationId{1}, OperationId{9}};
       }},
      // A plan key given twice keeps its last value.
      {R"({"plans":{"7":)" + plan8 + R"(,"4294967295":)" + plan8 + R"(,"7":)" + plan7 +
           R"(},"open_boundaries":[],"early_casts":[],"packing_rows":null,"parallel_reductions":0,)"
           R"("disjoint_copy_sources":false})",
       [](Recipe& r) {
         // Key "7" appears first with plan 8 and last with plan 7, and plan 7 stays. This holds
         // for the entries of the plans map; a repeated field of the recipe itself is refused, as
         // the next test shows.
         r.plans[OperationId{7}] = sample_plan(7);
         r.plans[OperationId{4294967295u}] = sample_plan(8);
       }},
      // The array form, six values in field order.
      {R"([{"0":)" + plan7 + R"(},[2],[],4,2,true])",
       [](Recipe& r) {
         // In an array the position names the field, so the third value has to be present as an
         // empty list although the expected recipe has no early casts.
         r.plans[OperationId{0}] = sample_plan(7);
         r.open_boundaries = {OperationId{2}};
         r.packing_rows = 4;
         r.parallel_reductions = 2;
         r.disjoint_copy_sources = true;
       }},
  };
  for (const Case& c : cases) {
    Recipe want;
    c.want(want);
    auto got = json::read_document<Recipe>(c.text);
    ASSERT_TRUE(got) << got.error().message() << "\n" << c.text;
    EXPECT_EQ(*got, want) << c.text;
  }
  // Written back in ascending order, without repeats.
  EXPECT_EQ(json::write_document(*json::read_document<Recipe>(cases[2].text)),
            R"({"plans":{},"open_boundaries":[3,5],"early_casts":[1,9],"packing_rows":null,"parallel_reductions":0,)"
            R"("disjoint_copy_sources":false})");
}

TEST(RecipeJson, RejectsWithPosition) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The empty recipe with its plans replaced.
  auto with_plans = [](std::string_view plans) {
    // The text before the plans is nine characters long, so the replacement starts at column 10
    // and the first character of a plan key is at column 12. For "-1" the closing quote is then
    // column 14, the column expected below.
    return R"({"plans":)" + std::string(plans) +
           R"(,"open_boundaries":[],"early_casts":[],"packing_rows":null,"parallel_reductions":0,)"
           R"("disjoint_copy_sources":false})";
  };
  // A valid plan, so that in the cases on plan keys nothing but the key can be the cause of the
  // refusal.
  const std::string plan = json::write_document(sample_plan(7));
  // Errors in a plan key are reported at the key's closing quote, missing fields at the closing
  // brace, numbers out of range at their last digit. When several fields are missing, the first in
  // declaration order is named: without "plans" and "early_casts" the message speaks of `plans`.
  // Absent "packing_rows" are never reported, even where they come before the field that is named.
  const std::vector<Case> cases = {
      // Missing keys, the first in declaration order named.
      {R"({"plans":{},"open_boundaries":[],"parallel_reductions":0,"disjoint_copy_sources":false})",
       "missing field `early_casts` at line 1 column 87"},
      {R"({"open_boundaries":[],"parallel_reductions":0,"disjoint_copy_sources":false})",
       "missing field `plans` at line 1 column 76"},
      {R"({"plans":{},"open_boundaries":[],"early_casts":[],"packing_rows":null})",
       "missing field `parallel_reductions` at line 1 column 70"},
      // Repeated keys, "packing_rows" included after a null.
      {R"({"plans":{},"plans":{}})", "duplicate field `plans` at line 1 column 19"},
      {R"({"packing_rows":null,"open_boundaries":[],"packing_rows":1})",
       "duplicate field `packing_rows` at line 1 column 56"},
      // Plan keys.
      {with_plans(R"({"007":)" + plan + "}"),
       "expected a closing double quote after the number in key `007` at line 1 column 15"},
      {with_plans(R"({"-1":)" + plan + "}"), "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {with_plans(R"({"1.5":)" + plan + "}"),
       "expected a closing double quote after the number in key `1.5` at line 1 column 15"},
      {with_plans(R"({"7 ":)" + plan + "}"),
       "expected a closing double quote after the number in key `7 ` at line 1 column 14"},
      {with_plans(R"({"x":)" + plan + "}"),
       "invalid value: expected key to be a number in quotes at line 1 column 13"},
      {with_plans(R"({"4294967296":)" + plan + "}"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {with_plans("[]"), "invalid type: sequence, expected a map at line 1 column 10"},
      {with_plans(R"({"1":5})"), "invalid type: integer `5`, expected struct OperatorPlan at line 1 column 15"},
      // Values.
      {R"({"plans":{},"open_boundaries":[],"early_casts":[],"packing_rows":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 70"},
      {R"({"plans":{},"open_boundaries":[-1]})", "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"plans":{},"open_boundaries":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"plans":{},"open_boundaries":[],"early_casts":[1.0]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 51"},
      {R"({"plans":{},"open_boundaries":{}})", "invalid type: map, expected a sequence at line 1 column 31"},
      {R"({"plans":{},"open_boundaries":[],"early_casts":[],"parallel_reductions":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 74"},
      {R"({"plans":{},"open_boundaries":[],"early_casts":[],"parallel_reductions":0,"disjoint_copy_sources":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 99"},
      // The array form needs all six values, and no more.
      {R"([{},[],[],null,0])", "invalid length 5, expected struct Recipe with 6 elements at line 1 column 17"},
      {R"([{},[],[],null,0,false,1])", "invalid length 7, expected fewer elements in array at line 1 column 25"},
      {"\"recipe\"", "invalid type: string \"recipe\", expected struct Recipe at line 1 column 8"},
  };
  // Whole messages are compared, so both the wording and the position are fixed by the table.
  for (const Case& c : cases) EXPECT_EQ(outcome<Recipe>(c.text), c.want) << c.text;
}

TEST(RecipeJson, RandomRecipesRoundTrip) {
  plan_generator::PlanGenerator generate(0x7ec1);
  for (int round = 0; round < 100; ++round) {
    // The checkpoint's current recipe and its list of visited ones.
    std::vector<Recipe> recipes;
    // The list may be empty, which covers the text of an empty array as well.
    for (std::uint64_t n = generate.pick(3); n > 0; --n) recipes.push_back(generate.recipe());
    const std::string text = json::write_document(recipes);
    // No whitespace may occur in the written text, neither between tokens nor inside a string.
    ASSERT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
    auto back = json::read_document<std::vector<Recipe>>(text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, recipes) << text;
    // Writing the value read back must give the same text again, so the written form does not
    // depend on how the recipe was built.
    EXPECT_EQ(json::write_document(*back), text);
  }
}

// Removing any one key of a written recipe, at any depth, fails with that key
// named, except the keys that may be left out: the grids of an attention
// dispatch, a plan's deferred output, an axis tiling's tile stride and the
// recipe's packing rows. A key removed from a variant's one-key object leaves
// an empty object, refused as such.
TEST(RecipeJson, OnlyTheOptionalKeysMayBeLeftOut) {
  using zur_common::testing::JsonValue;
  // A step into a document: a member's key or an element's index.
  using Step = std::variant<std::string, std::size_t>;
  // Matched by name alone, wherever in the document the key occurs. A new field that may be left
  // out has to be added here, or its removal will be counted as a failure.
  const std::set<std::string> optional = {"query_key", "probability_value", "deferred_output", "tile_stride",
                                          "packing_rows"};
  // Keys made of digits only are operation ids in the plans map. Removing one gives a smaller but
  // valid recipe, so they are not candidates for removal, though the plans below them are still
  // searched.
  auto is_id = [](const std::string& key) {
    return std::ranges::all_of(key, [](char c) { return c >= '0' && c <= '9'; });
  };
  plan_generator::PlanGenerator generate(0x0b7);
  // The required keys that were really removed in some round; the checks at the end use it to make
  // sure that the random recipes were rich enough.
  std::set<std::string> dropped;
  for (int round = 0; round < 20; ++round) {
    const JsonValue document = JsonValue::parse(json::write_document(generate.recipe()));
    // Every key below the root, with the path of the object holding it.
    std::vector<std::pair<std::vector<Step>, std::string>> keys;
    // A std::function declared ahead of its body, because the lambda assigned to it below calls
    // itself through this variable.
    std::function<void(const JsonValue&, const std::vector<Step>&)> collect;
    // Takes the path by value and returns the longer copy, so the caller's path stays unchanged
    // for the next sibling.
    const auto below = [](std::vector<Step> at, Step step) {
      at.push_back(std::move(step));
      return at;
    };
    // Walks the document depth first and only records keys. Nothing is removed until the walk is
    // complete, so the members being iterated over do not change.
    collect = [&](const JsonValue& node, const std::vector<Step>& at) {
      if (node.is_object()) {
        for (const auto& [key, value] : node.members()) {
          if (!is_id(key)) keys.emplace_back(at, key);
          collect(value, below(at, key));
        }
      } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) collect(node[i], below(at, i));
      }
    };
    // The root has the empty path, so for its own keys the holder below stays at the document
    // itself.
    collect(document, {});
    for (const auto& [at, key] : keys) {
      // A fresh copy for each key, so that exactly one key is missing from the text that is read.
      JsonValue changed = document;
      JsonValue* holder = &changed;
      // Follows the path down into the copy: a string step selects a member by key, a number an
      // element by index. The path was recorded from an identical document, so each step exists.
      for (const Step& step : at) holder = std::visit([&](const auto& s) { return &(*holder)[s]; }, step);
      holder->erase(key);
      const std::string text = changed.dump();
      const std::string result = outcome<Recipe>(text);
      if (optional.contains(key)) {
        EXPECT_EQ(result, "ok") << key << "\n" << text;
        continue;
      }
      dropped.insert(key);
      // A record without one of its fields names the missing key. A variant's object held only the
      // removed key and is now empty, so its message speaks of the length and cannot name the key;
      // the position is left out of both comparisons.
      const bool named = result.starts_with("missing field `" + key + "`") ||
                         result.starts_with("invalid length 0, expected map with a single key");
      EXPECT_TRUE(named) << key << ": " << result << "\n" << text;
    }
  }
  // The draw reached the plans' deepest records.
  EXPECT_TRUE(dropped.contains("reduction_staging"));
  // Without these checks the test would still pass if the generator stopped producing such
  // records, since their keys would simply never be tried. "unfused_exchange_cycles", for one,
  // occurs only in plans whose deferred output is not null.
  EXPECT_TRUE(dropped.contains("fp8_scales"));
  EXPECT_TRUE(dropped.contains("unfused_exchange_cycles"));
}

}  // namespace
