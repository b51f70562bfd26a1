// Transfer preparation on small placed programs: how logical exchanges are
// cut into word transfers, given per-iteration source addresses and
// coalesced, and every error a phase can fail with.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-common/debug.hpp"

namespace exchange_prepare_test {

namespace {

using namespace zur_codegen::exchange;
using exchange_fixture::ProgramBuilder;
namespace layout = exchange_fixture::layout;

using Prepared = std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>;

// Runs a table of small programs through preparation and compares the outcome with a list of
// transfers or an error text. Each case's build function fills a fresh ProgramBuilder and returns
// a phase index; this helper then derives the repeat inputs from the finished program and hands
// them to prepare_phase. Both steps report through the same error type, so a case need not say
// which of them refuses. Shards are numbered from 0 in the order a case creates them, and the
// expected transfers rely on that order.
Prepared prepare(const ProgramBuilder& builder, std::uint32_t phase) {
  const zur_codegen::low::LowProgram program = builder.program();
  auto inputs = repeat_inputs(program.repeat_runs);
  if (!inputs) return std::unexpected(inputs.error());
  return prepare_phase(program, builder.placement(), program.graph->exchange_phases.at(phase), *inputs);
}

// Builds an expected transfer, with the offset in bytes but the length in words. The source
// elements follow from the addresses and the word count, so the refresh has to come after both are
// set. The item width keeps its default.
PendingTransfer transfer(std::uint32_t shard, std::uint16_t tile, std::uint32_t offset, std::uint32_t words,
                         std::vector<std::uint32_t> sources, std::vector<TransferDestination> destinations) {
  PendingTransfer t;
  t.destinations = std::move(destinations);
  t.source_addresses = std::move(sources);
  t.source_shard = shard;
  t.source_offset = offset;
  t.words = words;
  t.source_tile = tile;
  t.refresh_source_elements();
  return t;
}

struct Case {
  // Serves as the test's name suffix, so it must be unique and a valid identifier part.
  std::string name;
  // Builds the program and returns the phase to prepare.
  std::function<std::uint32_t(ProgramBuilder&)> build;
  // The transfers, or the error's text.
  std::variant<std::vector<PendingTransfer>, std::string> expected;
};

// The build functions only run inside the test, each on its own four-tile builder, so cases share
// no shards or phases and may use tiles 0 to 3.
std::vector<Case> cases() {
  using P = ProgramBuilder;
  return {
      {"EmptyPhase", [](P& b) { return b.phase({}); }, std::vector<PendingTransfer>{}},
      {"LongRunSplitsAtTheWordLimitAndStaysSplit",
       [](P& b) {
         // 20,000 bytes are 5,000 words: 4,148 go first and 852 remain, starting at byte 4,148 * 4
         // = 16,592. The two pieces are adjacent on both sides, but joining them would pass the
         // limit again.
         const auto s = b.bytes(0, 20000, 0x60000);
         const auto d = b.bytes(1, 20000, 0x70000);
         return b.phase({P::exchange(b.whole(s), {b.whole(d)})});
       },
       std::vector<PendingTransfer>{transfer(0, 0, 0, 4148, {0x60000}, {{1, 0x70000}}),
                                    transfer(0, 0, 16592, 852, {0x60000 + 16592}, {{1, 0x70000 + 16592}})}},
      // Row 0, columns 6 to 13 of a transposed F32 shard: 8 bytes at offset
      // 24, then 24 bytes at offset 256.
      {"DestinationRunsCutTheSourceRun",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         // Eight columns of eight 4-byte rows fill 256 bytes. Columns 6 and 7 therefore end the
         // first group, and column 8 starts the next one at 256.
         const auto d = b.shard(1, 8, 16,
                                exchange_fixture::format(exchange_fixture::F32,
                                                         layout::ElementOrder{layout::ElementOrder::BlockMajor{
                                                             layout::BlockMajorOrder{
                                                                 layout::BlockMajorOrder::TransposedMatrix{8, 1}}}}),
                                0x70000);
         // The source is one unbroken run of 32 bytes, so the cut after 2 words comes from the
         // destination alone; the second piece reads on at source byte 8.
         return b.phase({P::exchange(b.whole(s), {b.rect(d, 0, 1, 6, 14)})});
       },
       std::vector<PendingTransfer>{transfer(0, 0, 0, 2, {0x60000}, {{1, 0x70000 + 24}}),
                                    transfer(0, 0, 8, 6, {0x60008}, {{1, 0x70000 + 256}})}},
      {"AdjacentPiecesOfTwoExchangesCoalesce",
       [](P& b) {
         // The second exchange continues the first at the source and at both destinations, so two
         // pieces of 8 words become one of 16.
         const auto s = b.bytes(0, 64, 0x60000);
         const auto d1 = b.bytes(1, 64, 0x70000);
         const auto d2 = b.bytes(2, 64, 0x71000);
         return b.phase({P::exchange(b.byte_range(s, 0, 32), {b.byte_range(d1, 0, 32), b.byte_range(d2, 0, 32)}),
                         P::exchange(b.byte_range(s, 32, 64), {b.byte_range(d1, 32, 64), b.byte_range(d2, 32, 64)})});
       },
       std::vector<PendingTransfer>{transfer(0, 0, 0, 16, {0x60000}, {{1, 0x70000}, {2, 0x71000}})}},
      {"PiecesToDifferentTilesStayApart",
       [](P& b) {
         const auto s = b.bytes(0, 64, 0x60000);
         const auto d1 = b.bytes(1, 64, 0x70000);
         // Both destination shards have the same address, so the second piece would continue the
         // first at 0x70020 if the tile were ignored.
         const auto d2 = b.bytes(2, 64, 0x70000);
         return b.phase({P::exchange(b.byte_range(s, 0, 32), {b.byte_range(d1, 0, 32)}),
                         P::exchange(b.byte_range(s, 32, 64), {b.byte_range(d2, 32, 64)})});
       },
       std::vector<PendingTransfer>{transfer(0, 0, 0, 8, {0x60000}, {{1, 0x70000}}),
                                    transfer(0, 0, 32, 8, {0x60020}, {{2, 0x70020}})}},
      {"LoopbackMergeWouldOverlapItsSource",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         // Source and destination are on the same tile, 16 bytes apart. Joined, the transfer would
         // read 0x60000 to 0x60020 and write 0x60010 to 0x60030, overlapping itself, while neither
         // 16-byte piece does.
         const auto d = b.bytes(0, 32, 0x60010);
         return b.phase({P::exchange(b.byte_range(s, 0, 16), {b.byte_range(d, 0, 16)}),
                         P::exchange(b.byte_range(s, 16, 32), {b.byte_range(d, 16, 32)})});
       },
       std::vector<PendingTransfer>{transfer(0, 0, 0, 4, {0x60000}, {{0, 0x60010}}),
                                    transfer(0, 0, 16, 4, {0x60010}, {{0, 0x60020}})}},
      {"LoopbackMergeThatOnlyTouchesItsSource",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         // The joined source ends at 0x60020, exactly where the destination begins. Ends are
         // exclusive, so touching is not overlap and the pieces merge.
         const auto d = b.bytes(0, 32, 0x60020);
         return b.phase({P::exchange(b.byte_range(s, 0, 16), {b.byte_range(d, 0, 16)}),
                         P::exchange(b.byte_range(s, 16, 32), {b.byte_range(d, 16, 32)})});
       },
       std::vector<PendingTransfer>{transfer(0, 0, 0, 8, {0x60000}, {{0, 0x60020}})}},
      {"RepeatedSourceReadsEveryIterationsBlock",
       [](P& b) {
         // The argument shares the address of b0, its first block, as a repeat requires.
         const auto argument = b.bytes(0, 64, 0x61000);
         const auto b0 = b.bytes(0, 64, 0x61000);
         const auto b1 = b.bytes(0, 64, 0x61040);
         const auto b2 = b.bytes(0, 64, 0x7C000);
         const auto d = b.bytes(1, 32, 0x70000);
         // The view starts at byte 32, so 0x20 is added to each block's address: 0x61000, 0x61040
         // and 0x7C000 give 0x61020, 0x61060 and 0x7C020. The transfer still names the argument as
         // its source shard.
         const auto phase = b.phase({P::exchange(b.byte_range(argument, 32, 64), {b.whole(d)})});
         // The repeat is added after the phase because it needs the phase's index.
         b.repeat(0, {{argument, {b0, b1, b2}}}, {phase});
         return phase;
       },
       std::vector<PendingTransfer>{transfer(0, 0, 32, 8, {0x61020, 0x61060, 0x7C020}, {{1, 0x70000}})}},
      {"AliasDestination",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         // The byte counts agree and both shards are placed, leaving the alias as the only reason
         // to refuse.
         const auto d = b.alias(b.bytes(1, 32, 0x70000));
         return b.phase({P::exchange(b.whole(s), {b.whole(d)})});
       },
       std::string("exchange destination is not writable")},
      {"SixByteSpan",
       [](P& b) {
         // Six bytes are one and a half words, so the length itself is refused although both
         // addresses are aligned.
         const auto s = b.bytes(0, 6, 0x60000);
         const auto d = b.bytes(1, 6, 0x70000);
         return b.phase({P::exchange(b.whole(s), {b.whole(d)})});
       },
       std::string("exchange payload is not a nonempty whole number of words")},
      {"SourceOffsetNotAWord",
       [](P& b) {
         const auto s = b.bytes(0, 16, 0x60000);
         const auto d = b.bytes(1, 8, 0x70000);
         // The length is a whole two words; only the start at byte 2 is off a word boundary.
         return b.phase({P::exchange(b.byte_range(s, 2, 10), {b.whole(d)})});
       },
       std::string("exchange payload is not a nonempty whole number of words")},
      {"DestinationOffsetNotAWord",
       [](P& b) {
         const auto s = b.bytes(0, 8, 0x60000);
         const auto d = b.bytes(1, 16, 0x70000);
         // The same rule on the destination side: 8 bytes long, but starting at byte 6.
         return b.phase({P::exchange(b.whole(s), {b.byte_range(d, 6, 14)})});
       },
       std::string("exchange payload is not a nonempty whole number of words")},
      // The source is misaligned too: the byte counts are compared first.
      {"ByteCountsDifferBeforeAnySpanIsWalked",
       [](P& b) {
         const auto s = b.bytes(0, 40, 0x60000);
         const auto d = b.bytes(1, 36, 0x70000);
         // The source view has 32 bytes and the destination 36. Byte 2 would bring the whole-words
         // error if the spans were walked first, so the expected text pins down the order of the
         // checks.
         return b.phase({P::exchange(b.byte_range(s, 2, 34), {b.whole(d)})});
       },
       std::string("exchange source and destination byte counts differ")},
      {"NoDestination",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         // An empty destination list has no error of its own and is reported as a byte count
         // mismatch.
         return b.phase({P::exchange(b.whole(s), {})});
       },
       std::string("exchange source and destination byte counts differ")},
      {"InconsistentSequenceBindings",
       [](P& b) {
         const auto argument = b.bytes(0, 32, 0x61000);
         const auto b0 = b.bytes(0, 32, 0x61000);
         const auto b1 = b.bytes(0, 32, 0x61020);
         const auto d = b.bytes(1, 32, 0x70000);
         const auto phase = b.phase({P::exchange(b.whole(argument), {b.whole(d)})});
         b.repeat(0, {{argument, {b0, b1}}}, {phase});
         // Binds the same argument again with its blocks in the opposite order. This second repeat
         // lists no phase, yet the conflict still makes preparation fail.
         b.repeat(0, {{argument, {b1, b0}}});
         return phase;
       },
       std::string("structured-repeat exchange incompatibility: argument has inconsistent sequence bindings")},
      {"ArgumentAwayFromItsFirstBlock",
       [](P& b) {
         // The argument is at 0x60000 but its first block at 0x61000, so the address taken from
         // the placement would not be the one the first iteration reads.
         const auto argument = b.bytes(0, 32, 0x60000);
         const auto b0 = b.bytes(0, 32, 0x61000);
         const auto b1 = b.bytes(0, 32, 0x61020);
         const auto d = b.bytes(1, 32, 0x70000);
         const auto phase = b.phase({P::exchange(b.whole(argument), {b.whole(d)})});
         b.repeat(0, {{argument, {b0, b1}}}, {phase});
         return phase;
       },
       std::string("structured-repeat exchange incompatibility: argument address differs from its first sequence "
                   "member")},
      {"UnplacedSource",
       [](P& b) {
         // A shard given nullopt exists in the graph but has no address in the placement.
         const auto s = b.bytes(0, 32, std::nullopt);
         const auto d = b.bytes(1, 32, 0x70000);
         return b.phase({P::exchange(b.whole(s), {b.whole(d)})});
       },
       std::string("exchange refers to an unplaced shard")},
      {"UnplacedDestination",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         const auto d = b.bytes(1, 32, std::nullopt);
         return b.phase({P::exchange(b.whole(s), {b.whole(d)})});
       },
       std::string("exchange refers to an unplaced shard")},
      {"UnplacedIterationBlock",
       [](P& b) {
         const auto argument = b.bytes(0, 32, 0x61000);
         const auto b0 = b.bytes(0, 32, 0x61000);
         // The argument and its first block are placed, so this fails only because the blocks of
         // later iterations are looked up as well.
         const auto b1 = b.bytes(0, 32, std::nullopt);
         const auto d = b.bytes(1, 32, 0x70000);
         const auto phase = b.phase({P::exchange(b.whole(argument), {b.whole(d)})});
         b.repeat(0, {{argument, {b0, b1}}}, {phase});
         return phase;
       },
       std::string("exchange refers to an unplaced shard")},
      {"ViewOfAnotherShard",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         const auto d = b.bytes(1, 32, 0x70000);
         // Overwrites the id stored in the destination's value, so the view refers to shard 1
         // while the value found there says it is shard 0.
         b.graph().values[d].id.index = s;
         return b.phase({P::exchange(b.whole(s), {b.whole(d)})});
       },
       std::string("view does not refer to the supplied shard")},
      {"ViewOutsideItsShard",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         const auto d = b.bytes(1, 32, 0x70000);
         // Bytes 16 to 48 are 32 long like the source, which gets past the byte count comparison,
         // but they end 16 bytes beyond the shard.
         return b.phase({P::exchange(b.whole(s), {b.byte_range(d, 16, 48)})});
       },
       std::string("view extents are not a valid subset of the shard")},
      {"SourceAddressPastTheAddressSpace",
       [](P& b) {
         // The shard's own address still fits in 32 bits. Adding the view's offset of 16 gives
         // exactly 2^32, which would wrap to 0 if it were not refused.
         const auto s = b.bytes(0, 32, 0xFFFFFFF0u);
         const auto d = b.bytes(1, 32, 0x70000);
         return b.phase({P::exchange(b.byte_range(s, 16, 32), {b.byte_range(d, 16, 32)})});
       },
       std::string("exchange address arithmetic overflowed")},
  };
}

class ExchangePrepare : public ::testing::TestWithParam<Case> {};

// An expected string selects the error path and a vector the success path, so an empty vector
// still means that preparation succeeds.
TEST_P(ExchangePrepare, CutsCoalescesOrRefuses) {
  const Case& c = GetParam();
  ProgramBuilder builder(4);
  const std::uint32_t phase = c.build(builder);
  const Prepared prepared = prepare(builder, phase);
  if (const auto* text = std::get_if<std::string>(&c.expected)) {
    // The streamed text is evaluated only when the assertion fails, which is when prepared holds a
    // value to dereference.
    ASSERT_FALSE(prepared.has_value()) << zur_common::debug_string(*prepared);
    EXPECT_EQ(prepared.error().message(), *text);
    // Returns before the graph check below, since some refused cases damage the graph on purpose.
    return;
  }
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  // Confirms that a case expected to succeed was built on a well-formed graph, so its transfers do
  // not come from a malformed one.
  EXPECT_EQ(zur_codegen::low::graph::check_tile_graph(builder.graph()), std::vector<std::string>{});
  // Comparing the printed forms makes a mismatch readable as text, and the order of the transfers
  // counts.
  EXPECT_EQ(zur_common::debug_string(*prepared),
            zur_common::debug_string(std::get<std::vector<PendingTransfer>>(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(Table, ExchangePrepare, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace exchange_prepare_test
