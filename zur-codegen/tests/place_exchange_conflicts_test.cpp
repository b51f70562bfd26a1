// The exchange bank-conflict score: which (phase, tile) pairs are recorded,
// the memory elements of spans, element maps, the score of hand-placed
// programs and its 128-bit arithmetic, and construction errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/place/exchange/exchange_conflicts.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace place_exchange_conflicts_test {

namespace {

using namespace place_test;
using zur_codegen::exchange::ExchangeMemoryElement;
using zur_codegen::place::Placement;
using zur_codegen::place::exchange::ExchangeConflicts;
using zur_codegen::storage::StorageError;

using Elements = std::vector<ExchangeMemoryElement>;
// Below 0x80000 the index is the address divided by 0x4000, so 0x7C000 lies in low(31).
constexpr ExchangeMemoryElement low(std::uint32_t index) { return {false, index}; }
// From 0x80000 up the index counts 0x8000-byte elements and starts again at 0, so 0x90000 lies in
// high(2).
constexpr ExchangeMemoryElement high(std::uint32_t index) { return {true, index}; }

// A [rows, columns] row-major F8 shard appended to the builder's graph.
std::uint32_t matrix(GraphBuilder& b, std::uint16_t tile, std::uint32_t rows, std::uint32_t columns) {
  // The id must equal the shard's position in the value list, so it is taken before the push.
  // Elements are one byte each, which puts the rows as many bytes apart as there are columns.
  const std::uint32_t index = static_cast<std::uint32_t>(b.graph().values.size());
  b.graph().values.push_back(lg::BlockValue{
      layout::TensorType{zur_codegen::graph::TensorShape({rows, columns}), bytes_format(STANDARD)},
      {layout::ShardExtent{0, 0, rows, rows}, layout::ShardExtent{1, 0, columns, columns}},
      {lg::ShardDefinition::Staging{}},
      id(index),
      tile});
  return index;
}

// A view of rows [0, rows) and columns [0, columns) of a matrix shard.
lg::ShardView corner(std::uint32_t shard, std::uint32_t rows, std::uint32_t columns) {
  return lg::ShardView{id(shard), {layout::ShardExtent{0, 0, rows, rows}, layout::ShardExtent{1, 0, columns, columns}}};
}

// One phase of explicit views.
void phase(GraphBuilder& b, std::vector<lg::LogicalExchange> exchanges) {
  lg::ExchangePhase p;
  // The id is the position the phase is about to take. The phase has to be in the graph before its
  // operation is added, since the operation reads the id back from there.
  p.id = lg::ExchangePhaseId{static_cast<std::uint32_t>(b.graph().exchange_phases.size())};
  p.exchanges = std::move(exchanges);
  b.graph().exchange_phases.push_back(std::move(p));
  b.add({lg::BlockOperation::Exchange{b.graph().exchange_phases.back().id}});
}

Placement at(std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses) {
  Placement placement;
  for (const auto& [shard, address] : addresses) placement.addresses[id(shard)] = address;
  return placement;
}

ExchangeConflicts conflicts_of(const GraphBuilder& b) {
  // The lowered program is a temporary that ends with this statement, so the conflicts must not
  // keep references into it.
  auto conflicts = ExchangeConflicts::create(b.lower());
  EXPECT_TRUE(conflicts.has_value()) << zur_common::debug_string(conflicts.error());
  return std::move(conflicts).value();
}

TEST(PlaceExchangeConflicts, ElementsOfARange) {
  struct Case {
    std::uint32_t start;
    std::uint32_t end;
    Elements elements;
  };
  // Ends are exclusive. 0x7FFC to 0x8004 touches elements 1 and 2; 0x90001 brings in high(2) by a
  // single byte, while ending at 0x80000 brings in nothing above low(31). Empty and inverted
  // ranges have no elements.
  const std::vector<Case> cases = {
      {0x7FFC, 0x8004, {low(1), low(2)}},
      {0x7C000, 0x84000, {low(31), high(0)}},
      {0x7C000, 0x80000, {low(31)}},
      {0x4000, 0x4004, {low(1)}},
      {0x80000, 0x90001, {high(0), high(1), high(2)}},
      {0x4000, 0x4000, {}},
      {0x5000, 0x4000, {}},
      {0xFFFF8000, 0xFFFFFFFF, {high((0xFFFF8000u - 0x80000u) >> 15)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zur_codegen::exchange::range_elements(c.start, c.end), c.elements) << std::hex << c.start;
  }
  EXPECT_EQ(zur_codegen::exchange::word_range_elements(0x7FFC, 2), (Elements{low(1), low(2)}));
  EXPECT_EQ(zur_codegen::exchange::word_range_elements(0x7FFC, 0), Elements{});
  // 0x40000000 words are 2^32 bytes, so the end does not fit in 32 bits; if it wrapped, it would
  // equal the start and the range would come out empty.
  EXPECT_EQ(zur_codegen::exchange::word_range_elements(0xFFFFFFF0, 0x40000000),
            (Elements{high((0xFFFFFFF0u - 0x80000u) >> 15)}))
      << "the end saturates";
  EXPECT_LT(low(31), high(0));
  EXPECT_LT(low(1), low(2));
  EXPECT_EQ(zur_common::debug_string(high(3)), "ExchangeMemoryElement { interleaved: true, index: 3 }");
}

// Tile 0 sends x to tile 1 and receives y from it; tile 2 only sends.
TEST(PlaceExchangeConflicts, RecordsTilesThatSendAndReceiveInOnePhase) {
  GraphBuilder b(3);
  const std::uint32_t x = b.shard(0, 4);
  const std::uint32_t y = b.shard(0, 4);
  const std::uint32_t x1 = b.shard(1, 4);
  const std::uint32_t y1 = b.shard(1, 4);
  const std::uint32_t z = b.shard(2, 4);
  const std::uint32_t z1 = b.shard(1, 4);
  // In this phase tile 0 sends x and receives y, and tile 1 sends y1 and receives x1 and z1. Tile
  // 2 receives nothing, so it leaves no entry.
  b.add(b.exchange({{x, {x1}}, {y1, {y}}, {z, {z1}}}));
  b.add(b.exchange({{x, {x1}}}));
  const ExchangeConflicts conflicts = conflicts_of(b);
  ASSERT_EQ(conflicts.traffic().size(), 2u);
  const auto shards = [](const std::vector<zur_codegen::place::exchange::Access>& accesses) {
    std::vector<std::uint32_t> out;
    for (const auto& access : accesses) out.push_back(access.shard.index);
    return out;
  };
  EXPECT_EQ(shards(conflicts.traffic()[0].outgoing), std::vector<std::uint32_t>{x});
  EXPECT_EQ(shards(conflicts.traffic()[0].incoming), std::vector<std::uint32_t>{y});
  EXPECT_EQ(shards(conflicts.traffic()[1].outgoing), std::vector<std::uint32_t>{y1});
  EXPECT_EQ(shards(conflicts.traffic()[1].incoming), (std::vector<std::uint32_t>{x1, z1}));

  GraphBuilder none(2);
  const std::uint32_t a = none.shard(0, 4);
  const std::uint32_t c = none.shard(1, 4);
  none.add(none.exchange({{a, {c}}}));
  EXPECT_TRUE(conflicts_of(none).traffic().empty());
  // Equal addresses on different tiles are different memory, and neither tile both sends and
  // receives.
  EXPECT_EQ(conflicts_of(none).score(at({{a, 0x4000}, {c, 0x4000}})), 0u);
  EXPECT_EQ(conflicts_of(GraphBuilder(1)).score(Placement{}), 0u);
}

// Tile 0 sends `sent` bytes at `send` and receives 4 bytes at `receive`;
// tile 1's side lies far apart.
unsigned __int128 two_way_score(std::uint32_t sent, std::uint32_t send, std::uint32_t receive) {
  GraphBuilder b(2);
  const std::uint32_t out = b.shard(0, sent);
  const std::uint32_t in = b.shard(0, 4);
  const std::uint32_t remote_in = b.shard(1, sent);
  const std::uint32_t remote_out = b.shard(1, 4);
  b.add(b.exchange({{out, {remote_in}}, {remote_out, {in}}}));
  // On tile 1 the receive at 0x90000 lies in high(2) and the send at 0xB0000 in high(6), so only
  // tile 0 can add to the score: sent times 4 when its two sides share an element, otherwise 0.
  return conflicts_of(b).score(at({{out, send}, {in, receive}, {remote_in, 0x90000}, {remote_out, 0xB0000}}));
}

TEST(PlaceExchangeConflicts, ScoresBytesMeetingInOneElement) {
  struct Case {
    std::uint32_t sent;
    std::uint32_t send;
    std::uint32_t receive;
    unsigned score;
  };
  // Six bytes from 0x7FFC reach 0x8002 and so meet a 4-byte receive in element 1 or 2, giving 6 ×
  // 4 = 24, but not one at 0xC000 in element 3. The 0x8000 bytes from 0x7C000 cover low(31) and
  // high(0); a receive at 0x87FFC is still in high(0), giving 0x8000 × 4 = 0x20000, while one at
  // 0x88000 is in high(1).
  const std::vector<Case> cases = {
      {4, 0x4000, 0x4004, 16},  {4, 0x4000, 0x8000, 0},   {6, 0x7FFC, 0x4000, 24},
      {6, 0x7FFC, 0x8000, 24},  {6, 0x7FFC, 0xC000, 0},   {0x8000, 0x7C000, 0x7C000, 0x20000},
      {0x8000, 0x7C000, 0x87FFC, 0x20000}, {0x8000, 0x7C000, 0x88000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(two_way_score(c.sent, c.send, c.receive), c.score) << std::hex << c.send << " " << c.receive;
  }
}

// What a tile sends when it exchanges the corner [2, columns] of a [4, 16]
// shard (its rows 16 bytes apart) with itself.
std::vector<zur_codegen::place::exchange::Access> corner_rows(std::uint32_t columns) {
  GraphBuilder b(1);
  // Created first, so it is shard 0, the id that the hand-made placements use.
  const std::uint32_t grid = matrix(b, 0, 4, 16);
  const std::uint32_t copy = matrix(b, 0, 2, columns);
  // Sender and receiver are the same tile, so it has traffic both ways and gets recorded.
  phase(b, {lg::LogicalExchange{corner(grid, 2, columns), {corner(copy, 2, columns)},
                                zur_codegen::low::copy::CopyOrder::Physical}});
  const ExchangeConflicts conflicts = conflicts_of(b);
  EXPECT_EQ(conflicts.traffic().size(), 1u);
  return conflicts.traffic().empty() ? std::vector<zur_codegen::place::exchange::Access>{}
                                     : conflicts.traffic()[0].outgoing;
}

TEST(PlaceExchangeConflicts, EqualElementListsShareOneEntry) {
  using zur_codegen::place::exchange::element_map;
  using Map = zur_codegen::place::exchange::ElementMap;
  const auto four = corner_rows(4);
  // The two rows lie 16 bytes apart. From 0x4000 both are in element 1 and their 8 bytes merge;
  // from 0x7FF0 the second row starts at 0x8000 in element 2; from 0x7FEE it spans 0x7FFE to
  // 0x8002, and a list of two elements is a key of its own even though it contains element 1.
  EXPECT_EQ(element_map(four, at({{0, 0x4000}})), (Map{{{low(1)}, 8}}));
  EXPECT_EQ(element_map(four, at({{0, 0x7FF0}})), (Map{{{low(1)}, 4}, {{low(2)}, 4}}));
  EXPECT_EQ(element_map(four, at({{0, 0x7FEE}})), (Map{{{low(1)}, 4}, {{low(1), low(2)}, 4}}));
  const auto two = corner_rows(2);
  EXPECT_EQ(element_map(two, at({{0, 0x7FEE}})), (Map{{{low(1)}, 2}, {{low(1), low(2)}, 2}}))
      << "the 2-byte row at 0x7FFE covers 4 rounded bytes; the map counts 2";
}

// Tile 0 sends a 6-byte span at 0x7FFC (elements 1 and 2) and a 4-byte span
// at 0x4000 (element 1), and receives 8 bytes at 0x7FF8 (elements 1 and 2):
// each pair counts once however many elements it shares.
TEST(PlaceExchangeConflicts, EachPairOfEntriesCountsOnce) {
  GraphBuilder b(2);
  const std::uint32_t wide = b.shard(0, 6);
  const std::uint32_t narrow = b.shard(0, 4);
  const std::uint32_t in = b.shard(0, 8);
  const std::uint32_t r1 = b.shard(1, 6);
  const std::uint32_t r2 = b.shard(1, 4);
  const std::uint32_t r3 = b.shard(1, 8);
  b.add(b.exchange({{wide, {r1}}, {narrow, {r2}}, {r3, {in}}}));
  // The receive runs from 0x7FF8 up to but not including 0x8000, so it meets both sends in element
  // 1. Tile 1's shards are in high(2), high(4) and high(6) and add nothing.
  const auto placement = at({{wide, 0x7FFC}, {narrow, 0x4000}, {in, 0x7FF8}, {r1, 0x90000}, {r2, 0xA0000}, {r3, 0xB0000}});
  // 48 + 32 = 80. The two sends also share element 1 with each other, but only a send and a
  // receive form a pair.
  EXPECT_EQ(conflicts_of(b).score(placement), 6u * 8u + 4u * 8u);
}

TEST(PlaceExchangeConflicts, PhasesNeverMix) {
  GraphBuilder b(2);
  const std::uint32_t out = b.shard(0, 4);
  const std::uint32_t in = b.shard(0, 4);
  const std::uint32_t remote_in = b.shard(1, 4);
  const std::uint32_t remote_out = b.shard(1, 4);
  b.add(b.exchange({{out, {remote_in}}}));
  b.add(b.exchange({{remote_out, {in}}}));
  const auto placement = at({{out, 0x4000}, {in, 0x4000}, {remote_in, 0x90000}, {remote_out, 0xA0000}});
  EXPECT_TRUE(conflicts_of(b).traffic().empty());
  EXPECT_EQ(conflicts_of(b).score(placement), 0u);

  // Shards are created in the same order as in b, so the indices taken from b and the placement
  // built on them fit this graph too.
  GraphBuilder same(2);
  same.shard(0, 4);
  same.shard(0, 4);
  same.shard(1, 4);
  same.shard(1, 4);
  same.add(same.exchange({{out, {remote_in}}, {remote_out, {in}}}));
  EXPECT_EQ(conflicts_of(same).score(placement), 16u) << "the same bytes in one phase";
}

// Three 2 GiB sends and three 2 GiB receives on each of two tiles, all at
// address 0: (3 × 2^31)² per tile, beyond 64 bits.
TEST(PlaceExchangeConflicts, ScoresIn128Bits) {
  GraphBuilder b(2);
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> transfers;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t a = b.shard(0, 0x80000000);
    const std::uint32_t c = b.shard(1, 0x80000000);
    // Each shard is sent once and received once, so three shards per tile give three sends and
    // three receives.
    transfers.push_back({a, {c}});
    transfers.push_back({c, {a}});
    addresses.push_back({a, 0});
    addresses.push_back({c, 0});
  }
  b.add(b.exchange(transfers));
  // (3 × 2^31)² is 9 × 2^62 for one tile, and two tiles make 9 × 2^63.
  const unsigned __int128 expected = static_cast<unsigned __int128>(9) << 63;
  EXPECT_EQ(conflicts_of(b).score(at(addresses)), expected);
  EXPECT_GT(expected, static_cast<unsigned __int128>(~std::uint64_t{0}));
}

TEST(PlaceExchangeConflicts, TraversalErrorsEndTheConstruction) {
  GraphBuilder wrong(2);
  const std::uint32_t a = wrong.shard(0, 8);
  const std::uint32_t c = wrong.shard(1, 8);
  wrong.add(wrong.exchange({{a, {c}}}));
  // The value at position c now carries the id of a, so position and id disagree when the exchange
  // is walked.
  wrong.graph().values[c].id = id(a);
  EXPECT_EQ(ExchangeConflicts::create(wrong.lower()).error(), StorageError::wrong_shard());

  GraphBuilder outside(2);
  const std::uint32_t s = matrix(outside, 0, 2, 4);
  const std::uint32_t d = matrix(outside, 1, 2, 4);
  // The destination view asks for 8 columns of a shard that has 4.
  phase(outside, {lg::LogicalExchange{corner(s, 2, 4), {corner(d, 2, 8)}, zur_codegen::low::copy::CopyOrder::Physical}});
  EXPECT_EQ(ExchangeConflicts::create(outside.lower()).error(), StorageError::invalid_view());
}

}  // namespace

}  // namespace place_exchange_conflicts_test
