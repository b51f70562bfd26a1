// Exchange phases as the builder records them: the walk order of a logical
// exchange, new phases and merges into the latest one across on-tile copies,
// the grouped forms, their events, and the commutation test against byte
// sets enumerated element by element.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "low_expand_test_support.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/emit/append_exchange_phase.hpp"
#include "zur-codegen/low/expand/emit/append_ordered_phase.hpp"
#include "zur-codegen/low/expand/exchange_grouping/copies_commute.hpp"
#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace low_exchange_phases_test {

namespace {

using namespace storage_test;
using namespace expand_test;
using zur_codegen::graph::OperationId;
using zur_codegen::low::copy::CopyOperation;
using zur_codegen::low::copy::CopyOrder;
using zur_codegen::low::copy::CopyPattern;
using zur_codegen::low::expand::ExpansionError;
using zur_codegen::low::expand::span_order;
using zur_codegen::low::expand::TileGraphBuilder;
using zur_codegen::low::expand::emit::append_exchange_phase;
using zur_codegen::low::expand::emit::append_mixed_phase;
using zur_codegen::low::expand::emit::append_ordered_phase;
using zur_codegen::low::expand::emit::OrderedSourceMaps;
using zur_codegen::low::expand::emit::SourceMap;
using zur_codegen::low::expand::exchange_grouping::copies_commute;
using zur_codegen::mid::MidValueId;
using Copy = CopyOperation<lg::BlockValueId>;
using Operations = std::vector<lg::BlockOperation>;

// Wraps plain numbers into typed ids and leaves an absent operation or value absent, which the
// merge rules below distinguish from any id.
lg::WorkProvenance provenance(std::optional<std::uint32_t> operation, std::optional<std::uint32_t> value,
                              lg::WorkReason reason = lg::WorkReason::OperatorInputs) {
  std::optional<OperationId> op;
  if (operation) op = OperationId{*operation};
  std::optional<MidValueId> v;
  if (value) v = MidValueId{*value};
  return lg::WorkProvenance{op, v, reason};
}

// The three entry helpers build items of the operation list. An item carries just an index, here
// into the builder's exchange phases, so expected lists can be written before the phases exist.
lg::BlockOperation exchange_entry(std::uint32_t phase) {
  return {lg::BlockOperation::Exchange{lg::ExchangePhaseId{phase}}};
}
lg::BlockOperation copy_entry(std::uint16_t tile, std::uint32_t copy) {
  return {lg::BlockOperation::Copy{tile, lg::LocalCopyId{copy}}};
}
// The index refers to the builder's kernel runs and is shared by both tiles, not counted per tile.
lg::BlockOperation kernel_entry(std::uint16_t tile, std::uint32_t run) {
  return {lg::BlockOperation::Kernel{tile, run}};
}

// Offsets and length are in bytes. With the 32-byte rows of the fixture, contiguous(1, 96, 1, 64,
// 32) moves row 3 of shard 1 onto its row 2.
Copy contiguous(std::uint32_t from, std::uint32_t from_offset, std::uint32_t to, std::uint32_t to_offset,
                std::uint32_t bytes) {
  return Copy{lg::BlockValueId{from}, from_offset, lg::BlockValueId{to}, to_offset, bytes,
              CopyPattern{CopyPattern::Contiguous{}}};
}

// A builder on two tiles whose shards are F16 row-major 4 x 16 (128 bytes,
// row r at byte 32r) unless noted: 0 "a" on tile 0; 1 "b", 2 "c" and 6 "d" on
// tile 1; 3 an alias of a; 4 AMP-left and 5 F32, both on tile 1.
class Phases : public ::testing::Test {
 public:
  // Public, like the helpers below, because the step functions of a Sequence work on a fixture
  // from outside the class.
  TileGraphBuilder builder;
  Operations operations;

  void SetUp() override {
    builder.tile_count = 2;
    builder.cache = std::make_shared<zur_codegen::low::expand::cache::ExpansionCache>();
    // Shared by all shards, so one view box can be used on any of them, and the alias has the same
    // geometry as its target.
    const auto rows = box({{0, 4}, {0, 16}});
    builder.values = {shard(0, 0, format(f16(), row_major()), rows),
                      shard(1, 1, format(f16(), row_major()), rows),
                      shard(2, 1, format(f16(), row_major()), rows),
                      shard(3, 0, format(f16(), row_major()), rows, {lg::ShardDefinition::Alias{lg::BlockValueId{0}}}),
                      shard(4, 1, format(f16(), amp(AmpOrder::Left)), rows),
                      shard(5, 1, format(f32(), row_major()), rows),
                      shard(6, 1, format(f16(), row_major()), rows)};
  }

  // Whatever a test leaves in the builder and the operation list must still form a valid tile
  // graph, so a test that damages the builder has to restore it before it ends.
  void TearDown() override {
    EXPECT_THAT(lg::check_tile_graph(graph_of(builder, operations)), ::testing::IsEmpty());
  }

  // One whole row of 16 F16 elements, which is a single run of 32 bytes starting at byte 32r in
  // the row-major shards.
  static lg::ShardView row(std::uint32_t shard, std::uint32_t r) { return view_of(shard, box({{r, r + 1}, {0, 16}})); }
  // A column range over all four rows, which in a row-major shard is four separate runs. Columns
  // 0..8 are bytes 0..16, 32..48, 64..80 and 96..112.
  static lg::ShardView columns(std::uint32_t shard, std::uint32_t a, std::uint32_t b) {
    return view_of(shard, box({{0, 4}, {a, b}}));
  }
  static lg::LogicalExchange transfer(lg::ShardView source, std::vector<lg::ShardView> destinations,
                                      CopyOrder order = CopyOrder::Semantic) {
    return lg::LogicalExchange{std::move(source), std::move(destinations), order};
  }

  // Passes the test's own operation list, so successive calls see the phases, copies and kernel
  // runs that came before. The assertion only returns from this helper, not from the calling test.
  void phase(std::vector<lg::LogicalExchange> exchanges, const lg::WorkProvenance& why) {
    auto appended = append_exchange_phase(builder, std::move(exchanges), why, operations);
    ASSERT_TRUE(appended) << appended.error().message();
  }
  void copy(std::uint16_t tile, Copy c) {
    // The entry is made before the copy is stored, so the current size is the index the copy is
    // about to get.
    operations.push_back(copy_entry(tile, static_cast<std::uint32_t>(builder.copies.size())));
    builder.copies.push_back(c);
  }
  void kernel(std::uint16_t tile) {
    operations.push_back(kernel_entry(tile, static_cast<std::uint32_t>(builder.kernel_runs.size())));
    // The run itself plays no part in the merge rules; what counts is that a kernel entry stands
    // between two phases.
    builder.kernel_runs.push_back(low_test::gelu_run(0, 0));
  }
};

// A Semantic request is turned into Physical if the source and all destinations have one element
// order. Requests for Physical or Panels are kept as they are, even towards the AMP-left shard 4.
TEST_F(Phases, SpanOrderWalksInStorageOrderWhenEveryDestinationSharesTheSourcesElementOrder) {
  struct Case {
    CopyOrder requested;
    std::vector<std::uint32_t> destinations;
    CopyOrder expected;
  };
  const std::vector<Case> cases{
      {CopyOrder::Semantic, {}, CopyOrder::Physical},
      {CopyOrder::Semantic, {1, 2}, CopyOrder::Physical},
      // Another precision, same element order.
      {CopyOrder::Semantic, {1, 5}, CopyOrder::Physical},
      {CopyOrder::Semantic, {1, 4}, CopyOrder::Semantic},
      {CopyOrder::Physical, {4}, CopyOrder::Physical},
      {CopyOrder::Panels, {1}, CopyOrder::Panels},
  };
  for (const Case& c : cases) {
    std::vector<lg::ShardView> destinations;
    // The destinations cover whole shards while the source is a single row; the expected order
    // rests on the layouts, not on matching shapes.
    for (const std::uint32_t d : c.destinations) destinations.push_back(view_of(d, builder.values[d].extents));
    EXPECT_EQ(span_order(transfer(row(0, 0), destinations, c.requested), builder.values), c.expected)
        << zur_common::debug_string(c.requested) << " " << zur_common::debug_string(c.destinations);
  }
  // The memory class is no part of the element order.
  builder.values[6].tensor_type.format.layout.memory_class = MemoryClass::Zur21Interleaved;
  // Shard 6 now differs from the source in its memory class but not in its element order, so the
  // walk stays Physical.
  EXPECT_EQ(span_order(transfer(row(0, 0), {row(1, 0), row(6, 0)}), builder.values), CopyOrder::Physical);
  // Block-major orders compare their block sizes.
  builder.values[1].tensor_type.format.layout.order = block_major(16, 16);
  // Only the second block size differs from the 16 by 16 of shards 0 and 1. This shard alone turns
  // the last request below into Semantic, though shard 1 still matches the source.
  builder.values[2].tensor_type.format.layout.order = block_major(16, 8);
  builder.values[0].tensor_type.format.layout.order = block_major(16, 16);
  EXPECT_EQ(span_order(transfer(row(0, 0), {row(1, 0)}), builder.values), CopyOrder::Physical);
  EXPECT_EQ(span_order(transfer(row(0, 0), {row(1, 0), row(2, 0)}), builder.values), CopyOrder::Semantic);
}

// One builder sequence and the phases and operation list it leaves.
struct Sequence {
  std::string name;
  // Takes the fixture as a parameter, so that the steps can be stored in a table and run later on
  // the fixture of the current test.
  std::function<void(Phases&)> steps;
  // Per phase: its exchanges' sources (shard, first row or column) and its provenance.
  std::vector<std::pair<std::size_t, lg::WorkProvenance>> phases;
  // The whole expected operation list, in order, which shows on which side of a copy the merged
  // phase ended up.
  Operations operations;
};

// Adds only the parameter interface, because Phases already derives from Test. The parameter is an
// index into sequences(), not the sequence itself.
class PhaseSequences : public Phases, public ::testing::WithParamInterface<std::size_t> {};

const lg::WorkProvenance kOp1 = provenance(1, 1);
// Same operation as kOp1 with another value and reason, so it may merge with it but cannot keep
// the full provenance.
const lg::WorkProvenance kOp1Kernel = provenance(1, 2, lg::WorkReason::OperatorKernel);
const lg::WorkProvenance kOp2 = provenance(2, 1);
const lg::WorkProvenance kNoOp = provenance(std::nullopt, 1);
// What a merge of kOp1 and kOp1Kernel leaves: the operation they share, no value, and
// OperatorInputs as the reason.
const lg::WorkProvenance kCoarse = provenance(1, std::nullopt);

std::vector<Sequence> sequences() {
  using P = Phases;
  // x: a row 0 to d row 0, touching neither b nor c.
  const auto x = [] { return P::transfer(P::row(0, 0), {P::row(6, 0)}); };
  return {
      {"an empty list records nothing", [](P& p) { p.phase({}, kOp1); }, {}, {}},
      {"no operation opens a new phase",
       [&](P& p) {
         // Both calls carry equal provenance, but without an operation that is no ground for a
         // merge.
         p.phase({x()}, kNoOp);
         p.phase({x()}, kNoOp);
       },
       {{1, kNoOp}, {1, kNoOp}},
       {exchange_entry(0), exchange_entry(1)}},
      {"another operation opens a new phase",
       [&](P& p) {
         p.phase({x()}, kOp1);
         p.phase({x()}, kOp2);
       },
       {{1, kOp1}, {1, kOp2}},
       {exchange_entry(0), exchange_entry(1)}},
      {"two lists of one operation merge",
       [&](P& p) {
         p.phase({x()}, kOp1);
         // The second list holds two transfers and the first one, so the single phase ends with
         // three.
         p.phase({x(), x()}, kOp1);
       },
       {{3, kOp1}},
       {exchange_entry(0)}},
      {"a merge of other values or reasons coarsens the provenance",
       [&](P& p) {
         p.phase({x()}, kOp1);
         p.phase({x()}, kOp1Kernel);
       },
       {{2, kCoarse}},
       {exchange_entry(0)}},
      {"a kernel run prevents the merge",
       [&](P& p) {
         // The two transfer lists would merge if they were adjacent; the kernel entry between them
         // is the one difference from the merging case.
         p.phase({x()}, kOp1);
         p.kernel(0);
         p.phase({x()}, kOp1);
       },
       {{1, kOp1}, {1, kOp1}},
       {exchange_entry(0), kernel_entry(0, 0), exchange_entry(1)}},
      {"a copy disjoint from the new transfers stays after the phase",
       [&](P& p) {
         p.phase({x()}, kOp1);
         p.copy(1, contiguous(1, 96, 1, 64, 32));  // b row 3 to b row 2
         // This writes b's bytes 0..32 while the copy uses 64..128, so the new transfer can join
         // the phase ahead of the copy and the phase keeps its place.
         p.phase({P::transfer(P::row(0, 1), {P::row(1, 0)})}, kOp1);
       },
       {{2, kOp1}},
       {exchange_entry(0), copy_entry(1, 0)}},
      {"a copy conflicting only with the new transfers moves the phase after it",
       [&](P& p) {
         p.phase({x()}, kOp1);
         p.copy(1, contiguous(1, 0, 1, 64, 32));  // b row 0 to b row 2
         // The transfer and the copy both write b's bytes 64..96, so the transfer may not run
         // ahead of the copy. The earlier transfer touches only a and d, which lets the whole
         // phase move behind the copy instead.
         p.phase({P::transfer(P::row(0, 1), {P::row(1, 2)})}, kOp1);
       },
       {{2, kOp1}},
       {copy_entry(1, 0), exchange_entry(0)}},
      {"a copy conflicting with both keeps them apart",
       [&](P& p) {
         // This writes b's row 0, which the copy then reads, so this phase cannot move behind the
         // copy.
         p.phase({P::transfer(P::row(0, 0), {P::row(1, 0)})}, kOp1);
         p.copy(1, contiguous(1, 0, 1, 64, 32));
         // This writes b's row 2 after the copy has written it, so it cannot move ahead of the
         // copy either. With both directions closed a second phase is needed.
         p.phase({P::transfer(P::row(0, 1), {P::row(1, 2)})}, kOp1);
       },
       {{1, kOp1}, {1, kOp1}},
       {exchange_entry(0), copy_entry(1, 0), exchange_entry(1)}},
      {"a copy reading what the transfers read commutes",
       [&](P& p) {
         p.phase({x()}, kOp1);
         // The copy and the new transfer both read a's bytes 32..64, and the copy writes 96..128,
         // which no transfer here uses. Two reads of the same bytes are no conflict.
         p.copy(0, contiguous(0, 32, 0, 96, 32));  // a row 1 to a row 3
         p.phase({P::transfer(P::row(0, 1), {P::row(1, 1)})}, kOp1);
       },
       {{2, kOp1}},
       {exchange_entry(0), copy_entry(0, 0)}},
      {"a copy writing through an alias conflicts",
       [&](P& p) {
         p.phase({P::transfer(P::row(0, 0), {P::row(1, 0)})}, kOp1);
         // Shard 3 shares the storage of a, so this overwrites a's row 0, the source of the
         // transfers on both sides. Comparing shard ids instead of storage would miss it.
         p.copy(0, contiguous(3, 64, 3, 0, 32));  // alias row 2 to alias row 0
         p.phase({P::transfer(P::row(0, 0), {P::row(2, 0)})}, kOp1);
       },
       {{1, kOp1}, {1, kOp1}},
       {exchange_entry(0), copy_entry(0, 0), exchange_entry(1)}},
      {"strided rows between the spans of a view commute",
       [&](P& p) {
         p.phase({x()}, kOp1);
         // c's columns 8..16 into b's columns 8..16.
         p.copy(1, Copy{lg::BlockValueId{2}, 16, lg::BlockValueId{1}, 16, 64,
                        CopyPattern{CopyPattern::Strided{4, 16, 32, 32}}});
         // The transfer writes bytes 0..16 of each 32-byte row and the copy bytes 16..32. The
         // overall ranges interleave but share no byte, so a test on first and last byte alone
         // would refuse this merge.
         p.phase({P::transfer(P::columns(0, 0, 8), {P::columns(1, 0, 8)})}, kOp1);
       },
       {{2, kOp1}},
       {exchange_entry(0), copy_entry(1, 0)}},
      {"strided rows meeting a span of a view do not",
       [&](P& p) {
         p.phase({x()}, kOp1);
         // The destination offset is 8 instead of 16, so the copy writes bytes 8..24 of each row
         // of b and collides with the transfer's 0..16 in bytes 8..16. The first phase is
         // unaffected and moves behind the copy.
         p.copy(1, Copy{lg::BlockValueId{2}, 16, lg::BlockValueId{1}, 8, 64,
                        CopyPattern{CopyPattern::Strided{4, 16, 32, 32}}});
         p.phase({P::transfer(P::columns(0, 0, 8), {P::columns(1, 0, 8)})}, kOp1);
       },
       {{2, kOp1}},
       {copy_entry(1, 0), exchange_entry(0)}},
  };
}

TEST_P(PhaseSequences, LeaveTheirPhasesAndOperations) {
  // Held by value because the vector returned by sequences() is destroyed at the end of this
  // statement.
  const Sequence sequence = sequences()[GetParam()];
  sequence.steps(*this);
  // Fatal, since the loop below indexes the builder's phases by the expected count.
  ASSERT_EQ(builder.exchange_phases.size(), sequence.phases.size()) << sequence.name;
  for (std::size_t i = 0; i < sequence.phases.size(); ++i) {
    const lg::ExchangePhase& phase = builder.exchange_phases[i];
    // A phase's id equals its position, also after a merge, which is what lets an exchange entry
    // find its phase by number.
    EXPECT_EQ(phase.id, lg::ExchangePhaseId{static_cast<std::uint32_t>(i)}) << sequence.name;
    // The first member of the expected pair is the number of exchanges in the phase.
    EXPECT_EQ(phase.exchanges.size(), sequence.phases[i].first) << sequence.name;
    EXPECT_EQ(phase.provenance, sequence.phases[i].second) << sequence.name;
  }
  EXPECT_EQ(operations, sequence.operations) << sequence.name << ": " << zur_common::debug_string(operations);
}

// The upper bound is taken from the table, so an added sequence is run without changing this line.
INSTANTIATE_TEST_SUITE_P(Builder, PhaseSequences, ::testing::Range<std::size_t>(0, sequences().size()));

TEST_F(Phases, MergedTransfersFollowTheEarlierOnesInOrder) {
  const auto first = transfer(row(0, 0), {row(6, 0)});
  // Differs from the first transfer in its order and its number of destinations, so the comparison
  // below would notice if the merge regrouped or normalised the exchanges.
  const auto second = transfer(row(0, 1), {row(1, 1), row(2, 1)}, CopyOrder::Physical);
  phase({first}, kOp1);
  phase({second}, kOp1);
  ASSERT_EQ(builder.exchange_phases.size(), 1u);
  EXPECT_EQ(builder.exchange_phases[0].exchanges, (std::vector<lg::LogicalExchange>{first, second}));
}

TEST_F(Phases, AViewOfAMisnumberedShardFailsAndChangesNothing) {
  phase({transfer(row(0, 0), {row(6, 0)})}, kOp1);
  // With a copy behind the first phase, joining that phase means comparing the new view's bytes
  // with the copy's, and that is where the wrong shard id matters.
  copy(1, contiguous(1, 0, 1, 64, 32));
  // Shard 1's entry claims to be shard 6, so a view of shard 1 is refused.
  builder.values[1].id = lg::BlockValueId{6};
  // Full copies are taken, because the failing call is given the builder and the list themselves
  // and could have altered either one before it failed.
  const auto phases_before = builder.exchange_phases;
  const Operations operations_before = operations;
  auto appended = append_exchange_phase(builder, {transfer(row(0, 1), {row(1, 1)})}, kOp1, operations);
  // Restored ahead of the assertions, as a failing ASSERT would leave the test and TearDown would
  // then check a graph with a wrong id.
  builder.values[1].id = lg::BlockValueId{1};
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "invalid tensor storage view: view does not refer to the supplied shard");
  EXPECT_EQ(builder.exchange_phases, phases_before);
  EXPECT_EQ(operations, operations_before);
}

TEST_F(Phases, OrderedAndMixedPhasesSortSourcesOrdersAndDestinations) {
  // Maps a source view to its destinations. Filling it in descending row order, with unsorted and
  // repeated destinations, makes the sorting visible in the result.
  SourceMap later;
  // Four entries become three: row 0 and row 3 of shard 1, then row 0 of shard 2, which was listed
  // twice.
  later[row(0, 2)] = {row(2, 0), row(1, 3), row(2, 0), row(1, 0)};
  later[row(0, 1)] = {row(6, 1)};
  // Provenance without an operation keeps this phase and the mixed one below apart; with a shared
  // operation they could merge and the count of two would fail.
  ASSERT_TRUE(append_ordered_phase(builder, later, CopyOrder::Physical, kNoOp, operations));
  ASSERT_EQ(builder.exchange_phases.size(), 1u);
  EXPECT_EQ(builder.exchange_phases[0].exchanges,
            (std::vector<lg::LogicalExchange>{transfer(row(0, 1), {row(6, 1)}, CopyOrder::Physical),
                                              transfer(row(0, 2), {row(1, 0), row(1, 3), row(2, 0)},
                                                       CopyOrder::Physical)}));

  OrderedSourceMaps mixed;
  // Entered first but expected last, since the outer key sorts Semantic, Physical, Panels. Inside
  // one order the source views sort, so row 1 comes before row 3.
  mixed[CopyOrder::Panels][row(0, 0)] = {row(1, 0)};
  mixed[CopyOrder::Semantic][row(0, 3)] = {row(2, 3)};
  mixed[CopyOrder::Semantic][row(0, 1)] = {row(2, 1), row(2, 1)};
  mixed[CopyOrder::Physical][row(0, 2)] = {row(6, 2)};
  ASSERT_TRUE(append_mixed_phase(builder, mixed, kNoOp, operations));
  ASSERT_EQ(builder.exchange_phases.size(), 2u);
  EXPECT_EQ(builder.exchange_phases[1].exchanges,
            (std::vector<lg::LogicalExchange>{transfer(row(0, 1), {row(2, 1)}, CopyOrder::Semantic),
                                              transfer(row(0, 3), {row(2, 3)}, CopyOrder::Semantic),
                                              transfer(row(0, 2), {row(6, 2)}, CopyOrder::Physical),
                                              transfer(row(0, 0), {row(1, 0)}, CopyOrder::Panels)}));
  // Each call adds one entry, however many orders and sources its maps hold.
  EXPECT_EQ(operations, (Operations{exchange_entry(0), exchange_entry(1)}));

  // Empty maps record nothing.
  ASSERT_TRUE(append_mixed_phase(builder, {}, kNoOp, operations));
  ASSERT_TRUE(append_ordered_phase(builder, {}, CopyOrder::Semantic, kNoOp, operations));
  // Neither a phase nor an empty placeholder is added, so callers may pass empty maps without
  // checking first.
  EXPECT_EQ(builder.exchange_phases.size(), 2u);
}

TEST_F(Phases, LogsEveryNewPhaseAndEveryMerge) {
  static std::ostringstream sink;  // outlives the test: the writer stays installed
  // The sink is static, so text from an earlier repetition of the test in the same process would
  // otherwise be counted again.
  sink.str("");
  // The filter admits debug events of the emit target, so that the count of three below is not
  // disturbed by other parts of the builder.
  zur_common::log::install({*zur_common::log::Filter::parse("zur_codegen::low::expand::emit=debug"),
                            zur_common::log::Format::Json},
                           &sink);
  phase({transfer(row(0, 0), {row(6, 0)})}, kOp1);
  // Shares operation 1 with the phase before it and therefore merges; the next call has no
  // operation and opens phase 1.
  phase({transfer(row(0, 1), {row(6, 1)})}, kOp1Kernel);
  phase({transfer(row(0, 2), {row(6, 2)})}, kNoOp);
  // The debug filter and JSON format are replaced before the sink is read, so that they do not
  // carry over into later tests.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);

  std::vector<zur_common::testing::JsonValue> events;
  std::istringstream lines(sink.str());
  // In JSON format an event takes one line, so each line is parsed on its own.
  for (std::string line; std::getline(lines, line);) events.push_back(zur_common::testing::JsonValue::parse(line));
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event["level"], "DEBUG");
    EXPECT_EQ(event["target"], "zur_codegen::low::expand::emit");
  }
  using zur_common::testing::JsonValue;
  EXPECT_EQ(events[0]["fields"], JsonValue::parse(R"json({"message": "scheduled exchange phase",
                                                         "phase": "ExchangePhaseId(0)",
                                                         "operation": "Some(OperationId(1))",
                                                         "value": "Some(MidValueId(1))",
                                                         "reason": "OperatorInputs"})json"));
  // A merge reports the phase it joined and the bare operation id, without the Some(...) of the
  // first event, and gives neither value nor reason.
  EXPECT_EQ(events[1]["fields"], JsonValue::parse(R"json({"message": "consolidated exchange transfers",
                                                         "phase": "ExchangePhaseId(0)",
                                                         "operation": "OperationId(1)"})json"));
  EXPECT_EQ(events[2]["fields"], JsonValue::parse(R"json({"message": "scheduled exchange phase",
                                                         "phase": "ExchangePhaseId(1)",
                                                         "operation": "None",
                                                         "value": "Some(MidValueId(1))",
                                                         "reason": "OperatorInputs"})json"));
}

// ------------------------------------------------------- commutation oracle

struct OracleShard {
  TensorFormat format;
  Extents extents;
  // Element counts of the two axes. The extents run from 0 to these, and element_position() needs
  // them to place an element.
  std::vector<std::uint32_t> d;
  // The shard an alias names (itself for a shard with its own storage) and
  // the shard owning the storage.
  std::uint32_t target;
  std::uint32_t root;
};

// Builds random shards, views and copies for which the touched bytes can be listed one by one,
// giving an answer independent of any interval arithmetic in copies_commute().
class CommuteOracle : public ::testing::Test {
 protected:
  std::mt19937 rng{110};

  // Both bounds are included, so pick(0, 2) == 0 holds in one of three draws.
  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  }

  // Small shards of row-major, AMP-left and block-major orders; a few of them
  // aliases of earlier ones (aliases included), with equal geometry.
  std::vector<OracleShard> random_shards() {
    std::vector<OracleShard> out;
    const std::uint32_t count = pick(2, 5);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i > 0 && pick(0, 2) == 0) {
        const std::uint32_t target = pick(0, i - 1);
        // Copying the target also copies its root, so an alias of an alias still names the shard
        // that owns the storage; only the target needs to be set.
        OracleShard alias = out[target];
        alias.target = target;
        out.push_back(alias);
        continue;
      }
      OracleShard s;
      const Precision precision = pick(0, 1) == 0 ? f16() : f8();
      // The number of elements in 32 bytes, 16 for F16. The shapes chosen below for the AMP and
      // block-major orders are multiples of it.
      const std::uint32_t g = 32 / precision.element_size();
      ElementOrder order = row_major();
      s.d = {pick(1, 6), pick(1, 12)};
      switch (pick(0, 2)) {
        case 1:
          order = amp(AmpOrder::Left);
          s.d[1] = g * pick(1, 2);
          break;
        case 2:
          order = block_major(static_cast<std::uint16_t>(g), 8);
          // Exactly one block high and one or two blocks wide, so there are no partly filled
          // blocks.
          s.d = {g, 8 * pick(1, 2)};
          break;
        default: break;
      }
      s.format = format(precision, order);
      for (std::size_t a = 0; a < 2; ++a) {
        // Logical and physical ends agree, so shards carry no padding of their own; padding
        // appears only in the views.
        s.extents.push_back(ShardExtent{static_cast<std::uint16_t>(a), 0, s.d[a], s.d[a]});
      }
      s.target = s.root = i;
      out.push_back(s);
    }
    return out;
  }

  Extents random_view(const OracleShard& s) {
    Extents view;
    for (std::size_t a = 0; a < 2; ++a) {
      const std::uint32_t b = pick(0, s.d[a] - 1);
      const std::uint32_t c = pick(b + 1, s.d[a]);
      // The logical end may be anywhere from the start to the physical end. With b = 2 and c = 5
      // it can be 2, a view with no logical elements whose padding still covers 2..5.
      view.push_back(ShardExtent{static_cast<std::uint16_t>(a), b, pick(b, c), c});
    }
    return view;
  }

  std::uint32_t size_of(const OracleShard& s) {
    return s.d[0] * s.d[1] * s.format.precision.element_size();
  }

  Copy random_copy(const std::vector<OracleShard>& shards) {
    const std::uint32_t from = pick(0, static_cast<std::uint32_t>(shards.size() - 1));
    const std::uint32_t to = pick(0, static_cast<std::uint32_t>(shards.size() - 1));
    // Zero rows or zero row bytes are possible and give a copy that touches nothing and so
    // conflicts with nothing.
    const std::uint32_t rows = pick(0, 4) == 0 ? 1 : pick(0, 4);
    const std::uint32_t row_bytes = pick(0, 12);
    // Only the starting offsets are kept within the shards. The copies are never carried out, and
    // both the oracle and the tested function judge them by their byte positions.
    Copy c{lg::BlockValueId{from}, pick(0, size_of(shards[from]) - 1), lg::BlockValueId{to},
           pick(0, size_of(shards[to]) - 1), rows * row_bytes, CopyPattern{CopyPattern::Contiguous{}}};
    // Strides are drawn independently of the row length, so rows may overlap or coincide, for
    // instance with stride 0. The total stays rows times row_bytes, as for the contiguous form.
    if (pick(0, 2) != 0) c.pattern = CopyPattern{CopyPattern::Strided{rows, row_bytes, pick(0, 20), pick(0, 20)}};
    return c;
  }
};

// The (root, byte) pairs of the elements of a view, padding included.
std::set<std::pair<std::uint32_t, std::uint64_t>> view_bytes(const OracleShard& s, const Extents& view) {
  std::set<std::pair<std::uint32_t, std::uint64_t>> out;
  const std::uint32_t g = 32 / s.format.precision.element_size();
  // Runs to the physical end because a transfer's padding counts as bytes it touches.
  for (std::uint32_t r = view[0].start; r < view[0].physical_end; ++r) {
    for (std::uint32_t c = view[1].start; c < view[1].physical_end; ++c) {
      const std::uint64_t at = element_position(s.format.layout.order, g, s.d, {r, c}) * s.format.precision.element_size();
      // Bytes are filed under the root shard, so views through an alias and through its target
      // meet in the same pairs. An F16 element at position 18 gives bytes 36 and 37.
      for (std::uint32_t k = 0; k < s.format.precision.element_size(); ++k) out.emplace(s.root, at + k);
    }
  }
  return out;
}

std::set<std::pair<std::uint32_t, std::uint64_t>> copy_bytes(std::uint32_t root, std::uint64_t offset,
                                                              const CopyPattern& pattern, std::uint32_t bytes,
                                                              bool source) {
  std::set<std::pair<std::uint32_t, std::uint64_t>> out;
  // A contiguous copy is treated as one row of all its bytes, for which the stride has no effect.
  std::uint64_t rows = 1, row = bytes, stride = 0;
  if (const auto* strided = std::get_if<CopyPattern::Strided>(&pattern.value)) {
    rows = strided->rows;
    row = strided->row_bytes;
    // The two sides of a strided copy share row count and row length but step differently, hence
    // the flag. The total in `bytes` is not needed here.
    stride = source ? strided->source_stride : strided->destination_stride;
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Offset 16 with 4 rows of 16 bytes and stride 32 gives bytes 16..32, 48..64, 80..96 and
    // 112..128. Overlapping rows merge in the set.
    for (std::uint64_t k = 0; k < row; ++k) out.emplace(root, offset + r * stride + k);
  }
  return out;
}

// True if the sets share a pair, and false if either one is empty.
bool meet(const std::set<std::pair<std::uint32_t, std::uint64_t>>& a,
          const std::set<std::pair<std::uint32_t, std::uint64_t>>& b) {
  for (const auto& x : a) {
    if (b.contains(x)) return true;
  }
  return false;
}

TEST_F(CommuteOracle, CopiesCommuteExactlyWhenTheirBytesAvoidTheTransfers) {
  int conflicts = 0, rounds = 0;
  // The counter is declared outside the loop because the final bounds on the conflicts are
  // computed from it.
  for (; rounds < 1500; ++rounds) {
    const std::vector<OracleShard> shards = random_shards();
    TileGraphBuilder builder;
    builder.tile_count = 1;
    for (std::uint32_t i = 0; i < shards.size(); ++i) {
      const lg::BlockValueId target{shards[i].target};
      lg::ShardDefinition definition{lg::ShardDefinition::Staging{}};
      if (shards[i].target != i) {
        // The kind of alias is drawn at random while the expected answer ignores it: sharing
        // storage is what matters, not whether the alias may be written.
        definition = pick(0, 1) == 0 ? lg::ShardDefinition{lg::ShardDefinition::Alias{target}}
                                     : lg::ShardDefinition{lg::ShardDefinition::WritableAlias{target}};
      }
      builder.values.push_back(shard(i, 0, shards[i].format, shards[i].extents, definition));
    }
    Operations tail;
    std::set<std::pair<std::uint32_t, std::uint64_t>> reads, writes;
    // The count is drawn once in the initialiser; drawing it in the condition would change the
    // limit on each pass.
    for (std::uint32_t k = 0, n = pick(1, 3); k < n; ++k) {
      const Copy c = random_copy(shards);
      tail.push_back(copy_entry(0, static_cast<std::uint32_t>(builder.copies.size())));
      builder.copies.push_back(c);
      // The offset is used unchanged for an alias, since it has the geometry of its target and
      // begins at the same byte of the root.
      const auto from = copy_bytes(shards[c.source.index].root, c.source_offset, c.pattern, c.bytes, true);
      const auto to = copy_bytes(shards[c.destination.index].root, c.destination_offset, c.pattern, c.bytes, false);
      reads.insert(from.begin(), from.end());
      writes.insert(to.begin(), to.end());
    }
    std::vector<lg::LogicalExchange> exchanges;
    std::set<std::pair<std::uint32_t, std::uint64_t>> exchange_reads, exchange_writes;
    for (std::uint32_t k = 0, n = pick(1, 2); k < n; ++k) {
      const std::uint32_t source = pick(0, static_cast<std::uint32_t>(shards.size() - 1));
      // The walk order is varied although the oracle does not look at it, because it changes the
      // sequence of the bytes and not which bytes are touched.
      lg::LogicalExchange exchange{view_of(source, random_view(shards[source])), {},
                                   pick(0, 1) == 0 ? CopyOrder::Semantic : CopyOrder::Physical};
      const auto read = view_bytes(shards[source], exchange.source.extents);
      exchange_reads.insert(read.begin(), read.end());
      // With no destinations the exchange only reads, and then nothing but a copy's write can
      // conflict with it.
      for (std::uint32_t j = 0, m = pick(0, 2); j < m; ++j) {
        const std::uint32_t target = pick(0, static_cast<std::uint32_t>(shards.size() - 1));
        exchange.destinations.push_back(view_of(target, random_view(shards[target])));
        const auto written = view_bytes(shards[target], exchange.destinations.back().extents);
        exchange_writes.insert(written.begin(), written.end());
      }
      exchanges.push_back(std::move(exchange));
    }
    // A conflict needs a write on at least one side: copy write against transfer read, write
    // against write, or copy read against transfer write. Shared reads are left out, and so are
    // clashes among the copies themselves, whose order does not change.
    const bool conflict = meet(writes, exchange_reads) || meet(writes, exchange_writes) || meet(reads, exchange_writes);
    conflicts += conflict;
    auto commute = copies_commute(builder, tail, exchanges);
    ASSERT_TRUE(commute) << commute.error().message();
    // Checks both directions, a missed conflict as well as a needless refusal, and prints the
    // shards, copies and exchanges of the failing round.
    ASSERT_EQ(*commute, !conflict) << zur_common::debug_string(builder.values) << "\n"
                                   << zur_common::debug_string(builder.copies) << "\n"
                                   << zur_common::debug_string(exchanges);
  }
  // Both answers are common.
  EXPECT_GT(conflicts, rounds / 5);
  // Over 1500 rounds the conflicts must lie strictly between 300 and 1200; a generator drifting to
  // one side would leave the other answer almost untested.
  EXPECT_LT(conflicts, rounds * 4 / 5);
}

}  // namespace

}  // namespace low_exchange_phases_test
