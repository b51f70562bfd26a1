/*
 * Checks the JSON reader from the outside: small record, enumeration and variant types are given
 * read_json overloads, and texts are read into them through read_document or a Reader. Each
 * overload hands its field or name table and its members to the Reader, which walks the text and
 * reports the first fault as a Status. The outcome helper turns a result into one string, so the
 * rejection tables can compare exact wording, line and column across target types. The remaining
 * tests compare the values read with expected ones, which is why the types carry a defaulted
 * operator==. Integer keys, nesting depth and errors deep inside a document have checks of their
 * own.
 */
#include "zur-common/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace json = zur_common::json;
using json::Field;
using json::Presence;
using json::Reader;
using json::Status;

// A small format shaped like the ones the program reads: records nested in
// lists, an enumeration, id maps and id sets, keys that may be left out.
enum class Width { Word32, Paired64 };
// Names stand in the order of the enumerators: position 0 is Word32, position 1 is Paired64.
// Reordering one list without the other would make the accepting tests read the wrong width.
constexpr std::string_view kWidthNames[] = {"Word32", "Paired64"};
// The first argument is the wording after "expected" when the JSON kind is wrong: [] read as a
// Width gives "invalid type: sequence, expected variant identifier".
Status read_json(Reader& r, Width& w) { return r.read_enum("variant identifier", kWidthNames, w); }

struct Hop {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  bool operator==(const Hop&) const = default;
};
// Keys and members are paired by position, so the table and the argument list must keep the same
// order. That order is also the array form: [2,4096] reads as tile 2, address 4096.
Status read_json(Reader& r, Hop& h) {
  static constexpr Field kFields[] = {{"tile"}, {"address"}};
  return r.read_fields("struct Hop", kFields, h.tile, h.address);
}

struct Move {
  std::uint16_t source = 0;
  std::vector<std::uint32_t> addresses;
  std::vector<Hop> hops;
  std::uint32_t words = 0;
  Width width = Width::Word32;
  bool operator==(const Move&) const = default;
};
// The element types are handled by the Reader: addresses takes a list of numbers, hops a list
// whose elements go through the Hop overload, and width accepts whatever the Width overload
// accepts. A fault inside one of them comes back as this call's Status.
Status read_json(Reader& r, Move& m) {
  static constexpr Field kFields[] = {{"source"}, {"addresses"}, {"hops"}, {"words"}, {"width"}};
  return r.read_fields("struct Move", kFields, m.source, m.addresses, m.hops, m.words, m.width);
}

struct Stage {
  std::uint32_t phase = 0;
  std::vector<Move> moves;
  bool operator==(const Stage&) const = default;
};
Status read_json(Reader& r, Stage& s) {
  static constexpr Field kFields[] = {{"phase"}, {"moves"}};
  return r.read_fields("struct Stage", kFields, s.phase, s.moves);
}

struct Plan {
  std::uint32_t version = 0;
  std::uint16_t tile_count = 0;
  std::vector<Stage> stages;
  std::map<std::uint32_t, std::string> labels;
  // Nested from the outside in: number key, then string key, then a set of numbers. The text
  // {"0":{"dma":[3,2,3]}} gives one entry 0 with one entry "dma" holding 2 and 3.
  std::map<std::uint32_t, std::map<std::string, std::set<std::uint16_t>>> traffic;
  bool operator==(const Plan&) const = default;
};
Status read_json(Reader& r, Plan& p) {
  // The fields that may be omitted come last, so an array can stop before them: [3,16,[]] is a
  // full Plan. An array that stops too early is still measured against the whole table, so [3,4]
  // is told that 5 elements were expected.
  static constexpr Field kFields[] = {
      {"version"}, {"tile_count"}, {"stages"}, {"labels", Presence::MayOmit}, {"traffic", Presence::MayOmit}};
  return r.read_fields("struct Plan", kFields, p.version, p.tile_count, p.stages, p.labels, p.traffic);
}

// A key that objects may leave out but arrays must hold.
struct Axis {
  std::uint16_t partitions = 0;
  // Empty both when an object lacks the key and when the value is null, so the two cases cannot be
  // told apart after reading.
  std::optional<std::uint16_t> stride;
  bool operator==(const Axis&) const = default;
};
Status read_json(Reader& r, Axis& a) {
  // MayOmitKey differs from MayOmit in the array form: {"partitions":4} is accepted but [4] is
  // refused with "expected struct Axis with 2 elements". An array has to write the absent value
  // out, as in [4,null].
  static constexpr Field kFields[] = {{"partitions"}, {"stride", Presence::MayOmitKey}};
  return r.read_fields("struct Axis", kFields, a.partitions, a.stride);
}

// Enumerations with data: one unit variant and one with a value; and three
// variants, one of them with named fields.
struct Operand {
  std::optional<std::uint16_t> input;  // absent: the output
  bool operator==(const Operand&) const = default;
};
Status read_json(Reader& r, Operand& o) {
  // The second member marks a variant that carries data. It decides which spellings are legal:
  // "Output" may stand as a bare string, while "Input" as a bare string is refused for lack of
  // data.
  static constexpr json::VariantName kVariants[] = {{"Output"}, {"Input", true}};
  // The callback receives the position of the matched name in kVariants and reads only the data.
  // For Output it reads nothing, so the null in {"Output":null} is dealt with by read_variant,
  // which also words the error for {"Output":5}.
  return r.read_variant("enum Operand", kVariants, [&](std::size_t i) -> Status {
    if (i == 0) {
      o.input.reset();
      return {};
    }
    // The optional must hold a number before it is dereferenced as the target of the read.
    o.input.emplace();
    return r.read(*o.input);
  });
}

// All variants share one flat struct, so members that do not belong to the chosen variant must
// keep their defaults for operator== to be meaningful.
struct Shape {
  int which = 0;  // 0 Point, 1 Circle, 2 Tag
  std::uint32_t radius = 0;
  bool filled = false;
  std::int8_t tag = 0;
  bool operator==(const Shape&) const = default;
};
Status read_json(Reader& r, Shape& s) {
  static constexpr json::VariantName kVariants[] = {{"Point"}, {"Circle", true}, {"Tag", true}};
  static constexpr Field kCircle[] = {{"radius"}, {"filled"}};
  return r.read_variant("enum Shape", kVariants, [&](std::size_t i) -> Status {
    // Clears whatever an earlier variant left behind before the new one is stored. Reading
    // {"Circle":[5,true]} therefore yields which 1, radius 5, filled true and tag 0.
    s = Shape{};
    // Relies on kVariants standing in the order of the numbers documented at the member: Point 0,
    // Circle 1, Tag 2.
    s.which = static_cast<int>(i);
    // The data of Circle is itself a record, so it may be an object or an array, and its name
    // shows up in messages: {"Circle":"Point"} fails with "expected struct variant Shape::Circle".
    if (i == 1) return r.read_fields("struct variant Shape::Circle", kCircle, s.radius, s.filled);
    if (i == 2) return r.read(s.tag);
    return {};
  });
}

// A single name gives the unknown-variant message its shortest wording, "expected `Only`". Width
// covers two names, joined by "or", and Shape covers three, listed after "one of".
enum class Solo { Only };
constexpr std::string_view kSoloNames[] = {"Only"};
Status read_json(Reader& r, Solo& s) { return r.read_enum("enum Solo", kSoloNames, s); }

// Reads a whole document as T and flattens the result to "ok" or the full message with its
// position. Every instantiation has the same signature whatever T is, so a table row can name its
// target type by storing the matching function.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::read_document<T>(text);
  return v ? std::string("ok") : v.error().message();
}

using Outcome = std::function<std::string(std::string_view)>;

// One row: the text, the reading function for its target type, and the exact message. The text is
// an owned string because the nesting rows build theirs by concatenation.
struct Rejected {
  std::string text;
  Outcome read;
  std::string want;
};

// Columns count from 1 and name the last byte taken in when the fault was known. In
// {"tile":1,"tile":2,"address":3} the second key spans columns 11 to 16, so the duplicate is
// reported at 16, its closing quote. A missing field is noticed at the closing brace, a bad number
// at its last digit, and a list or map of the wrong kind at its opening bracket. When several
// fields are missing, the first in table order is named: {"stages":[]} lacks version and
// tile_count and reports version.
TEST(JsonReader, RejectsWithExactMessagesAndPositions) {
  // A fraction or exponent makes a number floating point, so 32.0 and 1e3 are refused for integers
  // although their values are whole. An integer too wide for the target is quoted as written, but
  // 18446744073709551616 exceeds 64 bits and is reported as floating point. Depth 128 is the last
  // one accepted. In the "deep" row the object is level 1 and its prefix is 29 bytes long, so the
  // 128th bracket is level 129, at column 29 + 128 = 157. The limit thus also covers values under
  // unknown keys.
  const std::vector<Rejected> cases = {
      // Records as objects.
      {R"({"tile":1,"tile":2,"address":3})", outcome<Hop>, "duplicate field `tile` at line 1 column 16"},
      {R"({"stages":[]})", outcome<Plan>, "missing field `version` at line 1 column 13"},
      {R"({"version":3,"stages":[]})", outcome<Plan>, "missing field `tile_count` at line 1 column 25"},
      {"{\n  \"tile\": 1\n}", outcome<Hop>, "missing field `address` at line 3 column 1"},
      {R"({"stride":null})", outcome<Axis>, "missing field `partitions` at line 1 column 15"},
      {R"({"partitions":1,"stride":null,"stride":2})", outcome<Axis>, "duplicate field `stride` at line 1 column 38"},
      // Records as arrays.
      {"[7]", outcome<Stage>, "invalid length 1, expected struct Stage with 2 elements at line 1 column 3"},
      {"[1,2,3,4]", outcome<Hop>, "invalid length 4, expected fewer elements in array at line 1 column 9"},
      {"[3,4]", outcome<Plan>, "invalid length 2, expected struct Plan with 5 elements at line 1 column 5"},
      {"[3,4,[],{},{},0]", outcome<Plan>, "invalid length 6, expected fewer elements in array at line 1 column 16"},
      {"[4]", outcome<Axis>, "invalid length 1, expected struct Axis with 2 elements at line 1 column 3"},
      // Integers.
      {R"({"Input":65536})", outcome<Operand>, "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"tile":-1,"address":0})", outcome<Hop>, "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {"1.5", outcome<std::uint32_t>, "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"32.0", outcome<std::uint32_t>, "invalid type: floating point `32.0`, expected u32 at line 1 column 4"},
      {"1e3", outcome<std::uint32_t>, "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"4294967296", outcome<std::uint32_t>, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"18446744073709551616", outcome<std::uint64_t>,
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"128", outcome<std::int8_t>, "invalid value: integer `128`, expected i8 at line 1 column 3"},
      {"-129", outcome<std::int8_t>, "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"\"5\"", outcome<std::uint8_t>, "invalid type: string \"5\", expected u8 at line 1 column 3"},
      // Wrong JSON kinds.
      {R"("abc")", outcome<Hop>, "invalid type: string \"abc\", expected struct Hop at line 1 column 5"},
      {"5", outcome<Hop>, "invalid type: integer `5`, expected struct Hop at line 1 column 1"},
      {"{}", outcome<std::vector<std::uint32_t>>, "invalid type: map, expected a sequence at line 1 column 1"},
      {"[1]", outcome<std::map<std::uint32_t, std::string>>,
       "invalid type: sequence, expected a map at line 1 column 1"},
      {R"({"version":3,"tile_count":1,"stages":[],"labels":null})", outcome<Plan>,
       "invalid type: null, expected a map at line 1 column 53"},
      {"true", outcome<std::string>, "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"null", outcome<bool>, "invalid type: null, expected a boolean at line 1 column 4"},
      {"\"1.5\"", outcome<double>, "invalid type: string \"1.5\", expected f64 at line 1 column 5"},
      // Enumerations.
      {R"("x")", outcome<Solo>, "unknown variant `x`, expected `Only` at line 1 column 3"},
      {R"("word32")", outcome<Width>, "unknown variant `word32`, expected `Word32` or `Paired64` at line 1 column 8"},
      {R"({"Square":1})", outcome<Shape>,
       "unknown variant `Square`, expected one of `Point`, `Circle`, `Tag` at line 1 column 9"},
      {R"({"Input":1,"Output":null})", outcome<Operand>,
       "invalid length 2, expected map with a single key at line 1 column 19"},
      {"{}", outcome<Operand>, "invalid length 0, expected map with a single key at line 1 column 2"},
      {R"("Input")", outcome<Operand>,
       "invalid type: unit variant, expected data for variant `Input` at line 1 column 7"},
      {R"({"Circle":"Point"})", outcome<Shape>,
       "invalid type: string \"Point\", expected struct variant Shape::Circle at line 1 column 17"},
      {R"({"Output":5})", outcome<Operand>,
       "invalid type: integer `5`, expected null for unit variant `Output` at line 1 column 11"},
      {"null", outcome<Operand>, "invalid type: null, expected enum Operand at line 1 column 4"},
      {"[]", outcome<Width>, "invalid type: sequence, expected variant identifier at line 1 column 1"},
      // Trailing characters: the position of the first offending byte.
      {R"({"tile":1,"address":2} x)", outcome<Hop>, "trailing characters at line 1 column 24"},
      {"5x", outcome<std::uint32_t>, "trailing characters at line 1 column 2"},
      {"[1]\n ]", outcome<std::vector<std::uint32_t>>, "trailing characters at line 2 column 2"},
      // A leading zero: the digit after it trails the number 0, also when it is
      // the text's last byte.
      {"01", outcome<std::uint32_t>, "trailing characters at line 1 column 2"},
      {"00", outcome<std::uint32_t>, "trailing characters at line 1 column 2"},
      {"09", outcome<double>, "trailing characters at line 1 column 2"},
      {"-01", outcome<std::int32_t>, "trailing characters at line 1 column 3"},
      {"012", outcome<std::uint32_t>, "trailing characters at line 1 column 2"},
      {"01 ", outcome<std::uint32_t>, "trailing characters at line 1 column 2"},
      {"[01]", outcome<std::vector<std::uint32_t>>,
       "syntax error: unexpected number literal; expected ']' at line 1 column 3"},
      // Nesting.
      {std::string(200, '[') + std::string(200, ']'), outcome<std::vector<std::uint32_t>>,
       "recursion limit exceeded at line 1 column 129"},
      {std::string(100000, '['), outcome<std::vector<std::uint32_t>>, "recursion limit exceeded at line 1 column 129"},
      {R"({"tile":1,"address":2,"deep":)" + std::string(129, '['), outcome<Hop>,
       "recursion limit exceeded at line 1 column 157"},
      // Syntax.
      {R"({"tile" 1})", outcome<Hop>, "syntax error: unexpected number literal; expected ':' at line 1 column 9"},
      {"[1,]", outcome<std::vector<std::uint32_t>>,
       "syntax error: unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"\"a\\x\"", outcome<std::string>,
       "syntax error: invalid string: forbidden character after backslash at line 1 column 4"},
      {"\"\xff\"", outcome<std::string>,
       "syntax error: invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"1e400", outcome<double>, "number out of range at line 1 column 5"},
      // Unterminated documents.
      {R"({"tile":1,)", outcome<Hop>, "unexpected end of input while parsing an object at line 1 column 10"},
      {"[1,2", outcome<std::vector<std::uint32_t>>, "unexpected end of input while parsing a list at line 1 column 4"},
      {"\"abc", outcome<std::string>, "unexpected end of input while parsing a value at line 1 column 4"},
      {" \n ", outcome<std::string>, "unexpected end of input while parsing a value at line 2 column 1"},
  };
  for (const Rejected& c : cases) {
    // The text is cut to 80 bytes in failure output because one row holds 100000 brackets.
    EXPECT_EQ(c.read(c.text), c.want) << c.text.substr(0, 80);
  }
}

// The strict form of number keys: whatever is wrong with the key, an id map gives the same
// message. The values are valid for the map, so the key is the only possible cause.
TEST(JsonReader, RejectsMalformedIdMapKeys) {
  using IdMap = std::map<std::uint32_t, std::string>;
  using NarrowIdMap = std::map<std::uint16_t, bool>;
  // Covers leading zeros, signs, fractions, exponents, blanks on either side, an empty key, plain
  // text, and 4294967296, which is one above the largest 32-bit id.
  const std::vector<std::string> keys = {"007", "-1", "1.5", "7 ", " 7", "+7", "4294967296", "", "1e3", "x", "00"};
  for (const std::string& key : keys) {
    std::string text = "{\"" + key + "\":\"a\"}";
    // The column is that of the key's closing quote: the brace and the opening quote take columns
    // 1 and 2, the key follows, then the quote. For "007" that is 3 + 3 = 6, and for the empty key
    // 3.
    std::string want = "invalid value: expected key to be a number in quotes at line 1 column " +
                       std::to_string(key.size() + 3);
    EXPECT_EQ(outcome<IdMap>(text), want) << key;
  }
  // Keys are checked against the width of the map's ids.
  EXPECT_EQ(outcome<NarrowIdMap>(R"({"65536":true})"),
            "invalid value: expected key to be a number in quotes at line 1 column 8");
}

// Integer-keyed maps whose key faults are told apart by cause.
std::string integer_key_outcome(std::string_view text, std::uint64_t max_key, std::map<std::uint64_t, int>& out) {
  // Parsing can already fail, so its error is returned in the same string form as one from the map
  // walk; a caller need not know which stage refused.
  auto reader = Reader::parse(text);
  if (!reader) return reader.error().message();
  // "a map" and "u32" serve only as wording: a call with a limit of 5 still says "expected u32".
  // The limit itself is inclusive, as key 5 with limit 5 shows.
  Status s = reader->read_integer_key_map("a map", max_key, "u32", [&](std::uint64_t key) -> Status {
    // The callback has to read the value that belongs to the key. Indexing creates the entry or
    // finds the old one, so a repeated key is overwritten by the later value.
    return reader->read(out[key]);
  });
  return s ? std::string("ok") : s.error().message();
}

// Shows the order in which a key is judged. First it must begin with a number, with an optional
// minus sign; then nothing may follow that number; only then is the range checked. So "007" is the
// number 0 with "07" left over, "-01" is -0 with "1" left over, and "-1" is a complete number that
// lies outside the range.
TEST(JsonReader, TellsIntegerKeyFaultsApartByCause) {
  struct Case {
    std::string key;
    std::string want;
  };
  const std::string not_a_number = "invalid value: expected key to be a number in quotes";
  // The key of 23 digits fits no 64-bit integer, yet its message must quote the digits exactly as
  // written, so they cannot be rebuilt from a parsed value.
  const std::vector<Case> cases = {
      {"x", not_a_number},
      {"", not_a_number},
      {" 7", not_a_number},
      {"+7", not_a_number},
      {"-", not_a_number},
      {"-x", not_a_number},
      {"7 ", "expected a closing double quote after the number in key `7 `"},
      {"1.5", "expected a closing double quote after the number in key `1.5`"},
      {"1e3", "expected a closing double quote after the number in key `1e3`"},
      {"007", "expected a closing double quote after the number in key `007`"},
      {"00", "expected a closing double quote after the number in key `00`"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-01", "expected a closing double quote after the number in key `-01`"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"99999999999999999999999", "invalid value: integer `99999999999999999999999`, expected u32"},
  };
  for (const Case& c : cases) {
    std::map<std::uint64_t, int> out;
    // A valid entry comes first, so the fault is met in the middle of the map and not at its first
    // key.
    std::string text = "{\"0\":1,\"" + c.key + "\":2}";
    // The text ends in three bytes after the key's closing quote, namely :2}, so the quote's
    // column is the length minus 3. With key "x" the text has 13 bytes and the error is at column
    // 10.
    EXPECT_EQ(integer_key_outcome(text, 4294967295u, out),
              c.want + " at line 1 column " + std::to_string(text.size() - 3))
        << c.key;
  }
  // The widest key, "-0", a repeated key (the later value wins), and the
  // width bound of a narrow map, checked without wrapping below ten.
  std::map<std::uint64_t, int> out;
  EXPECT_EQ(integer_key_outcome(R"({"4294967295":1,"-0":2,"3":3,"3":4})", 4294967295u, out), "ok");
  EXPECT_EQ(out, (std::map<std::uint64_t, int>{{0, 2}, {3, 4}, {4294967295u, 1}}));
  out.clear();
  EXPECT_EQ(integer_key_outcome(R"({"5":1})", 5, out), "ok");
  // With limit 5 and last digit 7, a test such as (limit - digit) / 10 would wrap to a huge
  // unsigned number and let 17 through.
  EXPECT_EQ(integer_key_outcome(R"({"17":1})", 5, out), "invalid value: integer `17`, expected u32 at line 1 column 5");
  EXPECT_EQ(integer_key_outcome(R"([])", 5, out), "invalid type: sequence, expected a map at line 1 column 1");
}

TEST(JsonReader, ErrorCarriesKindAndPositionApart) {
  auto v = json::read_document<Hop>("{\"tile\":1,\n\"tile\":2}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, json::JsonErrorKind::DuplicateField);
  EXPECT_EQ(v.error().text, "duplicate field `tile`");
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 6u);
  EXPECT_EQ(zur_common::debug_string(v.error()),
            "JsonError { kind: DuplicateField, text: \"duplicate field `tile`\", line: 2, column: 6 }");
}

// The results are compared directly with plain values. A std::expected equals a value only if it
// holds one, so a failed read fails the check without a separate test for success.
TEST(JsonReader, AcceptsEveryAllowedForm) {
  // Record as array, in declaration order.
  EXPECT_EQ(json::read_document<Hop>("[2,4096]"), (Hop{2, 4096}));
  // Unknown keys are skipped with their whole value; known keys in any order; escaped key names.
  EXPECT_EQ(json::read_document<Hop>(
                R"({"note":{"a":[1,{"b":null}],"c":"x"},"addr\u0065ss":9,"extra":[[]],"tile":3,"z":-1.5e9})"),
            (Hop{3, 9}));
  // Whitespace everywhere, including after the document.
  EXPECT_EQ(json::read_document<Hop>(" \t\r\n{ \"tile\" : 1 ,\n\t\"address\"\r\n:\n2 } \n\t\r "), (Hop{1, 2}));
  // Unit variants as a string or a one-key object holding null; data variants as one-key objects.
  EXPECT_EQ(json::read_document<Width>(R"({"Word32":null})"), Width::Word32);
  EXPECT_EQ(json::read_document<Width>(R"( "Paired64" )"), Width::Paired64);
  EXPECT_EQ(json::read_document<Operand>(R"({"Input":65535})"), (Operand{65535}));
  EXPECT_EQ(json::read_document<Operand>(R"({"Output":null})"), (Operand{}));
  EXPECT_EQ(json::read_document<Shape>(R"({"Circle":[5,true]})"), (Shape{1, 5, true, 0}));
  // -128 is the lowest 8-bit value, accepted here while the rejection table refuses 128 and -129.
  // The members of Circle stay at their defaults.
  EXPECT_EQ(json::read_document<Shape>(R"({"Tag":-128})"), (Shape{2, 0, false, -128}));
  // Equals a default Shape because Point is variant 0 and carries no data.
  EXPECT_EQ(json::read_document<Shape>(R"("Point")"), (Shape{}));
  // Keys that may be left out; null reads as absent.
  EXPECT_EQ(json::read_document<Axis>(R"({"partitions":4})"), (Axis{4, std::nullopt}));
  EXPECT_EQ(json::read_document<Axis>("[4,null]"), (Axis{4, std::nullopt}));
  EXPECT_EQ(json::read_document<Axis>("[4,8]"), (Axis{4, 8}));
  // Id maps: a repeated key replaces the earlier value; the widest id key.
  EXPECT_EQ((json::read_document<std::map<std::uint32_t, std::string>>(
                R"({"3":"a","1":"b","3":"c","0":"d","4294967295":"e"})")),
            (std::map<std::uint32_t, std::string>{{0, "d"}, {1, "b"}, {3, "c"}, {4294967295u, "e"}}));
  EXPECT_EQ((json::read_document<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})")),
            (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
  // Id sets: any order, repeats kept once.
  EXPECT_EQ(json::read_document<std::set<std::uint16_t>>("[5,1,5,3,1]"), (std::set<std::uint16_t>{1, 3, 5}));
  // Integer extremes and floats.
  EXPECT_EQ(json::read_document<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // The lowest 64-bit value has a magnitude one larger than the highest, so it cannot be read by
  // negating a positive 64-bit number.
  EXPECT_EQ(json::read_document<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::read_document<std::int64_t>("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::read_document<std::int8_t>("-128"), -128);
  // A minus sign alone does not rule out an unsigned target: negative zero is still zero.
  EXPECT_EQ(json::read_document<std::uint32_t>("-0"), 0u);
  EXPECT_EQ(json::read_document<std::uint32_t>("10"), 10u);
  EXPECT_EQ(json::read_document<std::int32_t>("-90"), -90);
  // A floating-point target also takes numbers written as integers, here 1 and -2.
  EXPECT_EQ((json::read_document<std::vector<double>>("[1,-2,0.125,1e3]")), (std::vector<double>{1, -2, 0.125, 1000}));
  // Deepest accepted nesting.
  std::string deep = std::string(127, '[') + "[5]" + std::string(127, ']');
  auto reader = Reader::parse(deep);
  ASSERT_TRUE(reader);
  // The Reader is driven by hand since the depth matters here and not a target type. Skipping must
  // consume the whole nested value, which at_end then confirms.
  reader->skip_value();
  EXPECT_TRUE(reader->at_end());
}

TEST(JsonReader, ReadsANestedDocumentInEitherRecordForm) {
  // The expected value is built independently of both texts, so the two forms are checked against
  // it and not merely against each other.
  const Plan want{3,
                  16,
                  {Stage{0, {Move{1, {256, 512}, {Hop{2, 1024}, Hop{3, 1024}}, 4, Width::Paired64}}}, Stage{1, {}}},
                  {{1, "second"}, {0, "first \"one\""}},
                  {{0, {{"dma", {3, 2}}}}}};
  // Keys are deliberately out of order in the second hop and the second stage, and the traffic
  // list repeats 3, which the set keeps once.
  const std::string as_objects =
      R"({"version":3,"tile_count":16,"stages":[{"phase":0,"moves":[{"source":1,"addresses":[256,512],)"
      R"("hops":[{"tile":2,"address":1024},{"address":1024,"tile":3}],"words":4,"width":"Paired64"}]},)"
      R"({"moves":[],"phase":1}],"labels":{"1":"second","0":"first \"one\""},"traffic":{"0":{"dma":[3,2,3]}}})";
  // Only records turn into arrays; maps remain objects in this form. The width uses the one-key
  // object spelling, so that spelling is tried inside a record too.
  const std::string as_arrays =
      R"([3,16,[[0,[[1,[256,512],[[2,1024],[3,1024]],4,{"Paired64":null}]]],[1,[]]],)"
      R"({"0":"first \"one\"","1":"second"},{"0":{"dma":[2,3]}}])";
  EXPECT_EQ(json::read_document<Plan>(as_objects), want);
  EXPECT_EQ(json::read_document<Plan>(as_arrays), want);
  // The optional maps may be left out of both forms.
  const Plan bare{3, 16, {}, {}, {}};
  // With both maps left out, the members keep their empty defaults, which is what bare holds.
  EXPECT_EQ(json::read_document<Plan>(R"({"stages":[],"tile_count":16,"version":3})"), bare);
  EXPECT_EQ(json::read_document<Plan>("[3,16,[]]"), bare);
}

TEST(JsonReader, ErrorsInsideNestedValuesPointAtTheValue) {
  const std::string text =
      "{\n  \"version\": 3,\n  \"tile_count\": 16,\n  \"stages\": [\n    {\"phase\": 0, \"moves\": [\n"
      "      {\"source\": 1, \"addresses\": [256, 5.5], \"hops\": [], \"words\": 1, \"width\": \"Word32\"}\n"
      "    ]}\n  ]\n}";
  EXPECT_EQ(outcome<Plan>(text), "invalid type: floating point `5.5`, expected u32 at line 6 column 42");
}

}  // namespace
