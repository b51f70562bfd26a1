// The generic JSON tree the fixture manifest and the calibration file are
// read into: lookups by key with missing keys as null, repeated keys refused
// at any depth, and the layer's own errors, with real positions, for values
// of the wrong kind or range.
#include "quorvel/reference_fixture/json_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rf = quorvel::reference_fixture;
namespace json = zur_common::json;

// A failed parse is recorded without ending the test, and an empty value comes back so the caller
// can go on. JsonRef only points into the tree, so callers keep the returned value in a local that
// outlives each reference taken from it.
rf::JsonValue parsed_json(const std::string& text) {
  auto value = rf::parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message());
  return value ? std::move(*value) : rf::JsonValue{};
}

TEST(ReferenceFixtureJsonValue, LooksUpNestedValuesAndReadsMissingKeysAsNull) {
  // The list holds one element of each scalar kind, and "z" is present with the value 0, so
  // presence and truth can be checked apart.
  const auto doc = parsed_json(R"({"a": {"b": [1, -2, 2.5, "s", true, null]}, "z": 0})");
  const rf::JsonRef root(doc);
  const auto* list = root["a"]["b"].array();
  // The checks below dereference the pointer and index up to 5, so a null list or a wrong size has
  // to end the test here.
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ(rf::JsonRef((*list)[0]).i64(), 1);
  EXPECT_EQ(rf::JsonRef((*list)[1]).i64(), -2);
  EXPECT_EQ(rf::JsonRef((*list)[2]).kind(), json::ValueKind::Float);
  EXPECT_EQ(*rf::JsonRef((*list)[3]).string(), "s");
  EXPECT_TRUE(rf::JsonRef((*list)[4]).is_true());
  EXPECT_EQ(rf::JsonRef((*list)[5]).kind(), json::ValueKind::Null);
  // Missing keys, and keys of values that are no objects, read as null.
  EXPECT_EQ(root["missing"].value, nullptr);
  // "b" is an array, so a lookup by name in it finds nothing and is no error.
  EXPECT_EQ(root["a"]["b"]["c"].value, nullptr);
  // A lookup on a missing value gives another missing value, so a chain of keys needs no check at
  // each level.
  EXPECT_EQ(root["missing"]["deeper"].kind(), json::ValueKind::Null);
  EXPECT_TRUE(root.has("z"));
  EXPECT_FALSE(root.has("missing"));
  EXPECT_FALSE(root["z"].is_true());
}

TEST(ReferenceFixtureJsonValue, RefusesARepeatedKeyAtAnyDepth) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The position is the closing quote of the repeated key: in the first text the second "a" spans
  // columns 10 to 12. The second text repeats the key inside an array element and on a new line,
  // where columns count from 1 again.
  const std::vector<Case> cases = {
      {R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12"},
      {"{\"cases\": [{\"name\": \"x\",\n \"name\": \"y\"}]}", "duplicate field `name` at line 2 column 7"},
  };
  for (const Case& c : cases) {
    const auto value = rf::parse_json_value(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().kind, json::JsonErrorKind::DuplicateField);
    EXPECT_EQ(value.error().message(), c.message);
  }
  // The same key in two different objects is no repeat.
  EXPECT_TRUE(rf::parse_json_value(R"([{"a": 1}, {"a": 2}])").has_value());
}

TEST(ReferenceFixtureJsonValue, PassesTheLayersParseErrorsThrough) {
  // In order: a key with no value, a complete document followed by another, and an array still
  // open when the text ends.
  const std::vector<std::pair<std::string, json::JsonErrorKind>> cases = {
      {"{\"a\": }", json::JsonErrorKind::Syntax},
      {"{} []", json::JsonErrorKind::TrailingCharacters},
      {"[1, 2", json::JsonErrorKind::UnexpectedEnd},
  };
  for (const auto& [text, kind] : cases) {
    const auto value = rf::parse_json_value(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().kind, kind) << text;
  }
}

TEST(ReferenceFixtureJsonValue, TypedReadsReportTheLayersErrorsWithPositions) {
  // The three source lines and their spacing fix the positions expected below, so an edit to this
  // text moves the columns. The number under "wide" is 2^63, one above the largest i64; it still
  // parses, and only the typed read refuses it.
  const auto doc = parsed_json("{\"ok\": [2, 3, -0],\n \"neg\": [1, -1], \"big\": [4294967296], \"text\": [\"4\"],\n"
                               " \"obj\": {}, \"wide\": 9223372036854775808, \"f\": 1.5}");
  const rf::JsonRef root(doc);
  // Minus zero counts as 0 and is accepted as unsigned. Comparing the result object itself means a
  // failed read simply compares unequal.
  EXPECT_EQ(root["ok"].u32_list(), (std::vector<std::uint32_t>{2, 3, 0}));

  struct Case {
    const char* key;
    json::JsonErrorKind kind;
    std::string message;
  };
  // A scalar is reported at its last character: -1 takes columns 13 and 14, so column 14. The
  // empty map is reported at its opening brace, column 9. 4294967296 is 2^32, one above the
  // largest u32.
  const std::vector<Case> lists = {
      // A missing key is reported where its object closes.
      {"missing", json::JsonErrorKind::InvalidType, "invalid type: null, expected a sequence at line 3 column 50"},
      {"neg", json::JsonErrorKind::InvalidValue, "invalid value: integer `-1`, expected u32 at line 2 column 14"},
      {"big", json::JsonErrorKind::InvalidValue,
       "invalid value: integer `4294967296`, expected u32 at line 2 column 35"},
      {"text", json::JsonErrorKind::InvalidType, "invalid type: string \"4\", expected u32 at line 2 column 50"},
      {"obj", json::JsonErrorKind::InvalidType, "invalid type: map, expected a sequence at line 3 column 9"},
  };
  for (const Case& c : lists) {
    const auto list = root[c.key].u32_list();
    ASSERT_FALSE(list.has_value()) << c.key;
    EXPECT_EQ(list.error().kind, c.kind) << c.key;
    EXPECT_EQ(list.error().message(), c.message) << c.key;
  }

  EXPECT_EQ(rf::JsonRef(doc)["ok"].i64().error().kind, json::JsonErrorKind::InvalidType);
  EXPECT_EQ(root["wide"].i64().error().message(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 3 column 39");
  // A fraction is a wrong type for i64, while an integer that is too large is a wrong value.
  EXPECT_EQ(root["f"].i64().error().message(), "invalid type: floating point `1.5`, expected i64 at line 3 column 49");
}

}  // namespace
