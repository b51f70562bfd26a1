/*
 * Exercises a small JSON value type through its whole cycle: text is parsed, read or edited
 * through indexing, and compared or dumped back to compact text. Most checks compare an indexed
 * member straight with a C++ value, so they lean on the equality rules that ComparesByValue pins
 * down. Failures fall into three exception types: std::invalid_argument for malformed text,
 * std::out_of_range for a key or index that is not there, and std::logic_error for a value of the
 * wrong kind.
 */
#include "zur-common/testing/json_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace json_value_test {

namespace {

using zur_common::testing::JsonValue;

TEST(JsonValue, ReadsMembersElementsAndScalars) {
  const JsonValue v = JsonValue::parse(
      R"({"level":"INFO","fields":{"message":"merged","count":"3"},"spans":[{"name":"a"},{"name":"b"}],)"
      R"("n":18446744073709551615,"neg":-5,"x":0.5,"ok":true,"none":null})");
  EXPECT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 8u);
  EXPECT_EQ(v["level"], "INFO");
  EXPECT_EQ(v["fields"]["message"].as_string(), "merged");
  EXPECT_EQ(v["spans"].size(), 2u);
  EXPECT_EQ(v["spans"][1]["name"], std::string("b"));
  // This is 2^64 - 1, the largest std::uint64_t. Reading it by way of a double would round it to
  // 2^64, so the match shows that large integers keep their exact value.
  EXPECT_EQ(v["n"].as_u64(), 18446744073709551615u);
  EXPECT_EQ(v["neg"], -5);
  EXPECT_EQ(v["x"].as_double(), 0.5);
  EXPECT_TRUE(v["ok"].as_bool());
  EXPECT_TRUE(v["none"].is_null());
  // Null counts as empty, while a scalar such as true has size 1.
  EXPECT_EQ(v["none"].size(), 0u);
  EXPECT_EQ(v["ok"].size(), 1u);
  EXPECT_TRUE(v.contains("spans"));
  EXPECT_FALSE(v.contains("absent"));
  // Asking a string for a member answers false instead of throwing.
  EXPECT_FALSE(v["level"].contains("level"));
  std::vector<std::string> names;
  for (const JsonValue& span : v["spans"].elements()) names.push_back(span["name"].as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonValue, KeepsKeyOrderAndWritesCompactText) {
  const std::string text =
      R"({"z":1,"a":[true,false,null],"m":{"y":-2,"b":1.5,"e":1e+300},"s":"q\"\\\n\u0001é"})";
  const JsonValue v = JsonValue::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, member] : v.members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "s"}));
  EXPECT_EQ(v.dump(), R"({"z":1,"a":[true,false,null],"m":{"y":-2,"b":1.5,"e":1e300},"s":"q\"\\\n\u0001é"})");
  EXPECT_EQ(JsonValue::parse(" [ 1 , {} , [] ] \n").dump(), "[1,{},[]]");
  EXPECT_EQ(JsonValue::string("a \"b\"").dump(), R"("a \"b\"")");
  // The fraction survives, so a floating-point 2.0 does not turn into the integer 2 in text, even
  // though equality treats such numbers as the same.
  EXPECT_EQ(JsonValue::parse("2.0").dump(), "2.0");
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(JsonValue::parse(R"({"a":1,"b":2,"a":3})").dump(), R"({"a":3,"b":2})");
}

TEST(JsonValue, EditsArraysAndObjects) {
  JsonValue v = JsonValue::parse(R"({"a":{"b":1,"c":2},"d":[3]})");
  v["a"].erase("b");
  // Erasing a key that is not there does nothing, and the member "c" is still present in the dump
  // below.
  v["a"].erase("absent");
  v["d"].push_back(JsonValue::parse("4"));
  // Indexing a non-const value yields a reference into it, so the array goes from [3] to [3,4] to
  // ["x",4], with a number replaced by a string.
  v["d"][0] = JsonValue::string("x");
  EXPECT_EQ(v.dump(), R"({"a":{"c":2},"d":["x",4]})");
  JsonValue array = JsonValue::array();
  array.push_back(v["a"]);
  EXPECT_EQ(array.dump(), R"([{"c":2}])");
}

TEST(JsonValue, ComparesByValue) {
  const JsonValue v = JsonValue::parse(R"({"a":[1,{"x":"y","z":null}],"b":"1","c":7,"d":-7,"e":7.0,"f":false})");
  // Objects regardless of key order, numbers regardless of their kind.
  EXPECT_EQ(v, JsonValue::parse(R"({"f":false,"e":7,"d":-7.0,"c":7.0,"b":"1","a":[1.0,{"z":null,"x":"y"}]})"));
  EXPECT_EQ(v["c"], 7);
  EXPECT_EQ(v["c"], std::uint64_t{7});
  EXPECT_EQ(v["d"], -7);
  EXPECT_EQ(v["e"], 7u);
  EXPECT_EQ(v["f"], false);
  EXPECT_EQ(v["b"], "1");
  EXPECT_EQ(v["a"][1]["x"], std::string_view("y"));
  EXPECT_EQ(v["a"], JsonValue::parse(R"([1,{"x":"y","z":null}])"));
  EXPECT_EQ(JsonValue::parse("[]"), JsonValue::array());

  // Every difference is one: kind, value, a member more or less, order in an array.
  struct Case {
    const char* a;
    const char* b;
  };
  // The pair -1 and 18446744073709551615 shares one 64-bit pattern, so it catches a comparison
  // that ignores the sign. The pair 1.5 and 1 catches one that truncates.
  const Case differ[] = {
      {R"("1")", "1"},          {"1", "true"},           {"0", "null"},
      {"1", "2"},               {"-1", "18446744073709551615"},
      {"1.5", "1"},             {R"({"a":1})", R"({"a":1,"b":2})"},
      {R"({"a":1})", R"({"b":1})"}, {R"({"a":1})", R"({"a":"1"})"},
      {"[1,2]", "[2,1]"},       {"[1]", "[1,1]"},        {"[]", "{}"},
      {R"("a")", R"("A")"},     {"true", "false"},
  };
  for (const Case& c : differ) {
    const JsonValue a = JsonValue::parse(c.a), b = JsonValue::parse(c.b);
    // Both operand orders are tried because a subset check would pass one way: {"a":1} lies inside
    // {"a":1,"b":2}, but not the reverse.
    EXPECT_FALSE(a == b) << c.a << " vs " << c.b;
    EXPECT_FALSE(b == a) << c.b << " vs " << c.a;
    EXPECT_TRUE(a != b) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(v["b"] == 1);
  EXPECT_FALSE(v["c"] == "7");
  EXPECT_FALSE(v["c"] == 8);
  EXPECT_FALSE(v["d"] == std::uint64_t{18446744073709551609u});  // -7 as 64 bits
  // Booleans are a kind apart from numbers: false does not equal 0, and 7 does not equal true
  // further down.
  EXPECT_FALSE(v["f"] == 0);
  EXPECT_FALSE(v["f"] == true);
  EXPECT_FALSE(v["b"] == "2");
  EXPECT_FALSE(v["c"] == true);
}

TEST(JsonValue, FailedComparisonShowsTheText) {
  const JsonValue v = JsonValue::parse(R"({"b":[1,"two"]})");
  EXPECT_EQ(::testing::PrintToString(v), R"({"b":[1,"two"]})");
  // Calling the helper behind EXPECT_EQ directly returns the result as a value, so the mismatch
  // can be examined without failing this test. It lives in GoogleTest's internal namespace.
  const ::testing::AssertionResult result = ::testing::internal::CmpHelperEQ("v", "other", v, JsonValue::array());
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find(R"({"b":[1,"two"]})"), std::string::npos) << result.message();
}

TEST(JsonValue, RefusesMalformedTextAndMissingParts) {
  const char* malformed[] = {"", "{", R"({"a":1,})", "[1 2]", "01", "{} x", "nul", R"("\x")"};
  for (const char* text : malformed) {
    EXPECT_THROW(JsonValue::parse(text), std::invalid_argument) << text;
  }
  try {
    JsonValue::parse("[1,\n 2,\n x]");
    ADD_FAILURE() << "parsed";
  } catch (const std::invalid_argument& e) {
    // Lines and columns count from 1: the third line is " x]", whose first unexpected character
    // follows one space, hence column 2.
    EXPECT_NE(std::string(e.what()).find("at line 3 column 2"), std::string::npos) << e.what();
  }

  const JsonValue v = JsonValue::parse(R"({"a":[1],"s":"t"})");
  EXPECT_THROW(v["b"], std::out_of_range);
  EXPECT_THROW(v["a"][1], std::out_of_range);
  // A string key on an array and an index on a string are reported as missing parts, with the same
  // exception as an absent key.
  EXPECT_THROW(v["a"]["x"], std::out_of_range);
  EXPECT_THROW(v["s"][0], std::out_of_range);
  // std::out_of_range derives from std::logic_error, so the checks from here on would accept it
  // too.
  EXPECT_THROW(v["s"].as_u64(), std::logic_error);
  EXPECT_THROW(v["a"][0].as_string(), std::logic_error);
  EXPECT_THROW(v["a"][0].as_bool(), std::logic_error);
  // The kind is right but the value does not fit: a negative number has no unsigned form and is
  // refused, not wrapped.
  EXPECT_THROW(JsonValue::parse("-1").as_u64(), std::logic_error);
  EXPECT_THROW(v["s"].as_double(), std::logic_error);
  EXPECT_THROW(v["s"].elements(), std::logic_error);
  EXPECT_THROW(v["a"].members(), std::logic_error);
}

}  // namespace

}  // namespace json_value_test
