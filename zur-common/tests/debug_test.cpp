/*
 * Checks the debug text of values, built from overloads of write_debug, and the escaping of raw
 * text for messages. The sample types below describe themselves to a DebugWriter as a record, a
 * tuple or a unit, and debug_string turns them, alone or nested in containers, into one line of
 * text. The tests are tables of values and exact expected texts, with round trips through the C
 * library's parsers for floating-point numbers.
 */
#include "zur-common/debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

struct Name {
  int a;
  std::string b;
};
// The overload sits in the same namespace as its type, so argument-dependent lookup finds it from
// inside the library's templates, also when a Name is nested in an optional or a vector.
void write_debug(zur_common::DebugWriter& w, const Name& n) { w.record("Name").field("a", n.a).field("b", n.b).finish(); }

struct Empty {};
// A record finished without fields prints its name alone, with no braces.
void write_debug(zur_common::DebugWriter& w, const Empty&) { w.record("Empty").finish(); }

struct Pair {
  int x, y;
};
void write_debug(zur_common::DebugWriter& w, const Pair& p) { w.tuple("Pair").item(p.x).item(p.y).finish(); }

struct ValueId {
  std::uint32_t v;
};
void write_debug(zur_common::DebugWriter& w, const ValueId& id) { w.tuple("ValueId").item(id.v).finish(); }

// The values print by name, with no number or enclosing type.
enum class Order { RowMajor, Unit };
void write_debug(zur_common::DebugWriter& w, Order o) { w.unit(o == Order::RowMajor ? "RowMajor" : "Unit"); }

using zur_common::debug_string;

TEST(DebugText, NestedValues) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Strings are quoted and escaped at any depth, whereas the names of records and fields are bare.
  // The 8-bit 200 must print as a number, not as a character, and the largest 64-bit value must
  // not pass through a signed type. The set is given as 3, 1 but prints in its own sorted order.
  const std::vector<Case> cases = {
      {debug_string(std::optional<std::vector<int>>(std::vector<int>{0, 1, 2})), "Some([0, 1, 2])"},
      {debug_string(Name{1, "x\"y"}), "Name { a: 1, b: \"x\\\"y\" }"},
      {debug_string(std::map<int, std::optional<int>>{{1, std::nullopt}}), "{1: None}"},
      {debug_string(Order::Unit), "Unit"},
      {debug_string(Pair{1, 2}), "Pair(1, 2)"},
      {debug_string(Empty{}), "Empty"},
      {debug_string(ValueId{7}), "ValueId(7)"},
      {debug_string(std::set<int>{3, 1}), "{1, 3}"},
      {debug_string(std::vector<int>{}), "[]"},
      {debug_string(std::map<int, int>{}), "{}"},
      {debug_string(std::tuple<int, bool>{1, true}), "(1, true)"},
      {debug_string(std::pair<std::string, int>{"k", 2}), "(\"k\", 2)"},
      {debug_string(std::vector<std::optional<Name>>{std::nullopt, Name{2, ""}}), "[None, Some(Name { a: 2, b: \"\" })]"},
      {debug_string(std::string("tab\there\nnl\\")), "\"tab\\there\\nnl\\\\\""},
      {debug_string(std::string("\x01")), "\"\\u{1}\""},
      {debug_string(std::filesystem::path("/tmp/a b")), "\"/tmp/a b\""},
      {debug_string(false), "false"},
      {debug_string(std::int64_t{-5}), "-5"},
      {debug_string(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {debug_string(std::uint8_t{200}), "200"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DebugText, FloatsAreShortestRoundTripWithPointZero) {
  struct Case {
    double v;
    const char* want;
  };
  // Whole values keep ".0" so that they still read as floating point, but the exponent form goes
  // without it: 123456.0 against 1e20. Negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},       {0.125, "0.125"}, {-2.0, "-2.0"},    {0.1, "0.1"},
      {0.0, "0.0"},       {-0.0, "-0.0"},   {1e20, "1e20"},    {1.5e-7, "1.5e-7"},
      {123456.0, "123456.0"}, {std::numeric_limits<double>::infinity(), "inf"}, {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.v), c.want) << c.want;
  // The comparison is exact, so a single lost digit fails it. 5e-324 is the smallest positive
  // double and 1.0 / 3.0 needs the full precision. NaN can't be in this list, as it never equals
  // itself.
  for (double v : {0.1, 1.0 / 3.0, 1e300, 5e-324, 123.456, 1e21}) {
    EXPECT_EQ(std::strtod(debug_string(v).c_str(), nullptr), v);
  }
  EXPECT_EQ(debug_string(0.5f), "0.5");
}

TEST(DebugText, FloatsPrintByTheirOwnPrecision) {
  struct Case {
    float v;
    const char* want;
  };
  // The shortest digits are chosen among floats, not doubles: one third needs only 0.33333334 to
  // be told from its neighbours. The extremes are the largest float, 3.4028235e38, and the
  // smallest positive one, 1e-45.
  const Case cases[] = {
      {0.1f, "0.1"},       {0.125f, "0.125"},       {1.0f, "1.0"},
      {-3.0f, "-3.0"},     {0.3f, "0.3"},           {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216.0"}, {1e20f, "1e20"},  {1.5e-7f, "1.5e-7"},
      {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"}, {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "inf"}, {std::nanf(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.v), c.want) << c.want;
  // Each text reads back as the same float, inside containers too; a double
  // keeps its own, longer form.
  for (float v : {0.1f, 2.0f / 3.0f, 1e-38f, 123.456f, 7e10f}) {
    EXPECT_EQ(std::strtof(debug_string(v).c_str(), nullptr), v);
  }
  EXPECT_EQ(debug_string(std::vector<float>{0.1f, 2.5f}), "[0.1, 2.5]");
  EXPECT_EQ(debug_string(std::optional<float>{0.2f}), "Some(0.2)");
  // Widening 0.1f keeps its exact value, which is not the double nearest to 0.1, so the longer
  // text is right here.
  EXPECT_EQ(debug_string(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Text read from a file reaches error messages: whatever its bytes, what is
// printed is well-formed UTF-8 with nothing a terminal would act on.
TEST(DebugText, PrintableTextEscapesWhatIsNotText) {
  struct Case {
    std::string_view raw;
    std::string_view printed;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain 'quoted' \\ \"text\"", "plain 'quoted' \\ \"text\""},
      {"== '\0' [\xC0 == \0]"sv, "== '\\0' [\\x{c0} == \\0]"},
      {"tab\tline\nbell\x07" "del\x7F", "tab\\tline\\nbell\\u{7}del\\u{7f}"},
      {"é 日本 \U0001F600", "é 日本 \U0001F600"},
      {"\xE6\x97", "\\x{e6}\\x{97}"},                  // a sequence cut short
      {"\xC0\xAF \xE0\x80\xAF", "\\x{c0}\\x{af} \\x{e0}\\x{80}\\x{af}"},  // overlong forms
      {"\xED\xA0\x80", "\\x{ed}\\x{a0}\\x{80}"},          // a surrogate
      {"\xF4\x90\x80\x80 \xF8", "\\x{f4}\\x{90}\\x{80}\\x{80} \\x{f8}"},  // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(zur_common::printable_text(c.raw), c.printed) << c.printed;
}

// The dbg wrapper lets a value with a write_debug overload be passed straight to fmt.
TEST(DebugText, FmtBridge) { EXPECT_EQ(fmt::format("<{}>", zur_common::dbg(Pair{3, 4})), "<Pair(3, 4)>"); }

}  // namespace
