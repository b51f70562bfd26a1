// Snapshot capture: the snapshot problem of a transfer list, the captured
// problems, labels and traffic groups of small placed programs, the failures
// the capture passes on, and the captured gemm-smoke and mlp-smoke programs
// at 64 tiles (one label and one traffic map per phase, traffic consistent
// with the transfers, a byte-for-byte round trip through the snapshot file
// format).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/exchange/capture_exchange_schedule.hpp"
#include "zur-codegen/exchange/phase_label.hpp"
#include "zur-codegen/exchange/phase_traffic_groups.hpp"
#include "zur-codegen/exchange/schedule_problem.hpp"
#include "zur-codegen/exchange/snapshot_reader.hpp"
#include "zur-codegen/exchange/snapshot_writer.hpp"
#include "zur-codegen/exchange/traffic_endpoint_label.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/debug.hpp"

// Readable failure output for the snapshot records.
namespace zur_codegen::exchange {

// GoogleTest finds PrintTo through argument-dependent lookup, so these overloads must sit in the
// namespace of the records they print; declared elsewhere, a failed comparison would fall back to
// a generic dump of the value. They are static and maybe_unused because use happens only through
// GoogleTest's templates.
[[maybe_unused]] static void PrintTo(const ExchangeTrafficSummary& s, std::ostream* out) {
  *out << zur_common::debug_string(std::tuple(s.logical_transfers, s.transmitted_bytes, s.received_bytes,
                                              s.source_tiles, s.destination_tiles));
}
[[maybe_unused]] static void PrintTo(const ExchangeScheduleTransfer& t, std::ostream* out) {
  // Destinations are reduced to (tile, address) pairs for the tuple printer. Their order is kept,
  // so a mismatch in order alone is visible in the failure text.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
  for (const ExchangeScheduleDestination& d : t.destinations) destinations.emplace_back(d.tile, d.address);
  *out << zur_common::debug_string(std::tuple(t.source, t.source_addresses, destinations, t.words,
                                              t.width == ExchangeItemWidth::Word32 ? "Word32" : "Paired64"));
}
// Printing the transfer list reaches the transfer overload above for each element, so a failed
// comparison of whole problems still names tiles, addresses and widths.
[[maybe_unused]] static void PrintTo(const ExchangeScheduleProblem& p, std::ostream* out) {
  *out << "phase " << p.phase << ": " << ::testing::PrintToString(p.transfers);
}
[[maybe_unused]] static void PrintTo(const ExchangeLoweringError& e, std::ostream* out) {
  *out << zur_common::debug_string(e);
}

}  // namespace zur_codegen::exchange

namespace exchange_capture_test {

namespace {

using namespace zur_codegen::exchange;
namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;
using exchange_fixture::CopyOrder;
using exchange_fixture::F16;
using exchange_fixture::F8;
using P = exchange_fixture::ProgramBuilder;
using Groups = std::map<std::string, ExchangeTrafficSummary>;

// Takes the operation as a plain optional number so that test tables stay short. An absent number
// leaves the operation id empty, which the phase labels below spell as "op None", while 5 becomes
// "op Some(5)".
lg::WorkProvenance provenance(std::optional<std::uint32_t> operation, lg::WorkReason reason) {
  std::optional<zur_codegen::graph::OperationId> id;
  if (operation) id = zur_codegen::graph::OperationId{*operation};
  return lg::WorkProvenance{id, std::nullopt, reason};
}

// Captures the builder's program and records a test failure if that does not succeed. EXPECT_TRUE
// does not stop the test, so value_or supplies an empty snapshot instead of reading a missing
// value; the caller's comparisons then fail as well. The error is only read in the failure branch
// of the macro.
ExchangeScheduleSnapshot captured(const P& b) {
  const zur_codegen::low::LowProgram program = b.program();
  auto snapshot = capture_exchange_schedule(program, b.placement());
  EXPECT_TRUE(snapshot.has_value()) << snapshot.error().message();
  return snapshot.value_or(ExchangeScheduleSnapshot{});
}

// The name `phase_traffic_groups` gives one side of a view.
std::string side(P& b, std::uint32_t shard, const lg::ShardView& view) {
  // The tensor type and shard lengths come from the builder's current graph entry, and the lengths
  // of the view from the view itself. Expected group names therefore use the same label function
  // as the capture; its exact text is pinned separately in NamesShapeFormatAndPhysicalLengths.
  return traffic_endpoint_label(b.graph().values.at(shard), view.extents);
}

// Two transfers with different widths, address counts and destination counts go through
// schedule_problem. The expected records list the transfers as given, with destination tile 3
// still ahead of tile 1, so sorting anywhere on the way would fail the test.
TEST(ExchangeScheduleProblem, KeepsTheSnapshotFieldsOfEveryTransferInOrder) {
  PendingTransfer paired;
  paired.destinations = {{3, 0x70000}, {1, 0x70100}};
  paired.source_addresses = {0x60000, 0x60040};
  // The partner, source shard and source offset have no counterpart in the expected snapshot
  // transfer. They are given distinct nonzero values here to show that setting them does not
  // disturb the fields that are kept.
  paired.paired_partner = 5;
  paired.source_shard = 9;
  paired.source_offset = 16;
  paired.words = 8;
  paired.source_tile = 2;
  paired.width = ExchangeItemWidth::Paired64;
  paired.refresh_source_elements();
  // The width is not set for this transfer, and the expected record has Word32, so the test also
  // relies on that being the default of a pending transfer.
  PendingTransfer single;
  single.destinations = {{0, 0x90000}};
  single.source_addresses = {0x88000};
  single.words = 4148;
  single.source_tile = 7;
  single.refresh_source_elements();
  const std::vector<PendingTransfer> transfers = {paired, single};

  EXPECT_EQ(schedule_problem(lg::ExchangePhaseId{12}, transfers),
            (ExchangeScheduleProblem{
                12,
                {ExchangeScheduleTransfer{2, {0x60000, 0x60040}, {{3, 0x70000}, {1, 0x70100}}, 8,
                                          ExchangeItemWidth::Paired64},
                 ExchangeScheduleTransfer{7, {0x88000}, {{0, 0x90000}}, 4148, ExchangeItemWidth::Word32}}}));
  // With no transfers the phase still gets a problem that carries its id, here 4, and an empty
  // list. Later checks need this, since they expect one problem per phase even for idle phases.
  EXPECT_EQ(schedule_problem(lg::ExchangePhaseId{4}, {}), (ExchangeScheduleProblem{4, {}}));
}

// A placed value that no exchange touches leaves no trace in the snapshot. Only the schema version
// 3 and the tile count 4 given to the builder remain, with the three per-phase containers empty.
TEST(ExchangeCapture, ProgramWithoutPhasesGivesAnEmptySnapshot) {
  P b(4);
  b.bytes(0, 32, 0x60000);
  EXPECT_EQ(captured(b), (ExchangeScheduleSnapshot{3, 4, {}, {}, {}}));
}

// Phases are numbered in the order of the builder's phase calls, so the three calls below become
// ids 0, 1 and 2, which the expected maps use as keys.
TEST(ExchangeCapture, CapturesEveryPhaseWithItsLabelAndTraffic) {
  P b(4);
  // Phase 0 has no exchanges.
  b.phase({}, provenance(std::nullopt, lg::WorkReason::OperatorInputs));
  // Phase 1 multicasts to tiles 3, 1 and 2, in that order.
  const auto s = b.bytes(0, 32, 0x60000);
  // The destinations are named in the order 3, 1, 2 on purpose: the captured transfer must keep
  // that order, while the traffic summary holds a set of tiles and so lists 1, 2, 3.
  const auto d3 = b.bytes(3, 32, 0x70000);
  const auto d1 = b.bytes(1, 32, 0x71000);
  const auto d2 = b.bytes(2, 32, 0x72000);
  b.phase({P::exchange(b.whole(s), {b.whole(d3), b.whole(d1), b.whole(d2)})},
          provenance(5, lg::WorkReason::PrecisionCast));
  // Phase 2 reads an argument a structured repeat iterates over three blocks.
  const auto argument = b.bytes(0, 64, 0x61000);
  // The first two blocks lie 64 bytes apart, at 0x61000 and 0x61040, but the third is at 0x7C000,
  // so the source addresses cannot be derived from one base and a constant stride. Each block must
  // be looked up.
  const auto b0 = b.bytes(0, 64, 0x61000);
  const auto b1 = b.bytes(0, 64, 0x61040);
  const auto b2 = b.bytes(0, 64, 0x7C000);
  const auto d = b.bytes(1, 32, 0x73000);
  // The exchange reads bytes 32 to 64 of the argument, so each block's address moves up by 0x20:
  // 0x61000, 0x61040 and 0x7C000 become 0x61020, 0x61060 and 0x7C020, in iteration order.
  const auto repeated = b.phase({P::exchange(b.byte_range(argument, 32, 64), {b.whole(d)})},
                                provenance(std::nullopt, lg::WorkReason::Repeat));
  // The repeat binds the argument to its blocks and names the phase as part of its body, which is
  // why the phase has to be built first: its id is needed here. The binding turns one source
  // address into three.
  b.repeat(0, {{argument, {b0, b1, b2}}}, {repeated});

  const ExchangeScheduleSnapshot snapshot = captured(b);
  EXPECT_EQ(snapshot.schema_version, 3u);
  EXPECT_EQ(snapshot.tile_count, 4u);
  // Word counts are bytes divided by four, so each 32-byte view gives 8 words. The multicast stays
  // one transfer with three destinations instead of becoming three transfers.
  EXPECT_EQ(snapshot.phases,
            (std::vector<ExchangeScheduleProblem>{
                {0, {}},
                {1,
                 {ExchangeScheduleTransfer{
                     0, {0x60000}, {{3, 0x70000}, {1, 0x71000}, {2, 0x72000}}, 8, ExchangeItemWidth::Word32}}},
                {2,
                 {ExchangeScheduleTransfer{0, {0x61020, 0x61060, 0x7C020}, {{1, 0x73000}}, 8,
                                           ExchangeItemWidth::Word32}}}}));
  // A phase without exchanges keeps the text up to the colon and the space after it. Otherwise the
  // source shows shape, precision and element order, the destination only shape and order. Phase 2
  // shows the source as [1, 64], the whole value, although its view covers just 32 bytes.
  EXPECT_EQ(snapshot.phase_labels,
            (std::map<std::uint32_t, std::string>{
                {0, "op None OperatorInputs: "},
                {1, "op Some(5) PrecisionCast: TensorShape([1, 32]) F8F143 { scale_exponent: 0 } RowMajor -> "
                    "TensorShape([1, 32]) RowMajor"},
                {2, "op None Repeat: TensorShape([1, 64]) F8F143 { scale_exponent: 0 } RowMajor -> "
                    "TensorShape([1, 32]) RowMajor"}}));
  // Naming the group after tile 3's side alone is enough: the three destinations have the same
  // type, shard lengths and view lengths, so they share one label and one group.
  const std::string multicast = "Physical: " + side(b, s, b.whole(s)) + " -> " + side(b, d3, b.whole(d3));
  const std::string iterated =
      "Physical: " + side(b, argument, b.byte_range(argument, 32, 64)) + " -> " + side(b, d, b.whole(d));
  // The multicast sends 32 bytes once and delivers them three times, hence 32 transmitted and 96
  // received. The repeated phase counts 32 bytes, not 96, although its transfer has three source
  // addresses: the traffic is that of a single iteration.
  EXPECT_EQ(snapshot.phase_traffic,
            (std::map<std::uint32_t, Groups>{
                {0, {}},
                {1, {{multicast, ExchangeTrafficSummary{1, 32, 96, {0}, {1, 2, 3}}}}},
                {2, {{iterated, ExchangeTrafficSummary{1, 32, 32, {0}, {1}}}}}}));
}

// Traffic is keyed by walking order plus the labels of both sides. The three phases vary tiles,
// addresses and offsets, which must not split a group, and shard lengths, which must.
TEST(ExchangeCapture, GroupsExchangesByOrderAndSides) {
  P b(4);
  // Two exchanges that read and write alike: one group.
  const auto s0 = b.bytes(0, 32, 0x60000);
  // The sources differ in tile and the destinations in address, yet neither appears in the key.
  // The two exchanges are added up: 2 transfers, 64 bytes sent, 64 received, source tiles 0 and 1.
  const auto s1 = b.bytes(1, 32, 0x60000);
  const auto d0 = b.bytes(2, 32, 0x70000);
  const auto d1 = b.bytes(2, 32, 0x70020);
  b.phase({P::exchange(b.whole(s0), {b.whole(d0)}), P::exchange(b.whole(s1), {b.whole(d1)})});
  // 16 bytes to three views, two of which (tiles 1 and 2) read alike.
  const auto s = b.bytes(0, 16, 0x61000);
  const auto e1 = b.bytes(1, 16, 0x71000);
  const auto e2 = b.bytes(2, 16, 0x71000);
  // Viewing 16 bytes of a 32-byte shard gives the same view length as the other destinations but
  // another shard length, so this destination gets its own group. It is placed between the two
  // alike views below, which shows that merging does not depend on neighbouring positions.
  const auto wide = b.bytes(3, 32, 0x71000);
  b.phase({P::exchange(b.whole(s), {b.whole(e1), b.byte_range(wide, 0, 16), b.whole(e2)})});
  // Two alike views on one tile.
  const auto t = b.bytes(0, 16, 0x62000);
  // The two halves start at different offsets but have equal lengths, so they fall into one group.
  // It receives 2 * 16 = 32 bytes, while tile 1 appears once in the destination set.
  const auto twice = b.bytes(1, 32, 0x72000);
  b.phase({P::exchange(b.whole(t), {b.byte_range(twice, 0, 16), b.byte_range(twice, 16, 32)})});

  const ExchangeScheduleSnapshot snapshot = captured(b);
  const std::string same = "Physical: " + side(b, s0, b.whole(s0)) + " -> " + side(b, d0, b.whole(d0));
  // The expected key for phase 0 is built from the first source alone. If the two sources ever got
  // different labels, the phase would have two groups, so this stops the test with a clearer
  // cause.
  ASSERT_EQ(side(b, s0, b.whole(s0)), side(b, s1, b.whole(s1)));
  const std::string source = "Physical: " + side(b, s, b.whole(s)) + " -> ";
  const std::string narrow = source + side(b, e1, b.whole(e1));
  const std::string halves = source + side(b, wide, b.byte_range(wide, 0, 16));
  const std::string one_tile =
      "Physical: " + side(b, t, b.whole(t)) + " -> " + side(b, twice, b.byte_range(twice, 0, 16));
  // In phase 1 a single 16-byte send appears in both groups, each with 1 transfer and 16
  // transmitted bytes. Adding transmitted bytes or transfers over groups can thus exceed the real
  // amount, whereas received bytes add up exactly: 32 + 16 = 48.
  EXPECT_EQ(snapshot.phase_traffic,
            (std::map<std::uint32_t, Groups>{
                {0, {{same, ExchangeTrafficSummary{2, 64, 64, {0, 1}, {2}}}}},
                {1,
                 {{narrow, ExchangeTrafficSummary{1, 16, 32, {0}, {1, 2}}},
                  {halves, ExchangeTrafficSummary{1, 16, 16, {0}, {3}}}}},
                {2, {{one_tile, ExchangeTrafficSummary{1, 16, 32, {0}, {1}}}}}}));
  for (const ExchangeScheduleProblem& problem : snapshot.phases) {
    for (const ExchangeScheduleTransfer& transfer : problem.transfers) {
      EXPECT_EQ(transfer.width, ExchangeItemWidth::Word32);
    }
  }
}

TEST(ExchangeTrafficGroups, NameTheOrderTheExchangeIsWalkedIn) {
  P b(2);
  // A semantic exchange between equal element orders is walked physically.
  const auto s = b.bytes(0, 32, 0x60000);
  const auto d = b.bytes(1, 32, 0x70000);
  // Between different element orders it stays semantic.
  const auto blocked = b.shard(0, 16, 16, exchange_fixture::block_major(F16, 16, 16), 0x61000);
  const auto rows = b.shard(1, 16, 16, exchange_fixture::row_major(F16), 0x71000);
  // Both exchanges ask for semantic order, so the differing prefixes in the expected names come
  // from the element orders of the two sides and not from the request.
  const auto phase = b.phase({P::exchange(b.whole(s), {b.whole(d)}, CopyOrder::Semantic),
                              P::exchange(b.whole(blocked), {b.whole(rows)}, CopyOrder::Semantic)});

  const zur_codegen::low::LowProgram program = b.program();
  const auto groups = phase_traffic_groups(program, program.graph->exchange_phases.at(phase));
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  // The second group carries 16 * 16 elements of two bytes each, 512 bytes, and is kept apart from
  // the first by both the prefix and the side labels.
  EXPECT_EQ(*groups, (Groups{{"Physical: " + side(b, s, b.whole(s)) + " -> " + side(b, d, b.whole(d)),
                              ExchangeTrafficSummary{1, 32, 32, {0}, {1}}},
                             {"Semantic: " + side(b, blocked, b.whole(blocked)) + " -> " +
                                  side(b, rows, b.whole(rows)),
                              ExchangeTrafficSummary{1, 512, 512, {0}, {1}}}}));
}

TEST(ExchangeTrafficEndpointLabel, NamesShapeFormatAndPhysicalLengths) {
  lg::BlockValue value;
  value.tensor_type = layout::TensorType{zur_codegen::graph::TensorShape{2, 64}, exchange_fixture::row_major(F16)};
  // The printed length is the fourth number of an extent minus its second: 4 - 0 = 4 and 68 - 4 =
  // 64 for the shard. The third number is the logical end, and using it would give 2 and 56
  // instead.
  value.extents = {layout::ShardExtent{0, 0, 2, 4}, layout::ShardExtent{1, 4, 60, 68}};
  // By the same rule the view gives 2 - 1 = 1 and 48 - 16 = 32. Nonzero starts are used so that
  // printing an end instead of a length would be noticed.
  const std::vector<layout::ShardExtent> view = {layout::ShardExtent{0, 1, 2, 2}, layout::ShardExtent{1, 16, 40, 48}};
  EXPECT_EQ(traffic_endpoint_label(value, view),
            "TensorShape([2, 64]) TensorFormat { precision: F16, layout: Layout { order: RowMajor, tiling: "
            "TensorTiling { tile_count: 1, replicas: 1, axes: [] }, memory_class: Zur21Standard } }; shard=[4, 64]; "
            "view=[1, 32]");
}

TEST(ExchangePhaseLabel, DescribesTheFirstExchangeAndItsFirstDestination) {
  // The build function returns the id of the phase to label, so a case may create shards and
  // further exchanges as it needs them.
  struct Case {
    std::string name;
    std::function<std::uint32_t(P&)> build;
    std::string label;
  };
  const auto amp_left = exchange_fixture::format(
      F16, layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}});
  // Shapes of whole values, beyond the shard's own extents.
  const auto reshape = [](P& b, std::uint32_t shard, zur_codegen::graph::TensorShape shape) {
    // Only the shape in the tensor type changes; the shard keeps its two-axis extents. A label
    // showing [1, 64, 64] therefore proves that the shape is taken from the whole value.
    b.graph().values.at(shard).tensor_type.shape = std::move(shape);
  };
  const std::vector<Case> cases = {
      {"OperationAndFirstPair",
       [&](P& b) {
         const auto s = b.shard(0, 64, 64, exchange_fixture::row_major(F16), 0x60000);
         const auto d = b.shard(1, 64, 64, amp_left, 0x70000);
         // This shard holds 64 * 64 * 2 = 8192 bytes, as many as the two F16 shards. It serves as
         // second destination and as source of the second exchange, neither of which may show up
         // in the label.
         const auto other = b.bytes(2, 8192, 0x70000);
         reshape(b, s, {1, 64, 64});
         reshape(b, d, {1, 64, 64});
         return b.phase({P::exchange(b.whole(s), {b.whole(d), b.whole(other)}),
                         P::exchange(b.whole(other), {b.whole(s)})},
                        provenance(3, lg::WorkReason::OperatorInputs));
       },
       "op Some(3) OperatorInputs: TensorShape([1, 64, 64]) F16 RowMajor -> TensorShape([1, 64, 64]) Amp(Left)"},
      {"NoOperation",
       [](P& b) {
         const auto s = b.shard(0, 16, 32, exchange_fixture::block_major(F8, 16, 32), 0x60000);
         const auto d = b.shard(1, 16, 32, exchange_fixture::row_major(F8), 0x70000);
         return b.phase({P::exchange(b.whole(s), {b.whole(d)})},
                        provenance(std::nullopt, lg::WorkReason::LayoutRearrangement));
       },
       "op None LayoutRearrangement: TensorShape([16, 32]) F8F143 { scale_exponent: 0 } "
       "BlockMajor(Matrix { row_block: 16, column_block: 32 }) -> TensorShape([16, 32]) RowMajor"},
      {"FirstExchangeWithoutDestination",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         const auto d = b.bytes(1, 32, 0x70000);
         // The second exchange has a complete pair, but the label does not fall back to it: with
         // no destination in the first exchange the text ends after the reason.
         return b.phase({P::exchange(b.whole(s), {}), P::exchange(b.whole(s), {b.whole(d)})},
                        provenance(0, lg::WorkReason::OperatorKernel));
       },
       "op Some(0) OperatorKernel: "},
      {"NoExchanges", [](P& b) { return b.phase({}, provenance(7, lg::WorkReason::Repeat)); }, "op Some(7) Repeat: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P b(4);
    const std::uint32_t phase = c.build(b);
    const zur_codegen::low::LowProgram program = b.program();
    EXPECT_EQ(phase_label(program, program.graph->exchange_phases.at(phase)), c.label);
  }
}

// Each case must fail with the exact error of the step that rejects it, not with a wrapped or
// general one. The steps covered are source lookup, placement and the binding of repeat arguments.
TEST(ExchangeCapture, PassesOnTheFailuresOfPreparationAndTraffic) {
  struct Case {
    std::string name;
    std::function<void(P&)> build;
    ExchangeLoweringError error;
  };
  const std::vector<Case> cases = {
      {"SourceOfAnotherId",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         const auto d = b.bytes(1, 32, 0x70000);
         // The entry at index s now claims the id of d, so a view that names s meets an entry of
         // another id.
         b.graph().values[s].id.index = d;
         b.phase({P::exchange(b.whole(s), {b.whole(d)})});
       },
       ExchangeLoweringError::storage(zur_codegen::storage::StorageError::wrong_shard())},
      {"UnplacedDestination",
       [](P& b) {
         const auto s = b.bytes(0, 32, 0x60000);
         const auto d = b.bytes(1, 32, std::nullopt);
         // An empty phase comes first, so the capture has to get past a phase that succeeds before
         // it meets the failing one and must still return the error.
         b.phase({});
         b.phase({P::exchange(b.whole(s), {b.whole(d)})});
       },
       ExchangeLoweringError::unplaced_shard()},
      {"InconsistentRepeatBindings",
       [](P& b) {
         const auto argument = b.bytes(0, 32, 0x61000);
         const auto b0 = b.bytes(0, 32, 0x61000);
         const auto b1 = b.bytes(0, 32, 0x61020);
         b.repeat(0, {{argument, {b0, b1}}});
         // The same argument is bound to its two blocks in the opposite order, so its address in a
         // given iteration is ambiguous. The case has no phases at all, which shows that bindings
         // are checked even when no exchange reads them.
         b.repeat(0, {{argument, {b1, b0}}});
       },
       ExchangeLoweringError::incompatible_repeat_rows("argument has inconsistent sequence bindings")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P b(2);
    c.build(b);
    const zur_codegen::low::LowProgram program = b.program();
    const auto snapshot = capture_exchange_schedule(program, b.placement());
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error(), c.error) << snapshot.error().message();
  }
  // The storage error's own text has to come through unchanged; the loop above compares error
  // values and would not notice a change in wording.
  EXPECT_EQ(ExchangeLoweringError::storage(zur_codegen::storage::StorageError::wrong_shard()).message(),
            "view does not refer to the supplied shard");
}

TEST(ExchangeTrafficGroups, CheckTheSourceIdAndTraversalButNotDestinationIds) {
  P b(3);
  const auto s = b.bytes(0, 32, 0x60000);
  const auto d = b.bytes(1, 32, 0x70000);
  const auto e = b.bytes(2, 32, 0x70000);
  const auto phase = b.phase({P::exchange(b.whole(s), {b.whole(d)})});
  // Bytes 16 to 48 reach past the end of the 32-byte shard. Building such a phase succeeds; the
  // error appears only when its groups are computed.
  const auto bad_view = b.phase({P::exchange(b.byte_range(s, 16, 48), {b.whole(d)})});
  // The program is built anew on each call, so the edits made to the graph between calls take
  // effect.
  const auto groups_of = [&](std::uint32_t id) {
    const zur_codegen::low::LowProgram program = b.program();
    return phase_traffic_groups(program, program.graph->exchange_phases.at(id));
  };

  // The destination entry's own id is not compared: its tile is counted.
  b.graph().values[d].id.index = e;
  const auto counted = groups_of(phase);
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  ASSERT_EQ(counted->size(), 1u);
  // Shard d sits on tile 1 and shard e on tile 2. Counting tile 1 shows that the destination is
  // found by the view's shard index, although the entry now claims the id of e.
  EXPECT_EQ(counted->begin()->second.destination_tiles, (std::set<std::uint16_t>{1}));

  const auto outside = groups_of(bad_view);
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(std::holds_alternative<ExchangeLoweringError::Storage>(outside.error().value))
      << outside.error().message();

  // The same edit that was accepted on the destination is rejected on the source, which had its
  // own id during the successful call above.
  b.graph().values[s].id.index = d;
  const auto mismatch = groups_of(phase);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), ExchangeLoweringError::storage(zur_codegen::storage::StorageError::wrong_shard()));
}

// The name becomes part of the test name, so it has to consist of characters GoogleTest accepts
// there: letters, digits and underscores.
struct SmokeCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
};
[[maybe_unused]] void PrintTo(const SmokeCase& c, std::ostream* out) { *out << c.name; }

class ExchangeCaptureSmoke : public ::testing::TestWithParam<SmokeCase> {};

// Collects the written pieces in one string. The sink accepts each piece in full and reports no
// error, so a failed write can only come from the writer itself.
std::string written_snapshot(const ExchangeScheduleSnapshot& snapshot) {
  std::string out;
  const auto done = write_snapshot(snapshot, [&](std::string_view bytes) -> std::expected<void, SnapshotIoError> {
    out += bytes;
    return {};
  });
  EXPECT_TRUE(done.has_value());
  return out;
}

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot_text(std::string_view text) {
  std::size_t at = 0;
  return read_snapshot([&](std::span<char> buffer) -> std::expected<std::size_t, SnapshotIoError> {
    // Hands out at most what the reader's buffer holds and what is left of the text. Once the text
    // is used up, n is 0, which tells the reader that the input has ended.
    const std::size_t n = std::min(buffer.size(), text.size() - at);
    std::copy_n(text.data() + at, n, buffer.data());
    at += n;
    return n;
  });
}

// Every phase has its problem, label and traffic map; the traffic of a phase
// covers exactly the bytes, senders and receivers of its transfers; and the
// snapshot survives its file format byte for byte.
TEST_P(ExchangeCaptureSmoke, CapturesEveryPhaseConsistently) {
  const SmokeCase& c = GetParam();
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(c.workload, c.tiles);
  const lg::TileGraph& graph = *placed.program.graph;
  const auto snapshot = capture_exchange_schedule(placed.program, placed.placement);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(snapshot->schema_version, 3u);
  EXPECT_EQ(snapshot->tile_count, c.tiles);
  // These sizes are asserted, not just expected, because the loop below indexes the captured
  // phases by position in the graph. The check for an empty graph keeps the loop from passing
  // without testing anything.
  ASSERT_EQ(snapshot->phases.size(), graph.exchange_phases.size());
  ASSERT_FALSE(graph.exchange_phases.empty());
  ASSERT_EQ(snapshot->phase_labels.size(), graph.exchange_phases.size());
  ASSERT_EQ(snapshot->phase_traffic.size(), graph.exchange_phases.size());

  std::size_t transfers = 0;
  for (std::size_t p = 0; p < graph.exchange_phases.size(); ++p) {
    const lg::ExchangePhase& phase = graph.exchange_phases[p];
    const ExchangeScheduleProblem& problem = snapshot->phases[p];
    SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
    ASSERT_EQ(problem.phase, phase.id.index);
    ASSERT_TRUE(snapshot->phase_labels.contains(phase.id.index));
    EXPECT_TRUE(snapshot->phase_labels.at(phase.id.index).starts_with("op "));
    ASSERT_TRUE(snapshot->phase_traffic.contains(phase.id.index));

    std::uint64_t received = 0;
    std::set<std::uint16_t> sources;
    std::set<std::uint16_t> destinations;
    for (const ExchangeScheduleTransfer& transfer : problem.transfers) {
      EXPECT_EQ(transfer.width, ExchangeItemWidth::Word32);
      // A word is four bytes and is received once per destination: 8 words to three tiles give 4 *
      // 8 * 3 = 96. The 64-bit factor comes first so that the whole product is computed in 64
      // bits.
      received += std::uint64_t{4} * transfer.words * transfer.destinations.size();
      sources.insert(transfer.source);
      for (const ExchangeScheduleDestination& destination : transfer.destinations) {
        destinations.insert(destination.tile);
      }
    }
    std::uint64_t grouped = 0;
    std::uint64_t exchanges = 0;
    std::set<std::uint16_t> grouped_sources;
    std::set<std::uint16_t> grouped_destinations;
    for (const auto& [name, summary] : snapshot->phase_traffic.at(phase.id.index)) {
      grouped += summary.received_bytes;
      exchanges += summary.logical_transfers;
      grouped_sources.insert(summary.source_tiles.begin(), summary.source_tiles.end());
      grouped_destinations.insert(summary.destination_tiles.begin(), summary.destination_tiles.end());
    }
    EXPECT_EQ(grouped, received);
    // An exchange whose destinations carry different labels is counted once in each of its groups,
    // so the total may exceed the number of exchanges. For the same reason the exact comparison
    // above uses received and not transmitted bytes.
    EXPECT_GE(exchanges, phase.exchanges.size());
    EXPECT_EQ(grouped_sources, sources);
    EXPECT_EQ(grouped_destinations, destinations);
    transfers += problem.transfers.size();
  }
  EXPECT_GT(transfers, 0u);

  const std::string text = written_snapshot(*snapshot);
  const auto read = read_snapshot_text(text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Equality is tested inside EXPECT_TRUE, so a mismatch does not print two whole snapshots. The
  // second write then shows that what was read back produces the same text.
  EXPECT_TRUE(*read == *snapshot);
  EXPECT_TRUE(written_snapshot(*read) == text);
}

INSTANTIATE_TEST_SUITE_P(Smoke, ExchangeCaptureSmoke,
                         ::testing::Values(SmokeCase{"gemm64", exchange_smoke::Workload::Gemm, 64},
                                           SmokeCase{"mlp64", exchange_smoke::Workload::Mlp, 64}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace exchange_capture_test
