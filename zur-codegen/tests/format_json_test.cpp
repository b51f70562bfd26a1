/*
 * Checks the JSON form of tensor formats in both directions: the compact text that is written, the
 * looser forms that are read, the messages for rejected input, and random round trips. Expected
 * values are built with the layout fixtures and compared with what json::write_document and
 * json::read_document produce. The table tests fix exact texts by hand, while FormatGenerator
 * supplies formats across the variants and field ranges for the round trip. Rejection cases go
 * through outcome, which turns a read of any type into a string.
 */
#include "zur-codegen/mid/layout/format_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/graph/graph_json.hpp"

namespace format_json_test {

namespace {

namespace json = zur_common::json;
using namespace layout_fixtures;
using zur_codegen::graph::ValueId;

// Reduces a read to one string, "ok" or the error message, so that reads of different types share
// one signature and fit in one table. A case that is wrongly accepted then shows up as "ok"
// against the expected message.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::read_document<T>(text);
  return v ? std::string("ok") : v.error().message();
}

const Precision kF16{Precision::F16{}};

// An F16 row-major format over 4 tiles with one tiled axis.
const std::string kRowMajorText =
    R"({"precision":"F16","layout":{"order":"RowMajor","tiling":{"tile_count":4,"replicas":1,"axes":[)"
    R"({"axis":{"FromEnd":1},"partitions":4,"padding_groups":1,"block_size":8,"padding_multiple":8,)"
    R"("shard_padding_multiple":1,"padding":"Reject","tile_stride":null}]},"memory_class":"Zur21Standard"}})";
// The in-memory twin of kRowMajorText; the two must change together. The fixture fills in the
// fields not passed here, and the text shows them: one padding group and a padding multiple of 8,
// equal to the block size.
TensorFormat row_major_format() { return TensorFormat{kF16, row_major(4, 1, {cut(from_end(1), 4, 8, Padding::Reject)})}; }

// A variant without data is written as a bare string and one with data as an object with a single
// key. An absent tile stride is written as null, not left out, and map ids become string keys.
TEST(FormatJson, WritesTheCompactForms) {
  EXPECT_EQ(json::write_document(row_major_format()), kRowMajorText);
  EXPECT_EQ(json::write_document(Precision{Precision::F8F143{-3}}), R"({"F8F143":{"scale_exponent":-3}})");
  EXPECT_EQ(json::write_document(Precision{Precision::F32{}}), R"("F32")");
  EXPECT_EQ(json::write_document(ElementOrder{ElementOrder::BlockMajor{
                BlockMajorOrder{BlockMajorOrder::TransposedMatrix{.row_block = 64, .column_block = 16}}}}),
            R"({"BlockMajor":{"TransposedMatrix":{"row_block":64,"column_block":16}}})");
  EXPECT_EQ(json::write_document(ElementOrder{ElementOrder::Amp{AmpOrder::TransposedOutput}}),
            R"({"Amp":"TransposedOutput"})");
  EXPECT_EQ(json::write_document(MemoryClass::Zur21Interleaved), R"("Zur21Interleaved")");
  // The stride of 65535 is the largest that fits its 16-bit field, so it also shows that the top
  // value is written as a plain number.
  EXPECT_EQ(json::write_document(cut(linear(), 2, 1, Padding::Zero, 65535)),
            R"({"axis":"Linear","partitions":2,"padding_groups":1,"block_size":1,"padding_multiple":1,)"
            R"("shard_padding_multiple":1,"padding":"Zero","tile_stride":65535})");
  EXPECT_EQ(json::write_document(from_start(0)), R"({"FromStart":0})");
  // The checkpoint's map of graph input formats.
  EXPECT_EQ(json::write_document(std::map<ValueId, TensorFormat>{{ValueId{2}, row_major_format()}}),
            "{\"2\":" + kRowMajorText + "}");
}

TEST(FormatJson, AcceptsTheOtherForms) {
  struct Case {
    std::string text;
    TensorFormat want;
  };
  // Each expected value is this base with the changes its text makes, so a case also proves that
  // the remaining fields were read correctly.
  const TensorFormat base = row_major_format();
  TensorFormat f8 = base;
  f8.precision = Precision{Precision::F8F143{-3}};
  TensorFormat blocked = base;
  blocked.layout.order = ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{8, 16}}}};
  TensorFormat strided = base;
  strided.layout.tiling.axes[0].tile_stride = 3;
  strided.layout.memory_class = MemoryClass::Zur21Interleaved;
  TensorFormat f32 = base;
  f32.precision = Precision{Precision::F32{}};

  // The axis has no stride key. The object cases share this text through tiling and expect an
  // empty stride, so leaving the key out must mean the same as writing null.
  const std::string axis_without_stride =
      R"({"axis":{"FromEnd":1},"partitions":4,"padding_groups":1,"block_size":8,"padding_multiple":8,)"
      R"("shard_padding_multiple":1,"padding":"Reject"})";
  const std::string tiling = R"({"tile_count":4,"replicas":1,"axes":[)" + axis_without_stride + "]}";
  const std::vector<Case> cases = {
      // Unit variants as one-key objects holding null; a record variant's fields as an array.
      {R"({"precision":{"F32":null},"layout":{"order":{"RowMajor":null},"tiling":)" + tiling +
           R"(,"memory_class":{"Zur21Standard":null}}})",
       f32},
      {R"({"precision":{"F8F143":[-3]},"layout":{"order":"RowMajor","tiling":)" + tiling +
           R"(,"memory_class":"Zur21Standard"}})",
       f8},
      // "tile_stride" left out; keys in any order; an unknown key skipped with its value; whitespace.
      {" {\n\t\"layout\" : {\"note\":{\"a\":[1,{}]},\"memory_class\":\"Zur21Standard\",\"tiling\":" + tiling +
           ",\"order\":{\"BlockMajor\":{\"Matrix\":{\"row_block\":8,\"column_block\":16}}}},\r\n\"precision\":\"F16\"} ",
       blocked},
      // Every record as an array, "tile_stride" included.
      {R"(["F16",["RowMajor",[4,1,[[{"FromEnd":1},4,1,8,8,1,"Reject",3]]],"Zur21Interleaved"]])", strided},
      {R"(["F16",["RowMajor",[4,1,[[{"FromEnd":1},4,1,8,8,1,"Reject",null]]],"Zur21Standard"]])", base},
  };
  for (const Case& c : cases) {
    auto got = json::read_document<TensorFormat>(c.text);
    // The assertion has to come before the dereference, which is valid only for a successful read.
    ASSERT_TRUE(got) << got.error().message() << "\n" << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // An absent tile stride is written back as null; an F8F143 precision identically.
  EXPECT_EQ(json::write_document(*json::read_document<AxisTiling>(axis_without_stride)),
            axis_without_stride.substr(0, axis_without_stride.size() - 1) + R"(,"tile_stride":null})");
  // The record may be read as an array too, as in [-3] above, but writing uses named fields.
  EXPECT_EQ(json::write_document(*json::read_document<Precision>(R"({"F8F143":{"scale_exponent":-3}})")),
            R"({"F8F143":{"scale_exponent":-3}})");
  // Reading into a value that held a tile stride leaves none behind when the key is left out.
  AxisTiling reused = cut(from_end(1), 4, 8, Padding::Reject, 9);
  // A separate reader is used because read_document returns a fresh value, while this check needs
  // a target that already holds data. If the reader just skipped missing keys, the old stride of 9
  // would survive.
  auto reader = json::Reader::parse(axis_without_stride);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->read(reused));
  EXPECT_EQ(reused.tile_stride, std::nullopt);
}

// Columns count from 1 and point at the last byte read when the error is found. In the first case
// the digits of 128 fill columns 29 to 31, so 31 is reported; -129 is one byte longer and gives
// 32. A missing field is noticed at the closing brace, and a duplicate one at the closing quote of
// its second key.
TEST(FormatJson, RejectsWithPosition) {
  struct Case {
    std::string text;
    // Holds outcome for the type under test, which lets one loop run cases for precisions, orders,
    // tilings, formats and maps.
    std::function<std::string(std::string_view)> read;
    std::string want;
  };
  // The first error in reading order is the one reported: the map with keys 2 and 02 fails on the
  // missing layout before the malformed second key is reached. The array form is stricter than the
  // object form, as seven elements for an axis tiling are refused although the eighth is the
  // stride that an object may omit. A whole number written as 8.0 is refused for an integer field.
  const std::vector<Case> cases = {
      // Precision.
      {R"({"F8F143":{"scale_exponent":128}})", outcome<Precision>,
       "invalid value: integer `128`, expected i8 at line 1 column 31"},
      {R"({"F8F143":{"scale_exponent":-129}})", outcome<Precision>,
       "invalid value: integer `-129`, expected i8 at line 1 column 32"},
      {R"("F8F143")", outcome<Precision>,
       "invalid type: unit variant, expected data for variant `F8F143` at line 1 column 8"},
      {R"({"F8F143":[]})", outcome<Precision>,
       "invalid length 0, expected struct variant Precision::F8F143 with 1 element at line 1 column 12"},
      {R"({"F16":0})", outcome<Precision>,
       "invalid type: integer `0`, expected null for unit variant `F16` at line 1 column 8"},
      {R"({"F16":null,"F32":null})", outcome<Precision>,
       "invalid length 2, expected map with a single key at line 1 column 17"},
      {R"("F64")", outcome<Precision>, "unknown variant `F64`, expected one of `F8F143`, `F16`, `F32` at line 1 column 5"},
      {"[\"F16\"]", outcome<Precision>, "invalid type: sequence, expected enum Precision at line 1 column 1"},
      // Element orders.
      {R"({"BlockMajor":"Matrix"})", outcome<ElementOrder>,
       "invalid type: unit variant, expected data for variant `Matrix` at line 1 column 22"},
      {R"({"Amp":"Right"})", outcome<ElementOrder>,
       "unknown variant `Right`, expected one of `Left`, `TransposedLeft`, `TransposedRight`, `Output`, "
       "`TransposedOutput` at line 1 column 14"},
      {R"({"BlockMajor":{"Matrix":{"row_block":8}}})", outcome<ElementOrder>,
       "missing field `column_block` at line 1 column 39"},
      {R"({"BlockMajor":{"TransposedMatrix":[8,65536]}})", outcome<ElementOrder>,
       "invalid value: integer `65536`, expected u16 at line 1 column 42"},
      {R"({"BlockMajor":{"TransposedMatrix":[8]}})", outcome<ElementOrder>,
       "invalid length 1, expected struct variant BlockMajorOrder::TransposedMatrix with 2 elements at line 1 "
       "column 37"},
      {R"("Blocked")", outcome<ElementOrder>,
       "unknown variant `Blocked`, expected one of `RowMajor`, `BlockMajor`, `Amp` at line 1 column 9"},
      {R"("Standard")", outcome<MemoryClass>,
       "unknown variant `Standard`, expected `Zur21Standard` or `Zur21Interleaved` at line 1 column 10"},
      // Axis tilings.
      {R"({"axis":"Linear","partitions":1,"padding_groups":1,"block_size":1,"padding_multiple":1,)"
       R"("shard_padding_multiple":1,"tile_stride":null})",
       outcome<AxisTiling>, "missing field `padding` at line 1 column 133"},
      {R"({"axis":{"FromEnd":-1}})", outcome<AxisTiling>,
       "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"axis":"FromStart"})", outcome<AxisTiling>,
       "invalid type: unit variant, expected data for variant `FromStart` at line 1 column 19"},
      {R"({"axis":"Linear","partitions":65536})", outcome<AxisTiling>,
       "invalid value: integer `65536`, expected u16 at line 1 column 35"},
      {R"({"axis":"Linear","partitions":1,"block_size":8.0})", outcome<AxisTiling>,
       "invalid type: floating point `8.0`, expected u32 at line 1 column 48"},
      {R"({"axis":"Linear","partitions":1,"block_size":4294967296})", outcome<AxisTiling>,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 55"},
      {R"(["Linear",1,1,1,1,1,"Zero"])", outcome<AxisTiling>,
       "invalid length 7, expected struct AxisTiling with 8 elements at line 1 column 27"},
      {R"(["Linear",1,1,1,1,1,"Zero",null,null])", outcome<AxisTiling>,
       "invalid length 9, expected fewer elements in array at line 1 column 37"},
      {R"({"axis":"Linear","padding":"zero"})", outcome<AxisTiling>,
       "unknown variant `zero`, expected `Reject` or `Zero` at line 1 column 33"},
      // Tilings, layouts and formats.
      {R"({"tile_count":4,"replicas":1,"replicas":1,"axes":[]})", outcome<TensorTiling>,
       "duplicate field `replicas` at line 1 column 39"},
      {R"({"tile_count":4,"replicas":1,"axes":{}})", outcome<TensorTiling>,
       "invalid type: map, expected a sequence at line 1 column 37"},
      {R"(["RowMajor",[1,1,[]]])", outcome<Layout>,
       "invalid length 2, expected struct Layout with 3 elements at line 1 column 21"},
      {R"(["RowMajor",[1,1,[]],"Zur21Standard",0])", outcome<Layout>,
       "invalid length 4, expected fewer elements in array at line 1 column 39"},
      {"null", outcome<Layout>, "invalid type: null, expected struct Layout at line 1 column 4"},
      {R"({"precision":"F16"})", outcome<TensorFormat>, "missing field `layout` at line 1 column 19"},
      {"{\n  \"precision\": \"F16\",\n  \"layout\": 7\n}", outcome<TensorFormat>,
       "invalid type: integer `7`, expected struct Layout at line 3 column 13"},
      {"{\"precision\":\"F16\",\"layout\":{\"order\":\"RowMajor\",", outcome<TensorFormat>,
       "unexpected end of input while parsing an object at line 1 column 48"},
      {R"({"2":{"precision":"F16"},"02":null})", outcome<std::map<ValueId, TensorFormat>>,
       "missing field `layout` at line 1 column 24"},
      {R"({"02":null})", outcome<std::map<ValueId, TensorFormat>>,
       "expected a closing double quote after the number in key `02` at line 1 column 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

// Random formats drawn over every variant and over the full width of every
// field, extremes included.
class FormatGenerator {
 public:
  // The seed fixes the engine's sequence. The mapping to ranges is left to the standard library,
  // so the same seed can give other formats with another library.
  explicit FormatGenerator(std::uint64_t seed) : rng_(seed) {}

  // Braces evaluate their operands from left to right, which keeps the order of draws fixed;
  // function-call parentheses would not.
  TensorFormat format() { return TensorFormat{precision(), layout()}; }

 private:
  // The bound is inclusive: pick(1) is a coin toss, and a switch over three cases needs pick(2).
  std::uint64_t pick(std::uint64_t max) { return std::uniform_int_distribution<std::uint64_t>(0, max)(rng_); }
  // One draw in four is forced to an extreme, 0 or 65535 with equal chance. Uniform draws alone
  // would hardly ever reach the limits.
  std::uint16_t u16() { return static_cast<std::uint16_t>(pick(3) == 0 ? pick(1) * 65535 : pick(65535)); }
  // The product is computed in 64 bits because pick returns that width, and the result fits in 32
  // bits again.
  std::uint32_t u32() { return static_cast<std::uint32_t>(pick(3) == 0 ? pick(1) * 4294967295u : pick(4294967295u)); }

  Precision precision() {
    switch (pick(2)) {
      // The cast to int comes before the subtraction so that it can go negative: 0 becomes -128
      // and 255 becomes 127, the full range of the exponent.
      case 0: return Precision{Precision::F8F143{static_cast<std::int8_t>(static_cast<int>(pick(255)) - 128)}};
      case 1: return Precision{Precision::F16{}};
      default: return Precision{Precision::F32{}};
    }
  }

  ElementOrder order() {
    switch (pick(2)) {
      case 0: return ElementOrder{ElementOrder::RowMajor{}};
      case 1:
        return ElementOrder{ElementOrder::BlockMajor{
            pick(1) ? BlockMajorOrder{BlockMajorOrder::Matrix{u16(), u16()}}
                    : BlockMajorOrder{BlockMajorOrder::TransposedMatrix{u16(), u16()}}}};
      // The cast expects the five orders to have the values 0 to 4. A sixth order would not be
      // drawn until this bound is raised.
      default: return ElementOrder{ElementOrder::Amp{static_cast<AmpOrder>(pick(4))}};
    }
  }

  TensorAxis axis() {
    switch (pick(2)) {
      case 0: return from_start(u16());
      case 1: return from_end(u16());
      default: return linear();
    }
  }

  AxisTiling axis_tiling() {
    // Left empty half of the time, so that both null and numbers are written and read back.
    std::optional<std::uint16_t> stride;
    if (pick(1)) stride = u16();
    // The fields are drawn independently, so zero partitions or a block size unrelated to the
    // padding can occur. The round trip therefore needs a reader that checks types and ranges but
    // not whether the tiling makes sense as a whole.
    return AxisTiling{.axis = axis(),
                      .partitions = u16(),
                      .padding_groups = u16(),
                      .block_size = u32(),
                      .padding_multiple = u32(),
                      .shard_padding_multiple = u32(),
                      .padding = pick(1) ? Padding::Zero : Padding::Reject,
                      .tile_stride = stride};
  }

  Layout layout() {
    TensorTiling tiling{.tile_count = u16(), .replicas = u16(), .axes = {}};
    // Draws zero to three axes; the empty array is among the cases.
    for (std::uint64_t n = pick(3); n > 0; --n) tiling.axes.push_back(axis_tiling());
    return Layout{order(), std::move(tiling), pick(1) ? MemoryClass::Zur21Interleaved : MemoryClass::Zur21Standard};
  }

  // Every draw advances this one engine, so adding or removing a draw changes all formats that
  // come after it.
  std::mt19937_64 rng_;
};

TEST(FormatJson, RandomFormatsRoundTrip) {
  FormatGenerator generate(0xf0a7);
  for (int round = 0; round < 300; ++round) {
    std::map<ValueId, TensorFormat> inputs;
    // The entry count cycles through 0 to 3, so every fourth round writes an empty map. The ids
    // are inserted from the largest down, such as 3000009, 2000006 and 1000003, and the map sorts
    // them before writing.
    for (std::uint32_t n = static_cast<std::uint32_t>(round % 4); n > 0; --n) {
      inputs[ValueId{n * 1000003u}] = generate.format();
    }
    const std::string text = json::write_document(inputs);
    // None of the names or numbers contains white space, so any that is found was added by the
    // writer between tokens.
    ASSERT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
    auto back = json::read_document<std::map<ValueId, TensorFormat>>(text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, inputs) << text;
    // Writing the value again must give the same bytes, which makes the text stable when a file is
    // read and saved.
    EXPECT_EQ(json::write_document(*back), text);
  }
}

}  // namespace

}  // namespace format_json_test
