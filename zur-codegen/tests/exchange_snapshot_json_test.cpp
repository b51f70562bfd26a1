/*
 * Checks the exchange snapshot writer and the streaming reader against fixed text, against the
 * general JSON layer and against each other. Documents reach the reader through callbacks that
 * limit the bytes per refill, so tokens are cut at many places, and the writer's output is
 * collected through sinks that can also fail. A second reader, built here from json::record
 * descriptions, serves as the reference for what is accepted and how errors read. Further tests
 * cover source failures, memory use on very long skipped values, and round trips of random
 * snapshots.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zur-codegen/exchange/snapshot_reader.hpp"
#include "zur-codegen/exchange/snapshot_writer.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/record.hpp"

namespace {

namespace json = zur_common::json;
using zur_codegen::exchange::ExchangeItemWidth;
using zur_codegen::exchange::ExchangeScheduleDestination;
using zur_codegen::exchange::ExchangeScheduleProblem;
using zur_codegen::exchange::ExchangeScheduleSnapshot;
using zur_codegen::exchange::ExchangeScheduleTransfer;
using zur_codegen::exchange::ExchangeTrafficSummary;
using zur_codegen::exchange::kSnapshotBufferBytes;
using zur_codegen::exchange::read_snapshot;
using zur_codegen::exchange::SnapshotIoError;
using zur_codegen::exchange::SnapshotReadError;
using zur_codegen::exchange::write_snapshot;

// Joins the pieces the writer hands over, so the result does not depend on where it splits them. A
// failed write is recorded as a test failure, and whatever arrived before it is still returned.
std::string written(const ExchangeScheduleSnapshot& snapshot) {
  std::string out;
  auto done = write_snapshot(snapshot, [&](std::string_view bytes) -> std::expected<void, SnapshotIoError> {
    out += bytes;
    return {};
  });
  EXPECT_TRUE(done);
  return out;
}

// Reads `text` handed over at most `chunk` bytes per refill.
std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_text(std::string_view text,
                                                                     std::size_t chunk = kSnapshotBufferBytes) {
  // Lives outside the callback so that each refill goes on where the last one stopped. Once it
  // reaches the end of the text, the callback returns 0, which is the end of input.
  std::size_t at = 0;
  return read_snapshot([&](std::span<char> buffer) -> std::expected<std::size_t, SnapshotIoError> {
    std::size_t n = std::min({chunk, buffer.size(), text.size() - at});
    std::copy_n(text.data() + at, n, buffer.data());
    at += n;
    return n;
  });
}

// Picks values that are easy to get wrong: an address of 4294967295, the largest 32-bit value, a
// phase without transfers, both item widths, and a label with quotes that have to be escaped.
ExchangeScheduleSnapshot example_snapshot() {
  ExchangeScheduleSnapshot s;
  s.tile_count = 4;
  s.phases.push_back(ExchangeScheduleProblem{
      2, {ExchangeScheduleTransfer{1, {311296, 311360}, {{2, 4294967295u}, {3, 327680}}, 16, ExchangeItemWidth::Paired64}}});
  s.phases.push_back(ExchangeScheduleProblem{9, {}});
  s.phases.push_back(
      ExchangeScheduleProblem{10, {ExchangeScheduleTransfer{0, {524288}, {{1, 16384}}, 4148, ExchangeItemWidth::Word32}}});
  // The labels go in as 10, 2, 9 but are expected as 2, 9, 10. That is numeric order; sorting the
  // keys as text would put "10" first.
  s.phase_labels[10] = "say \"hi\"";
  s.phase_labels[2] = "op Some(3) OperatorInputs: ";
  s.phase_labels[9] = "op None Repeat: ";
  // Inserted before "Panels: a -> b" yet expected after it, since groups are written in the order
  // of their names.
  s.phase_traffic[2]["Physical: a -> b"] = ExchangeTrafficSummary{2, 64, 64, {0, 1}, {3}};
  // The byte counts are 2^32 and 2^33, so a writer that narrowed them to 32 bits would print 0 for
  // both.
  s.phase_traffic[2]["Panels: a -> b"] = ExchangeTrafficSummary{1, 4294967296ull, 8589934592ull, {1}, {2, 3}};
  // Phases with no groups still have an entry, and the text must show them as "9":{} and "10":{}
  // rather than leave them out.
  s.phase_traffic[9] = {};
  s.phase_traffic[10] = {};
  return s;
}

// The order of members and the absence of whitespace are part of the expectation, because the text
// is compared byte for byte.
constexpr std::string_view kExampleText =
    R"({"schema_version":3,"tile_count":4,"phases":[{"phase":2,"transfers":[{"source":1,"source_addresses":[311296,311360],"destinations":[{"tile":2,"address":4294967295},{"tile":3,"address":327680}],"words":16,"width":"Paired64"}]},{"phase":9,"transfers":[]},{"phase":10,"transfers":[{"source":0,"source_addresses":[524288],"destinations":[{"tile":1,"address":16384}],"words":4148,"width":"Word32"}]}],"phase_labels":{"2":"op Some(3) OperatorInputs: ","9":"op None Repeat: ","10":"say \"hi\""},"phase_traffic":{"2":{"Panels: a -> b":{"logical_transfers":1,"transmitted_bytes":4294967296,"received_bytes":8589934592,"source_tiles":[1],"destination_tiles":[2,3]},"Physical: a -> b":{"logical_transfers":2,"transmitted_bytes":64,"received_bytes":64,"source_tiles":[0,1],"destination_tiles":[3]}},"9":{},"10":{}}})";

TEST(ExchangeSnapshotWriter, WritesTheExampleByteForByte) {
  ExchangeScheduleSnapshot snapshot = example_snapshot();
  EXPECT_EQ(written(snapshot), kExampleText);

  // Without labels and traffic both keys are left out.
  snapshot.phase_labels.clear();
  snapshot.phase_traffic.clear();
  // The expected text is the example cut just before this key, with the closing brace put back.
  // This works because the labels and the traffic are the last two members.
  std::string_view phases_end = R"(,"phase_labels")";
  std::string expected(kExampleText.substr(0, kExampleText.find(phases_end)));
  expected += '}';
  EXPECT_EQ(written(snapshot), expected);
  // Reading the shorter text back shows that absent keys give empty maps, equal to the cleared
  // ones.
  auto back = read_text(expected);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, snapshot);
}

// A snapshot of many transfers, tens of kilobytes long.
ExchangeScheduleSnapshot large_snapshot() {
  ExchangeScheduleSnapshot s;
  s.tile_count = 1472;
  ExchangeScheduleProblem problem{7, {}};
  // The step of 64 gives each transfer its own source address, from 0x4C000 for tile 0 to 0x4C000
  // + 38336 for tile 599. The highest destination is tile 600, well below the tile count of 1472.
  for (std::uint16_t t = 0; t < 600; ++t) {
    problem.transfers.push_back(ExchangeScheduleTransfer{
        t, {0x4C000u + 64u * t}, {{static_cast<std::uint16_t>(t + 1), 0x90000u}}, 16, ExchangeItemWidth::Word32});
  }
  s.phases.push_back(std::move(problem));
  return s;
}

TEST(ExchangeSnapshotWriter, HandsOverFullBuffersAndStopsAtTheFirstFailure) {
  const ExchangeScheduleSnapshot snapshot = large_snapshot();
  std::vector<std::size_t> calls;
  std::string out;
  auto done = write_snapshot(snapshot, [&](std::string_view bytes) -> std::expected<void, SnapshotIoError> {
    calls.push_back(bytes.size());
    out += bytes;
    return {};
  });
  ASSERT_TRUE(done);
  // At least three pieces are needed for the checks below to mean anything: full pieces before the
  // last one, and a third piece that must not arrive after the second has failed.
  ASSERT_GE(calls.size(), 3u);
  // Pieces before the last may run past the buffer size, but by less than 64 bytes, so the
  // overshoot stays bounded. Writing the condition as i + 1 < size leaves out the last piece,
  // which holds just the remainder.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_GE(calls[i], kSnapshotBufferBytes);
    EXPECT_LT(calls[i], kSnapshotBufferBytes + 64);
  }
  EXPECT_LT(calls.back(), kSnapshotBufferBytes);
  // Refills of 1000 bytes do not line up with the transfers, so records are split between refills.
  auto back = read_text(out, 1000);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, snapshot);

  // A sink failing on its second piece gets no third one.
  std::size_t seen = 0;
  done = write_snapshot(snapshot, [&](std::string_view) -> std::expected<void, SnapshotIoError> {
    // The first piece is accepted and the second refused, so a count of 2 afterwards proves that
    // the writer stopped at once.
    if (++seen == 2) return std::unexpected(SnapshotIoError{"No space left on device (os error 28)"});
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "No space left on device (os error 28)");
  EXPECT_EQ(seen, 2u);

  // A small document reaches the sink only in the final flush, whose failure counts.
  seen = 0;
  done = write_snapshot(example_snapshot(), [&](std::string_view bytes) -> std::expected<void, SnapshotIoError> {
    ++seen;
    // The example fits in one buffer, so the single call must carry the whole document.
    EXPECT_EQ(bytes, kExampleText);
    return std::unexpected(SnapshotIoError{"Broken pipe (os error 32)"});
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Broken pipe (os error 32)");
  EXPECT_EQ(seen, 1u);
}

// The same records read through the JSON layer's whole-text reader: the
// streaming reader must accept and refuse exactly what it does, with the same
// messages at the same positions.
json::Status read_width(json::Reader& r, ExchangeItemWidth& width) {
  // These names also appear in the refusal: "word32" is answered with expected `Word32` or
  // `Paired64`, in this order, which the streaming reader must match.
  static constexpr std::string_view kNames[] = {"Word32", "Paired64"};
  return r.read_enum("variant identifier", kNames, width);
}
// Fills the writer argument that json::field takes along with a custom reader. It puts nothing
// out, so the records below serve for reading alone.
template <class M>
void no_write(json::Writer&, const M&) {}

// The struct name is part of the error messages, as in "expected struct
// ExchangeScheduleDestination with 2 elements". The order of the fields matters too, because a
// record may also come as an array: [1,16] is tile 1, address 16.
constexpr auto kDestination = json::record<ExchangeScheduleDestination>(
    "struct ExchangeScheduleDestination", json::field<&ExchangeScheduleDestination::tile>("tile"),
    json::field<&ExchangeScheduleDestination::address>("address"));
// Shape is a reference to one of the constexpr records at namespace scope, whose static storage
// lets it be a template argument. Elements are appended first and then read in place, so a failure
// leaves a partly filled last element; read_whole() drops the snapshot in that case.
template <auto& Shape, class T>
json::Status read_list(json::Reader& r, std::vector<T>& out) {
  out.clear();
  return r.read_sequence("a sequence", [&] { return Shape.read(r, out.emplace_back()); });
}
// Names kDestination as a template argument, so the records have to be defined from the innermost
// outwards.
constexpr auto kTransfer = json::record<ExchangeScheduleTransfer>(
    "struct ExchangeScheduleTransfer", json::field<&ExchangeScheduleTransfer::source>("source"),
    json::field<&ExchangeScheduleTransfer::source_addresses>("source_addresses"),
    json::field<&ExchangeScheduleTransfer::destinations, &read_list<kDestination, ExchangeScheduleDestination>,
                &no_write<std::vector<ExchangeScheduleDestination>>>("destinations"),
    json::field<&ExchangeScheduleTransfer::words>("words"),
    json::field<&ExchangeScheduleTransfer::width, &read_width, &no_write<ExchangeItemWidth>>("width"));
constexpr auto kProblem = json::record<ExchangeScheduleProblem>(
    "struct ExchangeScheduleProblem", json::field<&ExchangeScheduleProblem::phase>("phase"),
    json::field<&ExchangeScheduleProblem::transfers, &read_list<kTransfer, ExchangeScheduleTransfer>,
                &no_write<std::vector<ExchangeScheduleTransfer>>>("transfers"));
// The tile lists may repeat a tile: the accepted case [1,2,3,[4],[5,6,6]] lists tile 6 twice.
constexpr auto kSummary = json::record<ExchangeTrafficSummary>(
    "struct ExchangeTrafficSummary", json::field<&ExchangeTrafficSummary::logical_transfers>("logical_transfers"),
    json::field<&ExchangeTrafficSummary::transmitted_bytes>("transmitted_bytes"),
    json::field<&ExchangeTrafficSummary::received_bytes>("received_bytes"),
    json::field<&ExchangeTrafficSummary::source_tiles>("source_tiles"),
    json::field<&ExchangeTrafficSummary::destination_tiles>("destination_tiles"));
using Traffic = std::map<std::uint32_t, std::map<std::string, ExchangeTrafficSummary>>;
// Reads a map of maps, phase id to group name to summary. The limit given to read_id_map is the
// largest 32-bit value, so the cast of the 64-bit key loses nothing.
json::Status read_traffic(json::Reader& r, Traffic& traffic) {
  traffic.clear();
  return r.read_id_map("a map", std::numeric_limits<std::uint32_t>::max(), [&](std::uint64_t phase) {
    // The assignment empties the groups of a phase that was seen before, so the last entry for a
    // repeated phase wins instead of merging with the earlier one.
    auto& groups = traffic[static_cast<std::uint32_t>(phase)] = {};
    return r.read_text_map("a map", [&](std::string_view name) {
      // A repeated group name likewise starts from a fresh summary, so no tiles from the earlier
      // one are left in it.
      return kSummary.read(r, groups[std::string(name)] = ExchangeTrafficSummary{});
    });
  });
}
// Labels and traffic may be left out, in the array form as well: [3,4,[]] is accepted, while [3,4]
// lacks the phases and is refused with a message that still speaks of 5 elements.
constexpr auto kSnapshot = json::record<ExchangeScheduleSnapshot>(
    "struct ExchangeScheduleSnapshot", json::field<&ExchangeScheduleSnapshot::schema_version>("schema_version"),
    json::field<&ExchangeScheduleSnapshot::tile_count>("tile_count"),
    json::field<&ExchangeScheduleSnapshot::phases, &read_list<kProblem, ExchangeScheduleProblem>,
                &no_write<std::vector<ExchangeScheduleProblem>>>("phases"),
    json::field<&ExchangeScheduleSnapshot::phase_labels>("phase_labels", json::Presence::MayOmit),
    json::field<&ExchangeScheduleSnapshot::phase_traffic, &read_traffic, &no_write<Traffic>>("phase_traffic",
                                                                                            json::Presence::MayOmit));

// Errors from parsing and from reading the record come back as the same type, so the test can
// compare text and kind without knowing which step failed.
std::expected<ExchangeScheduleSnapshot, json::JsonError> read_whole(std::string_view text) {
  auto reader = json::Reader::parse(text);
  if (!reader) return std::unexpected(reader.error());
  ExchangeScheduleSnapshot snapshot;
  if (auto s = kSnapshot.read(*reader, snapshot); !s) return std::unexpected(s.error());
  return snapshot;
}

// nested(3) is "[[[]]]". The object around the value counts as a level too: nested(127) under a
// key makes 128 levels and is accepted, nested(128) makes 129 and is refused.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each document goes through both readers. They must agree on whether it is accepted and then on
// the snapshot, or otherwise on the message and the error kind.
TEST(ExchangeSnapshotReader, RefusesBadDocumentsAsTheJsonLayerDoes) {
  const std::string minimal = R"({"schema_version":3,"tile_count":4,"phases":[]})";
  // Left open after "width": so that with_transfer() can put in any width value and then close the
  // transfer, the phase and the document.
  const std::string transfer = R"({"source":0,"source_addresses":[0],"destinations":[{"tile":1,"address":16}],"words":2,"width":)";
  auto with_transfer = [&](std::string width) {
    return R"({"schema_version":3,"tile_count":4,"phases":[{"phase":0,"transfers":[)" + transfer + width + "}]}]}";
  };
  // A document with `value` under a key no record defines, before its members.
  auto unknown = [&](const std::string& value) { return "{\"x\":" + value + "," + minimal.substr(1); };
  // The fragment is a part of the expected message, enough to show that the intended rule refused
  // the document. The full message is compared with that of the whole-text reader instead of being
  // spelled out here.
  struct Case {
    std::string text;
    const char* fragment;  // empty: accepted
  };
  // Among the malformed strings, C0 AF is an overlong UTF-8 form, E6 97 a three-byte character cut
  // short, and ED A0 80 an encoded surrogate. Literals such as "\x01" "b" are split because the
  // hex escape would otherwise take in the b. An enum may also be an object with one key:
  // {"Word32":null} is accepted, and further keys are counted before the refusal, hence "invalid
  // length 3".
  const Case cases[] = {
      {R"({"schema_version":3,"phases":[]})", "missing field `tile_count`"},
      {R"({"tile_count":4})", "missing field `schema_version`"},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phases":[]})", "duplicate field `phases`"},
      {R"({"schema_version":3,"tile_count":65536,"phases":[]})", "invalid value: integer `65536`, expected u16"},
      {R"({"schema_version":3,"tile_count":4,"phases":[{"phase":0,"transfers":[{"source":0,"source_addresses":[0],"destinations":[{"tile":-1,"address":16}],"words":2,"width":"Word32"}]}]})",
       "expected u16"},
      {R"({"schema_version":3,"tile_count":4,"phases":[{"phase":0,"transfers":[{"source":0,"source_addresses":[0],"destinations":[],"words":1.5,"width":"Word32"}]}]})",
       "invalid type: floating point `1.5`, expected u32"},
      {with_transfer(R"("word32")"), "unknown variant `word32`, expected `Word32` or `Paired64`"},
      {with_transfer(R"({"Word32":null})"), ""},
      {with_transfer(R"({"Paired64":null})"), ""},
      {with_transfer(R"({"Word32":1})"), "expected null for unit variant `Word32`"},
      {with_transfer(R"({"Word32":[]})"), "expected null for unit variant `Word32`"},
      {with_transfer(R"({})"), "invalid length 0, expected map with a single key"},
      {with_transfer(R"({"Word32":null,"x":{"y":[1]},"z":2})"), "invalid length 3, expected map with a single key"},
      {with_transfer(R"(3)"), "expected variant identifier"},
      {with_transfer(R"([])"), "expected variant identifier"},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phase_labels":{"x":"a"}})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phase_labels":{"4294967296":"a"}})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phase_labels":null})", "invalid type: null, expected a map"},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phase_traffic":[]})", "expected a map"},
      {R"({"schema_version":3,"tile_count":4,"phases":{}})", "invalid type: map, expected a sequence"},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phase_labels":{"1":"a","1":"b"},"phase_traffic":{"2":{"g":[1,2,3,[4],[5,6,6]]}}})",
       ""},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phase_traffic":{"2":{"g":[1,2,3,[4]]}}})",
       "invalid length 4, expected struct ExchangeTrafficSummary with 5 elements"},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phase_traffic":{"2":{"g":[1,2,3,[4],["5"]]}}})",
       "invalid type: string \"5\", expected u16"},
      {R"([3,4,[]])", ""},
      {R"([3,4,[],{},{}])", ""},
      {R"([3,4])", "invalid length 2, expected struct ExchangeScheduleSnapshot with 5 elements"},
      {R"([3,4,[],{},{},6,[7]])", "invalid length 7, expected fewer elements in array"},
      {R"([3,4,[[0,[[0,[0],[[1]],2,"Word32"]]]]])",
       "invalid length 1, expected struct ExchangeScheduleDestination with 2 elements"},
      {R"([3,4,[[0,[[0,[0],[[1,16]],2,"Word32"]]]]])", ""},
      {R"({"x":{"a":[1,{"b":null}]},"schema_version":3,"tile_count":4,"phases":[{"phase":1,"transfers":[],"u":true}],"y":-2.5e3})",
       ""},
      {R"({"schema_version":3,"tile_count":4,"phases":[{"phase":1,"transfers":[{"words":2,"width":"Word32","destinations":[{"address":16,"tile":1,"q":"r"}],"source_addresses":[8],"source":0}]}]})",
       ""},
      {"{\"x\":" + nested(200) + "," + minimal.substr(1), "recursion limit exceeded"},
      {"{\"x\":" + nested(127) + "," + minimal.substr(1), ""},
      {"{\"x\":" + nested(128) + "," + minimal.substr(1), "recursion limit exceeded"},
      {minimal + " \n\t\r\n ", ""},
      {minimal + "\n x", "trailing characters"},
      {minimal + "{}", "trailing characters"},
      {R"({"schema_version":4,"tile_count":4,"phases":[]})", ""},
      {R"({"schema_version":-0,"tile_count":4,"phases":[]})", ""},
      {"3", "invalid type: integer `3`, expected struct ExchangeScheduleSnapshot"},
      {"", "unexpected end of input"},
      {R"({"schema_version":3,"tile_count":4,"phases":[)", "unexpected end of input while parsing a list"},
      {R"({"schema_version":3,"tile_count":4)", "unexpected end of input while parsing an object"},
      {R"({"schema_version":3 "tile_count":4})", "syntax error"},
      {R"({"schema_version":3,"tile_count":4,"phases":[],"phase_labels":{"1":"a\qb"}})", "syntax error"},
      {R"({"schema_version":3,"tile_count":04,"phases":[]})", "syntax error"},
      {"{\"schema_version\":3,\"tile_count\":4,\n\"phases\":[],\"phase_labels\":{\"1\":\"a\tb\"}}", "syntax error"},
      {"{\"schema_version\":3,\n  \"tile_count\":4,\n  \"phases\":[],\n  \"phase_labels\":{\"7\":1}}",
       "invalid type: integer `1`, expected a string"},
      // Skipped values: what is well formed is accepted, and what is not
      // fails where and as it does when the whole text is read.
      {unknown(R"("plain \" \\ \/ \b\f\n\r\t \u00e9 \uD83D\uDE00 é 日本 😀")"), ""},
      {unknown(R"({"k":"v","n":[true,false,null,[],{},[ ],{ },[[{}]],-1.5e3,"s"]})"), ""},
      {unknown(R"("a\qb")"), "syntax error"},
      {unknown("\"a\x01" "b\""), "syntax error"},
      {unknown("\"a\xC0\xAF" "b\""), "syntax error"},
      {unknown("\"a\xE6\x97\""), "syntax error"},
      {unknown("\"a\xED\xA0\x80\""), "syntax error"},
      {unknown(R"("a\uD800b")"), "syntax error"},
      {unknown(R"("a\uD800\u0041")"), "syntax error"},
      {unknown(R"("a\uDC00")"), "syntax error"},
      {unknown(R"("a\u12G4")"), "syntax error"},
      {R"({"x":"unterminated)", "unexpected end of input while parsing an object"},
      {unknown(R"([true, fals])"), "syntax error"},
      {unknown(R"([nul])"), "syntax error"},
      {unknown(R"([true false])"), "syntax error"},
      {unknown(R"([[] []])"), "syntax error"},
      {unknown(R"({true: 1})"), "syntax error"},
      {unknown(R"({[]: 1})"), "syntax error"},
      {unknown(R"({"k" []})"), "syntax error"},
      {unknown(R"([,true])"), "syntax error"},
      {unknown("[\n\n   true  ,\n\n   x]"), "syntax error"},
      {unknown("  \n\t\r  \n  \"a\"  \n    \n  x"), "syntax error"},
      {"{\"x\":" + std::string(126, '[') + "[ ]" + std::string(126, ']') + "," + minimal.substr(1), ""},
      {"{\"x\":" + std::string(127, '[') + "[ ]" + std::string(127, ']') + "," + minimal.substr(1),
       "recursion limit exceeded"},
      {"{\"x\":" + std::string(127, '[') + "{}" + std::string(127, ']') + "," + minimal.substr(1),
       "recursion limit exceeded"},
      {R"([3,4,[],{},{},"a\u00e9\n",true,[[]],{"k":[null,"q"]}])",
       "invalid length 9, expected fewer elements in array"},
      {R"([3,4,[],{},{},"a\qb"])", "syntax error"},
      {R"([3,4,[[1,[[0,[0],[[1,16,"x"]],2,"Word32",null]]]]])", "invalid length 3, expected fewer elements"},
      {R"([3,4,[[1,[[0,[0],[[1,16]],2,"Word32",nul]]]]])", "syntax error"},
      {with_transfer(R"({"Word32":null,"x":"a\qb"})"), "syntax error"},
      {with_transfer(R"({"Word32":null,"x":"ok","y":[true]})"), "invalid length 3, expected map with a single key"},
  };
  for (const Case& c : cases) {
    // One byte per refill splits every longer token, escape and multi-byte character. Seven bytes
    // puts the cuts at shifting places, and the full buffer takes these short texts whole.
    for (std::size_t chunk : {kSnapshotBufferBytes, std::size_t{1}, std::size_t{7}}) {
      auto streamed = read_text(c.text, chunk);
      auto whole = read_whole(c.text);
      if (*c.fragment == '\0') {
        ASSERT_TRUE(streamed) << c.text << "\n" << streamed.error().message();
        ASSERT_TRUE(whole) << c.text << "\n" << whole.error().message();
        EXPECT_EQ(*streamed, *whole) << c.text;
        continue;
      }
      ASSERT_FALSE(streamed) << c.text;
      ASSERT_FALSE(whole) << c.text;
      // The source in read_text() never fails, so a refusal here has to hold a JSON error;
      // std::get would throw on the other alternative.
      const auto& error = std::get<json::JsonError>(streamed.error().value);
      EXPECT_NE(error.text.find(c.fragment), std::string::npos) << c.text << "\n" << error.text;
      // Comparing the whole message also compares the position in it, which must not depend on the
      // chunk size.
      EXPECT_EQ(streamed.error().message(), whole.error().message()) << c.text << " (chunk " << chunk << ")";
      EXPECT_EQ(error.kind, whole.error().kind) << c.text;
    }
  }
}

TEST(ExchangeSnapshotReader, PassesSourceFailuresThrough) {
  std::size_t calls = 0;
  auto read = read_snapshot([&](std::span<char> buffer) -> std::expected<std::size_t, SnapshotIoError> {
    // The first refill ends after a comma inside the object, so the reader has to ask for more and
    // meets the failure in the middle of the document.
    if (++calls == 2) return std::unexpected(SnapshotIoError{"Input/output error (os error 5)"});
    std::string_view head = R"({"schema_version":3,)";
    std::copy(head.begin(), head.end(), buffer.begin());
    return head.size();
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Input/output error (os error 5)");
  // The failure keeps its own alternative in the variant, so a caller can tell a broken source
  // from a malformed document.
  EXPECT_TRUE(std::holds_alternative<SnapshotIoError>(read.error().value));
}

// A document streamed from pieces, each repeated some number of times, so
// that it is never held whole, not even by the test.
struct Piece {
  std::string text;
  // Has to be at least 1, because the count is compared only after a copy has been sent.
  std::size_t times = 1;
};

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_pieces(const std::vector<Piece>& pieces) {
  // The position is kept as three counters: the piece, the copies of it already sent, and the
  // offset in the current copy. They outlive a refill, so a buffer may end in the middle of a
  // copy.
  std::size_t piece = 0, repeat = 0, at = 0;
  return read_snapshot([&](std::span<char> buffer) -> std::expected<std::size_t, SnapshotIoError> {
    std::size_t n = 0;
    // Goes on across copies and pieces until the buffer is full. A one-byte text such as "a" is
    // thus packed densely, and for a buffer with room, 0 comes back only when the pieces are used
    // up.
    while (n < buffer.size() && piece < pieces.size()) {
      const std::string& text = pieces[piece].text;
      const std::size_t take = std::min(buffer.size() - n, text.size() - at);
      std::copy_n(text.data() + at, take, buffer.data() + n);
      n += take;
      at += take;
      if (at == text.size()) {
        at = 0;
        if (++repeat == pieces[piece].times) {
          repeat = 0;
          ++piece;
        }
      }
    }
    return n;
  });
}

// Gives the current size of the address space, the quantity that RLIMIT_AS limits. Resident memory
// would be smaller and would set the limit too low.
std::size_t virtual_memory_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 7 characters long. stoull skips the blanks after it and stops before the unit,
    // and the figure is in units of 1024 bytes. The result is 0 if the line is not found.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Unknown values and whitespace pass through the reader without being kept:
// a child process reads tens of MiB of them with 24 MiB of address space to
// spare, where holding any one of them (twice, as the parser's lexer would)
// runs out.
TEST(ExchangeSnapshotReader, SkipsUnknownValuesAndWhitespaceWithoutHoldingThem) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Every repeated run is larger than the 24 MiB to spare: 32 MiB of "a", 32 MiB of whitespace, 48
  // MiB of array elements (16 bytes times 3 Mi) and 32 MiB of escaped and plain "é" (8 bytes times
  // 4 Mi). The repeated array text ends in a comma, so the next piece starts with false to close
  // the list properly.
  const std::vector<Piece> pieces{
      {R"({"x":")"}, {"a", 32 * kMiB}, {R"(","schema_version":3,)"}, {" \n", 16 * kMiB},
      {R"("y":[)"}, {"true,[],{},null,", 3 * kMiB}, {R"(false],"tile_count":4,"phases":[{"phase":7,"z":")"},
      {"\\u00e9é", 4 * kMiB}, {R"(","transfers":[]}]})"}};
  // In this style the child runs the test binary afresh instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit is set in the child, so the other tests keep their address space. It is measured
  // there too, just before the read. Exit code 1 means that the read failed, 2 that the contents
  // were wrong, and running out of memory does not end in code 0 either.
  EXPECT_EXIT(
      {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = virtual_memory_bytes() + 24 * kMiB;
        ::setrlimit(RLIMIT_AS, &limit);
        auto read = read_pieces(pieces);
        if (!read) {
          std::fprintf(stderr, "%s\n", read.error().message().c_str());
          std::_Exit(1);
        }
        std::_Exit(read->tile_count == 4 && read->phases.size() == 1 && read->phases[0].phase == 7 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Joins up to five pieces, so a name can be empty. The pieces mix characters that JSON must
// escape, such as quotes, backslashes and control characters, with multi-byte text and with JSON
// punctuation that has to stay plain text inside a string.
std::string odd_name(std::mt19937_64& rng) {
  static constexpr std::string_view kPieces[] = {"Physical: ", "Panels: ", " -> ", "\"", "\\", "\n", "\t", "\x01",
                                                 "é", "日本", "{}", "[1, 2]", "; shard=", ""};
  std::string name;
  for (std::size_t n = rng() % 6; n > 0; --n) name += kPieces[rng() % std::size(kPieces)];
  return name;
}

ExchangeScheduleSnapshot random_snapshot(std::mt19937_64& rng) {
  auto u16 = [&] { return static_cast<std::uint16_t>(rng()); };
  // Half of the draws are spread over the full range, a quarter are the maximum and a quarter are
  // 0, so the limits turn up often.
  auto u32 = [&] {
    switch (rng() % 4) {
      case 0: return std::numeric_limits<std::uint32_t>::max();
      case 1: return std::uint32_t{0};
      default: return static_cast<std::uint32_t>(rng());
    }
  };
  // The second form gives 2^32 to 2^32 + 999, values just too large for 32 bits.
  auto u64 = [&] { return rng() % 2 == 0 ? rng() : (std::uint64_t{1} << 32) + rng() % 1000; };
  ExchangeScheduleSnapshot s;
  s.schema_version = rng() % 3 == 0 ? u32() : 3;
  s.tile_count = u16();
  // Zero to four phases. Ids may repeat, as 0 and the maximum are drawn often, and the list keeps
  // such phases side by side.
  for (std::size_t p = rng() % 5; p > 0; --p) {
    ExchangeScheduleProblem problem{u32(), {}};
    for (std::size_t t = rng() % 4; t > 0; --t) {
      ExchangeScheduleTransfer transfer;
      transfer.source = u16();
      for (std::size_t a = rng() % 3; a > 0; --a) transfer.source_addresses.push_back(u32());
      // A braced list is evaluated from left to right, so the tile is drawn before the address and
      // a seed gives the same snapshot with any compiler.
      for (std::size_t d = rng() % 4; d > 0; --d) transfer.destinations.push_back({u16(), u32()});
      transfer.words = u32();
      transfer.width = rng() % 2 == 0 ? ExchangeItemWidth::Word32 : ExchangeItemWidth::Paired64;
      problem.transfers.push_back(std::move(transfer));
    }
    s.phases.push_back(std::move(problem));
  }
  // Keys drawn twice overwrite each other, so there can be fewer labels than rounds.
  for (std::size_t l = rng() % 4; l > 0; --l) s.phase_labels[u32()] = odd_name(rng);
  for (std::size_t p = rng() % 4; p > 0; --p) {
    // The entry is made before the number of groups is drawn, so some phases have an empty map,
    // which must survive the round trip.
    auto& groups = s.phase_traffic[u32()];
    for (std::size_t g = rng() % 3; g > 0; --g) {
      ExchangeTrafficSummary summary{u64(), u64(), u64(), {}, {}};
      for (std::size_t t = rng() % 4; t > 0; --t) summary.source_tiles.insert(u16());
      for (std::size_t t = rng() % 4; t > 0; --t) summary.destination_tiles.insert(u16());
      groups[odd_name(rng)] = summary;
    }
  }
  return s;
}

TEST(ExchangeSnapshotRoundTrip, RandomSnapshotsReadBackEqualAndRewriteToTheSameBytes) {
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937_64 rng(29);
  for (int i = 0; i < 300; ++i) {
    const ExchangeScheduleSnapshot snapshot = random_snapshot(rng);
    const std::string text = written(snapshot);
    // Between 1 and 64 bytes per refill, drawn anew for each snapshot.
    auto back = read_text(text, 1 + rng() % 64);
    ASSERT_TRUE(back) << text << "\n" << back.error().message();
    EXPECT_EQ(*back, snapshot) << text;
    // Equal snapshots must also give equal text, so that a file read and written again does not
    // change.
    EXPECT_EQ(written(*back), text);
  }
}

}  // namespace
