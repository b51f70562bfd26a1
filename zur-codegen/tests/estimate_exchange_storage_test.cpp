// Exchange-table footprint: the event signatures, the table bytes and
// address rows of received rows and senders, the estimator's pricing of
// recurring tables, and the footprint of whole programs (iterated repeat
// inputs included).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "low_graph_test_support.hpp"
#include "tile_estimate_test_support.hpp"
#include "zur-codegen/estimate/exchange_storage/exchange_storage_estimator.hpp"
#include "zur-codegen/estimate/exchange_storage/exchange_storage_phase.hpp"
#include "zur-codegen/estimate/exchange_storage/program_footprint.hpp"
#include "zur-codegen/estimate/exchange_storage/signature.hpp"
#include "zur-codegen/estimate/program/exchange_phase_estimate.hpp"
#include "zur-common/siphash.hpp"

namespace estimate_exchange_storage_test {

namespace {

using namespace tile_estimate_test;
using namespace zur_codegen::estimate::exchange_storage;

// The longest chunk in these tests. A row of exactly this length is one chunk, and one byte more
// makes it two.
constexpr std::uint32_t kChunk = 16'592;

// Least significant byte first: le(0x0102, 2) gives 02, 01. Higher bytes are dropped, and bytes
// must not exceed 8, or the shift would reach the width of the value.
std::vector<std::uint8_t> le(std::uint64_t value, int bytes) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// A signature is a polynomial hash modulo 2^64 paired with P to the number of events. Appending e
// turns the hash h into h × P + e and multiplies the power by P, so the empty signature is {0, 1}.
// The stored power is what lets two signatures be joined without replaying their events.
TEST(Signature, WrappingAppendsConcatenationAndRepetition) {
  EXPECT_EQ(Signature{}, (Signature{0, 1}));
  EXPECT_EQ(Signature::P, 0x9E3779B185EBCA87ull);
  Signature one;
  one.append(0xFFFF'FFFF'FFFF'FFFFull);
  one.append(5);
  EXPECT_EQ(one, (Signature{0xFFFF'FFFF'FFFF'FFFFull * Signature::P + 5, Signature::P * Signature::P}));

  std::mt19937_64 rng(4108);
  Signature a;
  Signature b;
  Signature ab;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t e = rng();
    a.append(e);
    ab.append(e);
  }
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t e = rng();
    b.append(e);
    ab.append(e);
  }
  // Joining has to shift a's hash by b's power, P^3 here, before adding b's hash. The result then
  // equals appending all eight events in order.
  EXPECT_EQ(a.then(b), ab);
  // Zero repetitions must give the empty signature, and one must leave the signature as it is.
  for (std::uint64_t r : {0u, 1u, 2u, 3u, 7u, 13u}) {
    Signature appended;
    for (std::uint64_t i = 0; i < r; ++i) appended = appended.then(ab);
    EXPECT_EQ(ab.repeated(r), appended) << r;
  }
}

// The expected bytes are the fields joined without separators. The leading byte tells the kinds
// apart: 0 for a send, 1 for a receive, 2 for an address. A send or receive takes 1 + 2 + 8 + 1 +
// 8 = 20 bytes: kind, peer tile, chunk length, a zero byte and the destination count.
TEST(Signature, EventDigestsAreSipHash13OfTheLittleEndianFields) {
  auto digest = [](std::vector<std::vector<std::uint8_t>> fields) {
    std::vector<std::uint8_t> bytes;
    for (const auto& f : fields) bytes.insert(bytes.end(), f.begin(), f.end());
    return zur_common::siphash13(0, 0, bytes);
  };
  const std::vector<std::uint8_t> no = {0};
  EXPECT_EQ(send_event(0x0102, 0x1122334455667788ull, 3),
            digest({{0}, le(0x0102, 2), le(0x1122334455667788ull, 8), no, le(3, 8)}));
  EXPECT_EQ(receive_event(7, 16'592, 2), digest({{1}, le(7, 2), le(16'592, 8), no, le(2, 8)}));
  EXPECT_EQ(address_event(true), digest({{2}, {1}}));
  EXPECT_EQ(address_event(false), digest({{2}, {0}}));
  // The arguments are equal, so only the leading kind byte separates the two digests.
  EXPECT_NE(send_event(1, 8, 1), receive_event(1, 8, 1));
}

// Row starts lie stride bytes apart: {64, 4, 128} covers 64 bytes each at 0, 128, 256 and 384. A
// stride equal to the length makes the rows one contiguous run.
struct Rows {
  std::uint32_t length;
  std::uint32_t count;
  std::uint32_t stride;
};

// A tile starts at 8 bytes, and a receiver adds 8 per chunk and 4 per address. Four contiguous
// rows of 64 cost 4 × 8 + 4 = 36, while strided ones cost 4 × 12 = 48.
TEST(ExchangeStoragePhase, TableBytesAndAddressRowsOfReceivedRows) {
  struct Case {
    Rows rows;
    std::uint64_t bytes;  // starting from 8
    std::uint64_t address_rows;
  };
  const std::vector<Case> fresh = {
      {{100, 1, 100}, 20, 1},            // one chunk and one address
      {{64, 4, 128}, 8 + 48, 4},         // strided: an address per row
      {{64, 4, 64}, 8 + 36, 1},          // contiguous: one address
      {{40'000, 1, 40'000}, 8 + 28, 1},  // 16,592 + 16,592 + 6,816
  };
  for (const Case& c : fresh) {
    ExchangeStoragePhase phase(4);
    phase.connection_rows(0, 2, RowKey{lg::BlockValueId{1}, 0}, c.rows.length, c.rows.count, c.rows.stride, 1, kChunk);
    // The sender on tile 0 stays at its initial 8 bytes: connection_rows charges table bytes to
    // the receiver, and senders are charged through send().
    EXPECT_EQ(phase.bytes, (std::vector<std::uint64_t>{8, 8, c.bytes, 8})) << c.rows.length;
    EXPECT_EQ(phase.rows, (std::vector<std::uint64_t>{0, 0, c.address_rows, 0})) << c.rows.length;
  }
  ExchangeStoragePhase one(1);
  one.connection_rows(0, 0, RowKey{lg::BlockValueId{1}, 0}, 100, 1, 100, 1, kChunk);
  // finish() rounds each tile up to a multiple of 8, so 8 + 8 + 4 = 20 becomes 24.
  EXPECT_EQ(std::move(one).finish(), (std::vector<std::uint64_t>{24}));

  // Nothing to receive records nothing.
  ExchangeStoragePhase empty(2);
  empty.connection_rows(0, 1, RowKey{lg::BlockValueId{1}, 0}, 0, 4, 0, 1, kChunk);
  empty.connection_rows(0, 1, RowKey{lg::BlockValueId{1}, 0}, 64, 0, 64, 1, kChunk);
  EXPECT_EQ(empty.bytes, (std::vector<std::uint64_t>{8, 8}));
  EXPECT_EQ(empty.signatures, std::vector<Signature>(2));
}

// The phase remembers, for each receiving tile, the shard and offset where its last receive ended.
// A connection starting exactly there saves the 4 address bytes, so the order of the calls affects
// the result.
TEST(ExchangeStoragePhase, AReceiveContinuingTheLastOneNeedsNoAddress) {
  ExchangeStoragePhase phase(2);
  const lg::BlockValueId shard{3};
  phase.connection_rows(0, 1, RowKey{shard, 0}, 40'000, 1, 40'000, 1, kChunk);
  EXPECT_EQ(phase.bytes[1], 8u + 28u);
  phase.connection_rows(0, 1, RowKey{shard, 40'000}, 40'000, 1, 40'000, 1, kChunk);
  // Three more chunks at 8 bytes each, with no address.
  EXPECT_EQ(phase.bytes[1], 8u + 28u + 24u);
  // Strided rows continue too, but set an address for every later row; they
  // end one row length after the start of their last row.
  phase.connection_rows(0, 1, RowKey{shard, 80'000}, 16, 4, 32, 1, kChunk);
  phase.connection_rows(0, 1, RowKey{shard, 80'000 + 3 * 32 + 16}, 8, 1, 8, 1, kChunk);
  // The four strided rows cost 4 × 8 for chunks plus 3 × 4 for addresses, since the first row
  // continues the previous run. The last 8 bytes are one chunk that continues them.
  EXPECT_EQ(phase.bytes[1], 8u + 28u + 24u + (32 + 12) + 8);
  // Another shard at the same offset is a new address.
  phase.connection_rows(0, 1, RowKey{lg::BlockValueId{4}, 80'000 + 3 * 32 + 24}, 8, 1, 8, 1, kChunk);
  EXPECT_EQ(phase.rows[1], 1u + 0 + 3 + 0 + 1);
}

// The second argument counts chunks at 8 bytes each, the third counts the long ones at 4 bytes
// more: 3 × 8 + 2 × 4 = 32. A sender has one address row per chunk, long or not.
TEST(ExchangeStoragePhase, SendersGrowByTheirLargestChunkCounts) {
  ExchangeStoragePhase phase(2);
  phase.send(1, 3, 2);
  EXPECT_EQ(phase.bytes, (std::vector<std::uint64_t>{8, 8 + 32}));
  EXPECT_EQ(phase.rows, (std::vector<std::uint64_t>{0, 3}));
}

TEST(ExchangeStoragePhase, AMulticastSenderPaysForItsLargestDestinationFigures) {
  // 600 bytes to three short rows on one tile and two long rows on another.
  GraphBuilder b(3);
  const auto source = b.shard(0, format(f8()), whole({600}));
  const auto short_rows = b.shard(1, format(f8()), whole({3, 400}));
  const auto long_rows = b.shard(2, format(f8()), whole({2, 600}));
  // Each destination view covers only part of its shard's width, 200 of 400 and 300 of 600, so its
  // rows are strided and each needs an address. The sender takes the larger chunk count from one
  // destination and the larger long count from the other; adding the chunk counts would give 8 + 5
  // × 8 + 2 × 4 = 56 instead of 40.
  const std::vector<lg::LogicalExchange> list = {transfer(
      whole_view(b.graph, source),
      {lg::ShardView{short_rows, box({{0, 3}, {0, 200}})}, lg::ShardView{long_rows, box({{0, 2}, {0, 300}})}})};
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto estimate = zur_codegen::estimate::program::exchange_phase_estimate(b.graph, list, analysis);
  ASSERT_TRUE(estimate.has_value());
  // At most 3 chunks and 2 long ones: 8 + 32; the receivers 8 + 24 + 12 and 8 + 16 + 8.
  EXPECT_EQ(estimate->table_bytes, (std::vector<std::uint64_t>{40, 48, 32}));
}

// The events of a connection replayed one chunk at a time.
void replay(std::vector<Signature>& signatures, std::uint16_t s, std::uint16_t d, const Rows& rows, bool fresh,
            std::uint64_t destinations) {
  for (std::uint32_t row = 0; row < rows.count; ++row) {
    // The first chunk is taken even when the row is shorter than kChunk. A row of 2 × kChunk gives
    // two full chunks and no remainder.
    std::vector<std::uint64_t> chunks = {std::min(rows.length, kChunk)};
    std::uint64_t left = rows.length - chunks[0];
    while (left >= kChunk) {
      chunks.push_back(kChunk);
      left -= kChunk;
    }
    if (left != 0) chunks.push_back(left);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      // Only the first chunk of a row can set an address. For the first row that depends on where
      // the previous connection ended, for later rows on whether there is a gap between rows.
      const bool flag = c != 0 ? false : (row == 0 ? fresh : rows.stride != rows.length);
      // Order is part of the signature: each receive is followed by its address event. When s and
      // d are the same tile, its send comes before both.
      signatures[s].append(send_event(d, chunks[c], destinations));
      signatures[d].append(receive_event(s, chunks[c], destinations));
      signatures[d].append(address_event(flag));
    }
  }
}

TEST(ExchangeStoragePhase, SignaturesMatchTheChunkByChunkEvents) {
  std::mt19937 rng(16592);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  for (int trial = 0; trial < 200; ++trial) {
    ExchangeStoragePhase phase(3);
    std::vector<Signature> expected(3);
    std::vector<std::optional<RowKey>> next(3);
    for (int connection = 0; connection < 3; ++connection) {
      const auto s = static_cast<std::uint16_t>(pick(0, 2));
      const auto d = static_cast<std::uint16_t>(pick(0, 2));
      // The four choices are a short row, exactly one chunk, exactly two chunks, and any length
      // above one chunk up to three.
      const std::uint32_t lengths[] = {pick(1, 300), kChunk, 2 * kChunk, pick(kChunk + 1, 3 * kChunk)};
      const std::uint32_t length = lengths[pick(0, 3)];
      const std::uint32_t count = pick(1, 4);
      const std::uint32_t stride = pick(0, 1) == 0 ? length : length + pick(1, 64);
      const std::uint64_t destinations = pick(1, 3);
      // Half the time continue exactly where the last receive ended.
      const RowKey key = next[d] && pick(0, 1) == 0 ? *next[d] : RowKey{lg::BlockValueId{pick(0, 1)}, pick(0, 2) * 64};
      // Freshness comes from comparing keys, not from the draw above, because a randomly drawn key
      // can also happen to be where the last receive ended.
      const bool fresh = !next[d] || !(*next[d] == key);
      phase.connection_rows(s, d, key, length, count, stride, destinations, kChunk);
      replay(expected, s, d, Rows{length, count, stride}, fresh, destinations);
      // The end is one row length past the start of the last row: offset 64 with 3 rows of 100 at
      // stride 120 gives 64 + 240 + 100 = 404.
      next[d] = RowKey{key.shard, key.offset + std::uint64_t{count - 1} * stride + length};
    }
    EXPECT_EQ(phase.signatures, expected) << trial;
  }
}

// One phase in which tile 0 receives three strided rows: 8 + 3 × 12 = 44 bytes, 3 rows.
ExchangeStoragePhase three_rows(std::uint16_t tiles) {
  ExchangeStoragePhase phase(tiles);
  phase.connection_rows(1, 0, RowKey{lg::BlockValueId{0}, 0}, 16, 3, 32, 1, kChunk);
  return phase;
}

// The first use of a table costs its full size. The second costs 12 bytes per address row and
// later ones 4, each rounded up to 8, so a repeat is priced by address rows and not by table
// bytes.
TEST(ExchangeStorageEstimator, RecurringTablesCostLessAndIdleTilesOnce) {
  ExchangeStorageEstimator estimator(3);
  estimator.add(three_rows(3));
  EXPECT_EQ(estimator.totals[0], 48u);
  estimator.add(three_rows(3));
  EXPECT_EQ(estimator.totals[0], 48u + 40u);  // 3 × 12 = 36, to 40
  estimator.add(three_rows(3));
  estimator.add(three_rows(3));
  EXPECT_EQ(estimator.totals[0], 48u + 40u + 16u + 16u);  // 3 × 4 = 12, to 16
  // The idle tile pays 8 bytes once.
  EXPECT_EQ(estimator.totals[2], 8u);

  ExchangeStorageEstimator unshared(3);
  for (int i = 0; i < 3; ++i) {
    ExchangeStoragePhase phase = three_rows(3);
    // Clearing the flag for tile 0 makes every phase pay the full 48 bytes there, although the
    // tables are identical.
    phase.shareable[0] = false;
    unshared.add(std::move(phase));
  }
  EXPECT_EQ(unshared.totals[0], 3u * 48u);

  // A table of other events, or other rounded bytes, is new.
  ExchangeStorageEstimator other(3);
  other.add(three_rows(3));
  ExchangeStoragePhase moved(3);
  // Only the sending tile differs. Bytes and rows are the same as before, but the sender is part
  // of each receive event, so the signature changes and the full 48 bytes are charged again.
  moved.connection_rows(2, 0, RowKey{lg::BlockValueId{0}, 0}, 16, 3, 32, 1, kChunk);
  other.add(std::move(moved));
  EXPECT_EQ(other.totals[0], 96u);
}

TEST(ProgramFootprint, NoPhasesAndIdleTiles) {
  GraphBuilder b(3);
  b.shard(0, format(f16()), whole({8}));
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto none = program_footprint_analyzed(b.graph, analysis);
  ASSERT_TRUE(none.has_value());
  // A shard alone costs nothing; without a phase there is no table.
  EXPECT_EQ(*none, (ProgramFootprint{0, 0, 0}));

  b.phase({});
  b.phase({});
  auto idle = program_footprint_analyzed(b.graph, analysis);
  ASSERT_TRUE(idle.has_value());
  // The fields are the bytes of the costliest tile, the number of phases and the address rows of
  // the busiest tile. The second idle phase adds to the phase count but not to the bytes.
  EXPECT_EQ(*idle, (ProgramFootprint{8, 2, 0}));
}

// Tile 0 sends a 40,000-byte shard to tile 1 in three phases: three chunks,
// all long, each phase. With `iterated`, the shard is the first block of an
// iterated repeat input on tile 0.
lg::TileGraph three_sends(bool iterated) {
  GraphBuilder b(3);
  const auto source = b.shard(0, format(f8()), whole({40'000}));
  const auto target = b.shard(1, format(f8()), whole({40'000}));
  const auto later = b.shard(0, format(f8()), whole({40'000}));
  for (int i = 0; i < 3; ++i) b.phase({transfer(whole_view(b.graph, source), {whole_view(b.graph, target)})});
  // Both variants contain the later shard and the repeat, so the binding on tile 0 is the only
  // difference between the two graphs.
  std::vector<lg::BlockRepeatBinding> bindings = low_test::empty_bindings(3);
  if (iterated) bindings[0].iterated = {lg::RepeatIterated{{source, later}, lg::BlockValueId{0}, 40'000, 8}};
  b.graph.body.operations.push_back(low_test::repeat(std::move(bindings), {}, 2));
  EXPECT_TRUE(lg::check_tile_graph(b.graph).empty());
  return b.graph;
}

TEST(ProgramFootprint, RecurringPhasesShareExceptAtIteratedSources) {
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  // Sender: 8 + 3 × 8 + 3 × 4 = 44, to 48, 3 rows; then 40, then 16.
  // Receiver: 8 + 24 + 4 = 36, to 40, 1 row; then 16, then 8.
  auto shared = program_footprint_analyzed(three_sends(false), analysis);
  ASSERT_TRUE(shared.has_value());
  // The sender sets both maxima: its 104 bytes exceed the receiver's 40 + 16 + 8 = 64, and its 3 ×
  // 3 = 9 address rows exceed the receiver's 3.
  EXPECT_EQ(*shared, (ProgramFootprint{48 + 40 + 16, 3, 9}));

  auto unshared = program_footprint_analyzed(three_sends(true), analysis);
  ASSERT_TRUE(unshared.has_value());
  // Sharing affects only bytes, so the phase and row counts stay the same while tile 0 pays 48 in
  // each phase.
  EXPECT_EQ(*unshared, (ProgramFootprint{3 * 48, 3, 9}));
}

// An 8-element source cannot be transferred to a 4-element target. The whole program then yields
// the geometry error in place of a footprint, and the exact message is part of the check.
TEST(ProgramFootprint, GeometryFailuresReturnNoFigures) {
  GraphBuilder b(2);
  const auto source = b.shard(0, format(f16()), whole({8}));
  const auto target = b.shard(1, format(f16()), whole({4}));
  b.phase({transfer(whole_view(b.graph, source), {whole_view(b.graph, target)})});
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto result = program_footprint_analyzed(b.graph, analysis);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid tensor storage view: view extents are not a valid subset of the shard");
}

}  // namespace

}  // namespace estimate_exchange_storage_test
