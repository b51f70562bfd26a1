// Record and variant tables: the one description both directions use.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zur-common/json/reader.hpp"
#include "zur-common/json/record.hpp"
#include "zur-common/json/tagged.hpp"
#include "zur-common/json/writer.hpp"

namespace {

namespace json = zur_common::json;
using json::Presence;
using json::Reader;
using json::Status;
using json::Writer;

// A pair written as "lo-hi": a member with a form of its own.
struct Span {
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  bool operator==(const Span&) const = default;
};
// std::to_string takes the bytes as integers and so gives digits; appending a uint8_t to a string
// directly would add a raw character. {1, 3} becomes "1-3".
void write_span(Writer& w, const Span& s) { w.string(std::to_string(s.lo) + "-" + std::to_string(s.hi)); }
// The counterpart of write_span. "2-4" has its dash at index 1, so the part before it gives lo 2
// and the part after it gives hi 4.
Status read_span(Reader& r, Span& s) {
  auto text = r.read_str();
  // Passes the reader's own error on, so a number in place of the string yields "expected a
  // string" with the position of that number.
  if (!text) return std::unexpected(std::move(text.error()));
  std::size_t dash = text->find('-');
  s.lo = static_cast<std::uint8_t>(std::stoi(std::string(text->substr(0, dash))));
  s.hi = static_cast<std::uint8_t>(std::stoi(std::string(text->substr(dash + 1))));
  return {};
}

struct Grid {
  // The defaults are not zero, so a member that was never read is visible as 1.
  std::uint16_t rows = 1;
  std::uint16_t columns = 1;
  Span span;
  std::optional<std::uint16_t> stride;  // the object form may leave it out
  std::vector<std::uint32_t> notes;     // both forms may leave it out
  bool operator==(const Grid&) const = default;
};
// The order of the fields is the order of keys when writing and of elements in the array form, so
// moving a line changes both. The span entry names its own read and write functions; the other
// members use the form of their type.
constexpr auto kGrid = json::record<Grid>(
    "struct Grid",
    json::field<&Grid::rows>("rows"),
    json::field<&Grid::columns>("columns"),
    json::field<&Grid::span, read_span, write_span>("span"),
    json::field<&Grid::stride>("stride", Presence::MayOmitKey),
    json::field<&Grid::notes>("notes", Presence::MayOmit));
// These two overloads tie the type to its table, so that write_document, read_document and
// containers of Grid can handle it without naming kGrid.
void write_json(Writer& w, const Grid& g) { kGrid.write(w, g); }
Status read_json(Reader& r, Grid& g) { return kGrid.read(r, g); }

struct Operand {
  struct Output {
    bool operator==(const Output&) const = default;
  };
  struct Input {
    std::uint16_t index = 0;
    bool operator==(const Input&) const = default;
  };
  // Output comes first and is therefore what a default Operand holds.
  std::variant<Output, Input, Grid> value;
  bool operator==(const Operand&) const = default;
};
// Three ways to describe an alternative: a type alone is a unit variant written as a bare string,
// a member pointer writes just that member, as in {"Input":3}, and a pointer to a record table
// nests that record under the name.
constexpr auto kOperand = json::tagged<&Operand::value>("enum Operand", json::alternative<Operand::Output>("Output"),
                                                        json::alternative<&Operand::Input::index>("Input"),
                                                        json::alternative<&kGrid>("Tiled"));
void write_json(Writer& w, const Operand& o) { kOperand.write(w, o); }
Status read_json(Reader& r, Operand& o) { return kOperand.read(r, o); }

template <class T>
std::string outcome(std::string_view text) {
  auto v = json::read_document<T>(text);
  return v ? std::string("ok") : v.error().message();
}

TEST(JsonRecord, WritesEveryKeyInTableOrder) {
  const Grid grid{4, 8, {1, 3}, std::nullopt, {7}};
  // MayOmitKey and MayOmit only loosen reading. The writer still puts out every key, so the empty
  // stride becomes null and an empty notes list, in the next check, becomes [].
  EXPECT_EQ(json::write_document(grid), R"({"rows":4,"columns":8,"span":"1-3","stride":null,"notes":[7]})");
  EXPECT_EQ(json::write_document(Grid{2, 2, {}, 5, {}}, json::Style::Pretty),
            "{\n  \"rows\": 2,\n  \"columns\": 2,\n  \"span\": \"0-0\",\n  \"stride\": 5,\n  \"notes\": []\n}");
  // A list of all three alternatives shows that the tagged form works for elements and that a
  // record under a tag looks the same as at the top level.
  EXPECT_EQ(json::write_document(std::vector<Operand>{{Operand::Output{}}, {Operand::Input{3}}, {grid}}),
            R"(["Output",{"Input":3},{"Tiled":{"rows":4,"columns":8,"span":"1-3","stride":null,"notes":[7]}}])");
}

TEST(JsonRecord, ReadsEveryFormTheLayerAccepts) {
  struct Case {
    std::string text;
    Grid want;
  };
  // The rows go through an object in reverse order, an object with an unknown key and both
  // optional fields left out, a full array, and an array that ends before notes.
  const std::vector<Case> cases = {
      {R"({"notes":[1],"stride":2,"span":"0-9","columns":3,"rows":5})", {5, 3, {0, 9}, 2, {1}}},
      {R"({"rows":5,"columns":3,"span":"1-1","unknown":[{}]})", {5, 3, {1, 1}, std::nullopt, {}}},
      {R"([5,3,"2-4",null,[6,7]])", {5, 3, {2, 4}, std::nullopt, {6, 7}}},
      {R"([5,3,"2-4",9])", {5, 3, {2, 4}, 9, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(json::read_document<Grid>(c.text), c.want) << c.text;

  EXPECT_EQ(json::read_document<Operand>(R"({"Output":null})"), (Operand{Operand::Output{}}));
  EXPECT_EQ(json::read_document<Operand>(R"({"Input":65535})"), (Operand{Operand::Input{65535}}));
  // The record under a tag accepts the array form too, here with stride written as null and notes
  // left out.
  EXPECT_EQ(json::read_document<Operand>(R"({"Tiled":[1,2,"3-4",null]})"), (Operand{Grid{1, 2, {3, 4}, {}, {}}}));
}

TEST(JsonRecord, RefusesWithTheLayersMessages) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A three-element array is too short because stride may be absent only from objects. It needs at
  // least four elements, yet the message counts the whole table of 5.
  const std::vector<Case> cases = {
      {R"({"rows":1,"span":"0-0"})", "missing field `columns` at line 1 column 23"},
      {R"({"rows":1,"rows":2})", "duplicate field `rows` at line 1 column 16"},
      {"[1,2]", "invalid length 2, expected struct Grid with 5 elements at line 1 column 5"},
      {"[1,2,\"0-0\"]", "invalid length 3, expected struct Grid with 5 elements at line 1 column 11"},
      {"[1,2,\"0-0\",null,[],0]", "invalid length 6, expected fewer elements in array at line 1 column 21"},
      {"7", "invalid type: integer `7`, expected struct Grid at line 1 column 1"},
      {R"({"rows":1,"columns":65536,"span":"0-0"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 25"},
      {R"({"rows":1,"columns":1,"span":3})", "invalid type: integer `3`, expected a string at line 1 column 30"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<Grid>(c.text), c.want) << c.text;

  // The same faults seen through the variant table. The row for Tiled shows that a wrong payload
  // is described by the record's name, "struct Grid", and not by that of the enumeration.
  const std::vector<Case> variants = {
      {R"("Spare")", "unknown variant `Spare`, expected one of `Output`, `Input`, `Tiled` at line 1 column 7"},
      {R"("Input")", "invalid type: unit variant, expected data for variant `Input` at line 1 column 7"},
      {R"({"Output":1})", "invalid type: integer `1`, expected null for unit variant `Output` at line 1 column 11"},
      {R"({"Tiled":"x"})", "invalid type: string \"x\", expected struct Grid at line 1 column 12"},
      {R"({"Input":1,"Output":null})", "invalid length 2, expected map with a single key at line 1 column 19"},
      {"[]", "invalid type: sequence, expected enum Operand at line 1 column 1"},
  };
  for (const Case& c : variants) EXPECT_EQ(outcome<Operand>(c.text), c.want) << c.text;
}

// A record is read into a fresh value: a key left out reads as the member's
// default whatever the target held, and a failed read changes nothing.
TEST(JsonRecord, ReplacesTheTargetOnlyWhenTheWholeValueWasRead) {
  // Every member differs from its default, so a value left over from the target cannot be mistaken
  // for a freshly read one.
  const Grid held{9, 9, {9, 9}, 9, {9}};
  // Reads through the table into an existing object, since read_document returns a new value and
  // could not show what happens to an old one. The lambda returns a value, which rules out gtest's
  // ASSERT macros here, as they need a void function.
  auto read_into = [](Grid& target, std::string_view text) {
    auto reader = Reader::parse(text);
    EXPECT_TRUE(reader);
    return kGrid.read(*reader, target);
  };
  Grid target = held;
  EXPECT_TRUE(read_into(target, R"({"rows":1,"columns":2,"span":"3-4"})"));
  EXPECT_EQ(target, (Grid{1, 2, {3, 4}, std::nullopt, {}}));
  target = held;
  // The fault is the last element of the last field, when the other members have already been
  // read. It is the latest point at which a partly filled result could leak into the target.
  EXPECT_FALSE(read_into(target, R"({"rows":1,"columns":2,"span":"3-4","notes":[1,-1]})"));
  EXPECT_EQ(target, held);

  Operand operand{Operand::Input{5}};
  // The tag already selects Tiled and rows is valid before columns fails on a boolean. The operand
  // must still hold Input 5 and not a half-read Grid.
  auto reader = Reader::parse(R"({"Tiled":{"rows":1,"columns":true}})");
  ASSERT_TRUE(reader);
  EXPECT_FALSE(kOperand.read(*reader, operand));
  EXPECT_EQ(operand, (Operand{Operand::Input{5}}));
}

}  // namespace
