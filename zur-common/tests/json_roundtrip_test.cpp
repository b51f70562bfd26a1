// Random nested records, described by field and variant tables, written in
// both styles must read back equal and write again to the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zur-common/json/reader.hpp"
#include "zur-common/json/record.hpp"
#include "zur-common/json/tagged.hpp"
#include "zur-common/json/writer.hpp"

namespace {

namespace json = zur_common::json;
using json::Reader;
using json::Status;
using json::Writer;

// Has no members, so any two are equal and only the choice of alternative in the variant tells it
// apart.
struct Point {
  bool operator==(const Point&) const = default;
};
struct Circle {
  std::uint32_t radius = 0;
  bool filled = false;
  bool operator==(const Circle&) const = default;
};
struct Tag {
  std::int8_t value = 0;
  bool operator==(const Tag&) const = default;
};
struct Shape {
  std::variant<Point, Circle, Tag> value;
  bool operator==(const Shape&) const = default;
};

// Has members of several integer widths and signs, a double, text, an optional, a variant and
// containers. The vector of Node inside Node is allowed because std::vector accepts an incomplete
// element type.
struct Node {
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0;
  std::uint64_t d = 0;
  std::int8_t e = 0;
  std::int64_t f = 0;
  double g = 0;
  bool h = false;
  std::string name;
  std::optional<std::uint32_t> maybe;
  Shape shape;
  std::vector<Node> children;
  std::map<std::uint32_t, std::string> labels;
  std::set<std::uint16_t> tiles;
  std::map<std::string, std::int64_t> counts;
  bool operator==(const Node&) const = default;
};

// A named table at namespace scope, because kShape takes its address as a template argument, which
// requires static storage and an earlier declaration.
constexpr auto kCircle = json::record<Circle>("struct variant Shape::Circle", json::field<&Circle::radius>("radius"),
                                              json::field<&Circle::filled>("filled"));
constexpr auto kShape = json::tagged<&Shape::value>("enum Shape", json::alternative<Point>("Point"),
                                                    json::alternative<&kCircle>("Circle"),
                                                    json::alternative<&Tag::value>("Tag"));
void write_json(Writer& w, const Shape& s) { kShape.write(w, s); }
Status read_json(Reader& r, Shape& s) { return kShape.read(r, s); }

// Node contains Nodes, so reading or writing through its table leads back to these overloads,
// which are themselves defined through the table. Declaring them first breaks that circle.
void write_json(Writer& w, const Node& n);
Status read_json(Reader& r, Node& n);

constexpr auto kNode = json::record<Node>(
    "struct Node",
    json::field<&Node::a>("a"),
    json::field<&Node::b>("b"),
    json::field<&Node::c>("c"),
    json::field<&Node::d>("d"),
    json::field<&Node::e>("e"),
    json::field<&Node::f>("f"),
    json::field<&Node::g>("g"),
    json::field<&Node::h>("h"),
    json::field<&Node::name>("name"),
    json::field<&Node::maybe>("maybe", json::Presence::MayOmitKey),
    json::field<&Node::shape>("shape"),
    json::field<&Node::children>("children"),
    json::field<&Node::labels>("labels"),
    json::field<&Node::tiles>("tiles"),
    json::field<&Node::counts>("counts"));
void write_json(Writer& w, const Node& n) { kNode.write(w, n); }
Status read_json(Reader& r, Node& n) { return kNode.read(r, n); }

// Builds random Nodes from a seed. All draws come from the one engine, so adding, removing or
// reordering a draw changes every value that follows it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // The depth bounds the recursion: a node at depth 0 gets no children. With depth 3 and at most 3
  // children each, a tree has at most 1 + 3 + 9 + 27 = 40 nodes.
  Node node(int depth) {
    Node n;
    // Narrowing keeps the low bits, so the boundary values of the 64-bit draw remain boundaries:
    // all ones becomes 255 here and -1 in a signed member.
    n.a = static_cast<std::uint8_t>(integer());
    n.b = static_cast<std::uint16_t>(integer());
    n.c = static_cast<std::uint32_t>(integer());
    n.d = integer();
    n.e = static_cast<std::int8_t>(integer());
    n.f = static_cast<std::int64_t>(integer());
    n.g = real();
    n.h = coin();
    n.name = text();
    if (coin()) n.maybe = static_cast<std::uint32_t>(integer());
    switch (pick(3)) {
      case 0: n.shape.value = Point{}; break;
      // Braces fix the order of evaluation from left to right, so the radius is drawn before the
      // flag on every compiler.
      case 1: n.shape.value = Circle{static_cast<std::uint32_t>(integer()), coin()}; break;
      default: n.shape.value = Tag{static_cast<std::int8_t>(integer())}; break;
    }
    if (depth > 0) {
      // The count is drawn once, in the loop's initializer, and then counted down. A draw in the
      // condition would be repeated on each pass.
      for (std::size_t i = pick(4); i > 0; --i) n.children.push_back(node(depth - 1));
    }
    // A key drawn twice overwrites the earlier entry, so the map can end up smaller than the
    // count. The assigned text is drawn before the key, as assignment evaluates its right side
    // first.
    for (std::size_t i = pick(4); i > 0; --i) n.labels[static_cast<std::uint32_t>(integer())] = text();
    for (std::size_t i = pick(5); i > 0; --i) n.tiles.insert(static_cast<std::uint16_t>(integer()));
    for (std::size_t i = pick(3); i > 0; --i) n.counts[text()] = static_cast<std::int64_t>(integer());
    return n;
  }

 private:
  bool coin() { return pick(2) == 1; }
  // Gives 0 to n - 1, both included. n must be at least 1, since 0 - 1 wraps to the largest
  // size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Small values, boundaries and anything in between.
  std::uint64_t integer() {
    switch (pick(4)) {
      case 0: return pick(10);
      // The three highest 64-bit values, which read as -1, -2 and -3 once cast to a signed type.
      case 1: return ~std::uint64_t{0} - pick(3);
      // A single set bit at any place from 0 to 63. Bit 63 cast to int64_t is the lowest signed
      // value, and bits above a narrow member's width give 0 there.
      case 2: return std::uint64_t{1} << pick(64);
      default: return rng_();
    }
  }

  double real() {
    switch (pick(3)) {
      // Multiples of an eighth from -125 to 125, which binary floating point holds exactly.
      case 0: return static_cast<double>(static_cast<std::int64_t>(pick(2001)) - 1000) / 8;
      // Dropping 11 of 64 bits leaves 53, the precision of a double, so the conversion is exact
      // before scaling by a power of two from -150 to 49.
      case 1: return std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(pick(200)) - 150);
      // Takes any bit pattern as a double. Infinities and NaN are drawn again: JSON has no number
      // for them, and a NaN would fail the equality check even against itself.
      default: {
        double v;
        do {
          std::uint64_t bits = rng_();
          std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
        return v;
      }
    }
  }

  // Valid UTF-8 from ASCII (with quotes, backslashes and control
  // characters), two-, three- and four-byte code points.
  std::string text() {
    std::string s;
    for (std::size_t i = pick(8); i > 0; --i) {
      std::uint32_t cp = 0;
      switch (pick(4)) {
        case 0: cp = static_cast<std::uint32_t>(pick(0x80)); break;
        case 1: cp = static_cast<std::uint32_t>(0x80 + pick(0x780)); break;
        case 2:
          // The range is 0x800 to 0xFFFF. Surrogates are drawn again because they have no valid
          // UTF-8 form, and the writer would replace them, so the text would not read back equal.
          do cp = static_cast<std::uint32_t>(0x800 + pick(0xF800));
          while (cp >= 0xD800 && cp <= 0xDFFF);
          break;
        default: cp = static_cast<std::uint32_t>(0x10000 + pick(0x100000)); break;
      }
      append_utf8(s, cp);
    }
    return s;
  }

  // Picks the shortest form for the code point, with six bits in each byte after the first. U+20AC
  // takes three bytes: 0xE0 | 2 = E2, 0x80 | 2 = 82 and 0x80 | 0x2C = AC.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    auto byte = [&](std::uint32_t b) { s.push_back(static_cast<char>(b)); };
    if (cp < 0x80) {
      byte(cp);
    } else if (cp < 0x800) {
      byte(0xC0 | (cp >> 6));
      byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      byte(0xE0 | (cp >> 12));
      byte(0x80 | ((cp >> 6) & 0x3F));
      byte(0x80 | (cp & 0x3F));
    } else {
      // Four bytes from U+10000 up: U+1F600 gives F0 9F 98 80.
      byte(0xF0 | (cp >> 18));
      byte(0x80 | ((cp >> 12) & 0x3F));
      byte(0x80 | ((cp >> 6) & 0x3F));
      byte(0x80 | (cp & 0x3F));
    }
  }

  std::mt19937_64 rng_;
};

TEST(JsonRoundTrip, RandomNestedRecordsReadBackAndRewriteIdentically) {
  // A fixed seed makes a failing tree come up again on the next run with the same standard
  // library.
  Generator gen(0x5eed);
  for (int i = 0; i < 200; ++i) {
    const Node node = gen.node(3);
    for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
      const std::string text = json::write_document(node, style);
      auto back = json::read_document<Node>(text);
      ASSERT_TRUE(back) << back.error().message() << "\n" << text;
      // Equality shows that no value was lost; the comparison of texts after it also catches
      // differences that operator== does not see.
      ASSERT_EQ(*back, node) << text;
      ASSERT_EQ(json::write_document(*back, style), text);
    }
  }
}

// Every text the writer writes, the reader reads: ill-formed UTF-8 in a
// string or a key is written as U+FFFD, once per maximal ill-formed subpart,
// reads back so, and writes again to the same bytes.
TEST(JsonRoundTrip, IllFormedUtf8IsWrittenReplacedAndReadsBack) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // U+00E9, U+20AC, U+1F600 and U+10FFFF, the highest code point.
  const std::string valid = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf";
  struct Case {
    std::string given;
    std::string read_back;
  };
  // A cut-off but valid beginning such as E2 82 counts as one subpart and gives one replacement.
  // In E0 80 AF the second byte may not follow E0, so each byte is replaced by itself. The literal
  // "a\x80" "b" is split because b is a hex digit and would otherwise join the escape.
  const std::vector<Case> cases = {
      {"\xff", r},                          // never a UTF-8 byte
      {"a\x80" "b", "a" + r + "b"},         // a stray continuation byte
      {"\xc3", r},                          // cut off at the end
      {"\xc3(", r + "("},                   // cut off by an ASCII byte
      {"\xc0\xaf", r + r},                  // overlong "/": C0 never leads
      {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98x", r + "x"},           // a four-byte form missing its last byte
      {"\xe2\x82", r},                      // a three-byte form cut off at the end
      {"\"\xfe\n", "\"" + r + "\n"},        // beside escapes
      {valid, valid},                       // well formed, kept
  };
  for (const Case& c : cases) {
    // The same bytes serve as key and value, so both paths through the writer are checked by one
    // document.
    const std::map<std::string, std::string> given{{c.given, c.given}};
    for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
      const std::string text = json::write_document(given, style);
      auto back = json::read_document<std::map<std::string, std::string>>(text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, (std::map<std::string, std::string>{{c.read_back, c.read_back}}));
      EXPECT_EQ(json::write_document(*back, style), text);
    }
  }
  // FF and the stray 80 do not form one subpart, so two replacements are written between a and z.
  EXPECT_EQ(json::write_document(std::string("a\xff\x80z")), "\"a" + r + r + "z\"");
}

}  // namespace
