/*
 * Compares the JSON writer's output byte for byte, in its compact and pretty styles. One helper
 * drives the streaming interface through nested containers, and the same call sequence is checked
 * in both styles. The remaining cases use write_document, which returns the text of a single
 * value. Any change to spacing, escaping or number format shows up here as a mismatch.
 */
#include "zur-common/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace json = zur_common::json;

// Builds one document that mixes the container and field forms, and returns its text. The writer
// appends to out, which therefore has to outlive it. Inside an object a value needs a name first,
// either from key() before a separate write or begin call, or from field(), which does both. Each
// begin call is paired with its end.
std::string nested_sample(json::Style style) {
  std::string out;
  json::Writer w(out, style);
  w.begin_object();
  w.field("name", "a\"b");
  w.field("count", 3u);
  w.key("items");
  w.begin_array();
  w.write(1);
  w.write(-2);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  // std::map orders these keys as numbers, so 9 comes before 10 although they are written as
  // strings; text order would put "10" first.
  w.field("map", std::map<std::uint32_t, bool>{{10, true}, {9, false}});
  w.field("set", std::set<std::uint16_t>{3, 1});
  w.key("variant");
  // A variant with content becomes an object with one member, {"Input":7}, while a unit variant is
  // just its name as a string.
  w.begin_variant("Input");
  w.write(7u);
  w.end_variant();
  w.key("unit");
  w.unit_variant("Output");
  w.field("none", std::optional<int>{});
  w.field("ratio", 0.5);
  w.end_object();
  // Holds here because the outermost object has been closed.
  EXPECT_TRUE(w.complete());
  return out;
}

TEST(JsonWriter, CompactAndPrettyBytes) {
  EXPECT_EQ(nested_sample(json::Style::Compact),
            R"({"name":"a\"b","count":3,"items":[1,-2,{},[]],"map":{"9":false,"10":true},"set":[1,3],)"
            R"("variant":{"Input":7},"unit":"Output","none":null,"ratio":0.5})");
  // Pretty style indents by two spaces, keeps empty containers on one line as {} or [], and ends
  // without a newline.
  EXPECT_EQ(nested_sample(json::Style::Pretty),
            "{\n"
            "  \"name\": \"a\\\"b\",\n"
            "  \"count\": 3,\n"
            "  \"items\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"map\": {\n"
            "    \"9\": false,\n"
            "    \"10\": true\n"
            "  },\n"
            "  \"set\": [\n"
            "    1,\n"
            "    3\n"
            "  ],\n"
            "  \"variant\": {\n"
            "    \"Input\": 7\n"
            "  },\n"
            "  \"unit\": \"Output\",\n"
            "  \"none\": null,\n"
            "  \"ratio\": 0.5\n"
            "}");
  EXPECT_EQ(json::write_document(std::vector<int>{}, json::Style::Pretty), "[]");
  EXPECT_EQ(json::write_document(std::map<std::string, int>{}, json::Style::Pretty), "{}");
  EXPECT_EQ(json::write_document(std::vector<std::vector<int>>{{}, {1}}, json::Style::Pretty), "[\n  [],\n  [\n    1\n  ]\n]");
}

TEST(JsonWriter, ScalarForms) {
  struct Case {
    std::string got;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {json::write_document(std::string("\"\\\n\r\t\b\f\x01\x1f\x7f/ \xc3\xa9 \xf0\x9f\x98\x80")),
       "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/ \xc3\xa9 \xf0\x9f\x98\x80\""},
      {json::write_document(std::string("\x00\x0b\x1a", 3)), "\"\\u0000\\u000b\\u001a\""},
      {json::write_document(std::string()), "\"\""},
      {json::write_document(1.0), "1.0"},
      {json::write_document(0.125), "0.125"},
      {json::write_document(-0.0), "-0.0"},
      {json::write_document(0.1), "0.1"},
      {json::write_document(-2.5), "-2.5"},
      {json::write_document(1e20), "1e20"},
      {json::write_document(1e-7), "1e-7"},
      {json::write_document(5e-324), "5e-324"},
      {json::write_document(1.7976931348623157e308), "1.7976931348623157e308"},
      {json::write_document(std::nan("")), "null"},
      {json::write_document(inf), "null"},
      {json::write_document(-inf), "null"},
      {json::write_document(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json::write_document(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json::write_document(std::int8_t{-5}), "-5"},
      {json::write_document(std::uint8_t{200}), "200"},
      {json::write_document(std::uint32_t{0}), "0"},
      {json::write_document(true), "true"},
      {json::write_document(std::optional<std::uint16_t>{7}), "7"},
      {json::write_document(std::map<std::uint64_t, int>{{2, 0}, {10, 1}, {9, 2}}), R"({"2":0,"9":2,"10":1})"},
      {json::write_document(std::map<std::string, int>{{"b", 1}, {"a\n", 2}}), R"({"a\n":2,"b":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
