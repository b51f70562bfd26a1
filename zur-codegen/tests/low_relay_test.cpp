// Multicast relay selection on hand-built phases, priced by the real phase
// estimates: which phases and groups can be relayed, the panels of each
// destination order, where relays go, and the keep-or-roll-back decision
// checked against both estimates.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tile_estimate_test_support.hpp"
#include "zur-codegen/estimate/program/exchange_phase_estimate.hpp"
#include "zur-codegen/low/expand/relay/panels.hpp"
#include "zur-codegen/low/expand/relay/select.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace low_relay_test {

namespace {

using namespace tile_estimate_test;
namespace relay = zur_codegen::low::expand::relay;
using zur_codegen::estimate::geometry::GeometryAnalysis;
using zur_codegen::estimate::program::exchange_phase_estimate;
using zur_codegen::estimate::program::PhaseEstimate;

// One group of multicasts: one source per row piece [b, b + 1) × [r, r + 1)
// × [0, 8) of F16 row-major destinations [blocks, rows, 8], each sent to
// every destination. Sources sit on consecutive tiles from
// `first_source_tile`; `skip` (a source index) leaves a gap.
struct Group {
  // Shard ids in the order of the tiles passed to `row_pieces`, so index 0 belongs to the first of
  // them.
  std::vector<lg::BlockValueId> destinations;
  // Ordered by block, then by row: with nothing skipped, the piece of `block` and `row` is entry
  // block × rows + row. A skipped source moves the later entries down by one.
  std::vector<lg::LogicalExchange> exchanges;
};

// Destinations are created before the sources, so they hold the lower shard ids. With 4 blocks of
// 16 rows and `first_source_tile` 0 the sources fill tiles 0 to 63, which is why tests of that
// shape put destinations at 64 and above. Each piece is 8 F16 elements, 16 bytes. The exchanges
// are not recorded in the graph here; the caller passes them to `b.phase` and may change them
// first.
Group row_pieces(GraphBuilder& b, std::uint32_t blocks, std::uint16_t first_source_tile,
                 std::vector<std::uint16_t> destination_tiles, int skip = -1, std::uint32_t rows = 16) {
  Group group;
  for (std::uint16_t tile : destination_tiles) {
    group.destinations.push_back(b.shard(tile, format(f16()), whole({blocks, rows, 8})));
  }
  // Blocks vary slowest: with 16 rows, i = 37 is row 5 of block 2.
  for (std::uint32_t i = 0; i < blocks * rows; ++i) {
    const std::uint32_t block = i / rows;
    const std::uint32_t row = i % rows;
    const Extents piece = box({{block, block + 1}, {row, row + 1}, {0, 8}});
    const auto source = b.shard(static_cast<std::uint16_t>(first_source_tile + i), format(f16()), piece);
    // The source shard exists by now even when its exchange is left out, so a skip changes neither
    // the tiles nor the shard ids of the other pieces, only the exchange list.
    if (static_cast<int>(i) == skip) continue;
    // One exchange carries all destinations, each viewing the source's own coordinates, which
    // makes it a multicast whenever more than one tile was passed.
    std::vector<lg::ShardView> destinations;
    for (auto d : group.destinations) destinations.push_back(lg::ShardView{d, piece});
    group.exchanges.push_back(transfer(lg::ShardView{source, piece}, std::move(destinations)));
  }
  return group;
}

// Keeps the order of the lists and the order within them. Expected phases are compared as whole
// lists, so the order of the arguments is part of the expectation.
std::vector<lg::LogicalExchange> concat(std::vector<std::vector<lg::LogicalExchange>> lists) {
  std::vector<lg::LogicalExchange> out;
  for (auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Runs the selection with debug events captured; returns them, one JSON object per line.
std::vector<zur_common::testing::JsonValue> select_logged(lg::TileGraph& graph) {
  static std::ostringstream sink;  // outlives the call: the writer stays installed until reset
  // The sink is shared by all calls, so events of an earlier selection would be counted again
  // without this.
  sink.str("");
  zur_common::log::install({*zur_common::log::Filter::parse("debug"), zur_common::log::Format::Json}, &sink);
  // A new analysis for each call, so nothing worked out for one graph can reach the selection on
  // another.
  GeometryAnalysis analysis;
  auto selected = relay::select(graph, analysis);
  // Detaches the sink before the checks below, so nothing they might log ends up in the captured
  // text.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  // These checks are not fatal: after a failed selection the events are still returned and the
  // caller's own expectations run. A test that wants an error therefore calls `relay::select`
  // itself.
  EXPECT_TRUE(selected.has_value()) << (selected ? "" : selected.error().message());
  EXPECT_TRUE(lg::check_tile_graph(graph).empty());
  std::vector<zur_common::testing::JsonValue> events;
  std::istringstream lines(sink.str());
  for (std::string line; std::getline(lines, line);) {
    auto event = zur_common::testing::JsonValue::parse(line);
    // Other debug events are dropped, so an empty result means that no phase kept relays, not that
    // nothing was logged.
    if (event["fields"]["message"] == "selected packed multicast relays") events.push_back(event);
  }
  return events;
}

// The peak of a phase estimate's table bytes plus relay buffers per tile.
std::uint64_t peak(const PhaseEstimate& estimate, const std::vector<std::uint64_t>& buffers = {}) {
  // Tables and buffers are added tile by tile before the maximum is taken, because the largest
  // table and the largest buffer may sit on different tiles. A relay tile with a 152-byte table
  // and a 256-byte buffer counts as 408.
  std::uint64_t most = 0;
  for (std::size_t t = 0; t < estimate.table_bytes.size(); ++t) {
    // Tiles beyond the end of `buffers` count as having none, which is how the empty default
    // prices a phase without relays.
    most = std::max(most, estimate.table_bytes[t] + (t < buffers.size() ? buffers[t] : 0));
  }
  return most;
}

// A relay splits the transfer in two: 16 row pieces are gathered into one panel on a relay tile,
// then the panel goes to both destinations in one multicast. Each destination receives 4 panels
// instead of 64 pieces, so its table shrinks, while the relay takes on 16 pieces and a buffer. The
// expected graph is rebuilt by hand and compared with the selected one.
TEST(RelaySelect, KeepsRelaysThatShrinkTheTablesWithoutSlowingThePhase) {
  GraphBuilder b(72);
  const Group group = row_pieces(b, 4, 0, {64, 65});
  b.phase(group.exchanges);
  EXPECT_TRUE(lg::check_tile_graph(b.graph).empty());
  // Copied after the phase is recorded, as the baseline for the ids of the new shards and for the
  // first estimate.
  const lg::TileGraph original = b.graph;

  lg::TileGraph graph = b.graph;
  const auto events = select_logged(graph);

  // One relay per panel (one per block), on the highest free tiles.
  ASSERT_EQ(graph.values.size(), original.values.size() + 4);
  std::vector<lg::LogicalExchange> gathers;
  std::vector<lg::LogicalExchange> multicasts;
  std::vector<std::uint64_t> buffers(72, 0);
  // Relays are appended behind the existing shards in panel order: block 2 gets the id original
  // size + 2 and tile 71 − 2 = 69.
  for (std::uint32_t block = 0; block < 4; ++block) {
    const lg::BlockValueId relay{static_cast<std::uint32_t>(original.values.size() + block)};
    const lg::BlockValue& shard = graph.values[relay.index];
    const Extents panel = box({{block, block + 1}, {0, 16}, {0, 8}});
    EXPECT_EQ(shard.tile, 71 - block);
    EXPECT_EQ(shard.extents, panel);
    EXPECT_EQ(shard.definition, lg::ShardDefinition{lg::ShardDefinition::ExchangeStaging{}});
    EXPECT_EQ(shard.tensor_type, graph.values[group.destinations[0].index].tensor_type);
    // A panel is 16 × 8 F16 elements, so the relay tile has to find room for 256 bytes.
    buffers[shard.tile] += 256;
    // Each piece lands at its own coordinates inside the relay shard, so source and destination
    // extents are equal. Row 5 of block 2 is exchange 2 × 16 + 5 = 37.
    for (std::uint32_t row = 0; row < 16; ++row) {
      const auto& piece = group.exchanges[block * 16 + row].source;
      gathers.push_back(transfer(piece, {lg::ShardView{relay, piece.extents}}));
    }
    // The full panel leaves in physical order, unlike the gathers, which use the default order of
    // `transfer`.
    multicasts.push_back(
        transfer(lg::ShardView{relay, panel},
                 {lg::ShardView{group.destinations[0], panel}, lg::ShardView{group.destinations[1], panel}},
                 CopyOrder::Physical));
  }
  // All gathers come before all multicasts, across blocks too, so in list order no relay is read
  // before it is filled.
  const auto relayed = concat({gathers, multicasts});
  EXPECT_EQ(graph.exchange_phases[0].exchanges, relayed);

  // The decision, from both estimates.
  GeometryAnalysis analysis;
  // Each list is priced on the graph it belongs to: the relayed one names shards that `original`
  // does not have.
  const auto before = exchange_phase_estimate(original, original.exchange_phases[0].exchanges, analysis);
  const auto after = exchange_phase_estimate(graph, relayed, analysis);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->cycles, 160u * 64);    // 64 chunks into each destination
  EXPECT_EQ(after->cycles, 160u * 16);     // 16 chunks into each relay
  EXPECT_EQ(peak(*before), 528u);          // a destination: 8 + 64 × 8 + 4
  EXPECT_EQ(peak(*after, buffers), 408u);  // a relay: 8 + 16 × 8 + 4 + 8, to 152, and 256 buffered

  // One event covers the phase. Its byte figures include the relay buffers, so `after_bytes` is
  // 408 and not the 152 of the table alone.
  ASSERT_EQ(events.size(), 1u);
  const auto& fields = events[0]["fields"];
  EXPECT_EQ(events[0]["target"], "zur_codegen::low::expand::relay");
  EXPECT_EQ(fields["phase"], "0");
  EXPECT_EQ(fields["relays"], "4");
  EXPECT_EQ(fields["before_cycles"], std::to_string(before->cycles));
  EXPECT_EQ(fields["after_cycles"], std::to_string(after->cycles));
  EXPECT_EQ(fields["before_bytes"], "528");
  EXPECT_EQ(fields["after_bytes"], "408");
}

// Cycles do not rise here, so the bytes alone decide. A destination's table is 8 + 16 × 8 + 4 =
// 140, to 144, while the relay would need 152 for its table and 256 for the panel.
TEST(RelaySelect, RollsBackRelaysThatDoNotShrinkTheTables) {
  // One block: a single panel, whose relay buffer outweighs what it saves.
  GraphBuilder b(72);
  const Group group = row_pieces(b, 1, 0, {64, 65});
  b.phase(group.exchanges);
  const lg::TileGraph original = b.graph;

  lg::TileGraph relayed = original;
  const Extents panel = box({{0, 1}, {0, 16}, {0, 8}});
  const lg::BlockValueId relay{static_cast<std::uint32_t>(relayed.values.size())};
  // The relayed phase is built by hand on a copy, because a selection that rolls back leaves
  // nothing to price.
  GraphBuilder copy(72);
  copy.graph = relayed;
  // The id was computed before the shard existed; this confirms that the views below name the
  // right one.
  ASSERT_EQ(copy.shard(71, format(f16()), panel, {lg::ShardDefinition::ExchangeStaging{}}), relay);
  std::vector<lg::LogicalExchange> list;
  for (const auto& e : group.exchanges) list.push_back(transfer(e.source, {lg::ShardView{relay, e.source.extents}}));
  list.push_back(transfer(lg::ShardView{relay, panel},
                          {lg::ShardView{group.destinations[0], panel}, lg::ShardView{group.destinations[1], panel}},
                          CopyOrder::Physical));
  GeometryAnalysis analysis;
  const auto before = exchange_phase_estimate(original, original.exchange_phases[0].exchanges, analysis);
  const auto after = exchange_phase_estimate(copy.graph, list, analysis);
  ASSERT_TRUE(before && after);
  std::vector<std::uint64_t> buffers(72, 0);
  buffers[71] = 256;
  EXPECT_LE(after->cycles, before->cycles);
  EXPECT_EQ(peak(*before), 144u);
  EXPECT_EQ(peak(*after, buffers), 408u);

  lg::TileGraph graph = original;
  EXPECT_TRUE(select_logged(graph).empty());
  // The whole graph is compared because a rollback has to drop the appended relay shards as well
  // as restore the exchange list.
  EXPECT_EQ(graph, original);
}

// Pins the boundary of the decision: relays have to lower the peak strictly, so a tie at 48 bytes
// is rolled back although the cycles do not rise.
TEST(RelaySelect, EqualPeakBytesAreNoGain) {
  // Four blocks of one row: a destination's 8 + 4 × 8 + 4, to 48, against a
  // relay's 8 + 8 + 4 + 8 = 28, to 32, plus 16 buffered bytes.
  GraphBuilder b(16);
  // The −1 skips nothing and is passed only to reach `rows`. With one row a panel is a single
  // 16-byte piece, so every relay gathers just one source.
  const Group group = row_pieces(b, 4, 0, {4, 5}, -1, 1);
  b.phase(group.exchanges);
  const lg::TileGraph original = b.graph;

  GraphBuilder copy(16);
  copy.graph = original;
  std::vector<lg::LogicalExchange> gathers;
  std::vector<lg::LogicalExchange> multicasts;
  std::vector<std::uint64_t> buffers(16, 0);
  for (std::uint32_t block = 0; block < 4; ++block) {
    const Extents panel = box({{block, block + 1}, {0, 1}, {0, 8}});
    const auto relay = copy.shard(static_cast<std::uint16_t>(15 - block), format(f16()), panel,
                                  {lg::ShardDefinition::ExchangeStaging{}});
    buffers[15 - block] = 16;
    gathers.push_back(transfer(group.exchanges[block].source, {lg::ShardView{relay, panel}}));
    multicasts.push_back(
        transfer(lg::ShardView{relay, panel},
                 {lg::ShardView{group.destinations[0], panel}, lg::ShardView{group.destinations[1], panel}},
                 CopyOrder::Physical));
  }
  GeometryAnalysis analysis;
  const auto before = exchange_phase_estimate(original, original.exchange_phases[0].exchanges, analysis);
  const auto after = exchange_phase_estimate(copy.graph, concat({gathers, multicasts}), analysis);
  ASSERT_TRUE(before && after);
  EXPECT_LE(after->cycles, before->cycles);
  EXPECT_EQ(peak(*before), 48u);
  EXPECT_EQ(peak(*after, buffers), 48u);

  lg::TileGraph graph = original;
  EXPECT_TRUE(select_logged(graph).empty());
  EXPECT_EQ(graph, original);
}

TEST(RelaySelect, RelaysThatSlowThePhaseRollBack) {
  // The kept case plus a 40,000-byte point-to-point send from tile 70, where
  // the relays would go (tiles 71 to 68): tiles 70 and 71 share a sender
  // entry, so their two panels raise it from 40,000 to 40,512 bytes, and the
  // phase from 10,600 to 10,728 cycles, while the peak bytes shrink.
  GraphBuilder b(72);
  const Group group = row_pieces(b, 4, 0, {64, 65});
  const auto big = b.shard(70, format(f8()), whole({40'000}));
  const auto received = b.shard(66, format(f8()), whole({40'000}));
  // The large send goes last in the phase; the expected list below picks it out by that position.
  b.phase(concat({group.exchanges, {transfer(whole_view(b.graph, big), {whole_view(b.graph, received)})}}));
  const lg::TileGraph original = b.graph;

  GraphBuilder copy(72);
  copy.graph = original;
  std::vector<lg::LogicalExchange> gathers;
  std::vector<lg::LogicalExchange> multicasts;
  std::vector<std::uint64_t> buffers(72, 0);
  for (std::uint32_t block = 0; block < 4; ++block) {
    const Extents panel = box({{block, block + 1}, {0, 16}, {0, 8}});
    const auto tile = static_cast<std::uint16_t>(71 - block);
    const auto relay = copy.shard(tile, format(f16()), panel, {lg::ShardDefinition::ExchangeStaging{}});
    buffers[tile] = 256;
    for (std::uint32_t row = 0; row < 16; ++row) {
      const auto& piece = group.exchanges[block * 16 + row].source;
      gathers.push_back(transfer(piece, {lg::ShardView{relay, piece.extents}}));
    }
    multicasts.push_back(
        transfer(lg::ShardView{relay, panel},
                 {lg::ShardView{group.destinations[0], panel}, lg::ShardView{group.destinations[1], panel}},
                 CopyOrder::Physical));
  }
  // The last exchange is the large send. It belongs to no multicast group, so it stays as it is
  // and is listed ahead of the gathers.
  const std::vector<lg::LogicalExchange> unrelayed = {original.exchange_phases[0].exchanges.back()};
  GeometryAnalysis analysis;
  const auto before = exchange_phase_estimate(original, original.exchange_phases[0].exchanges, analysis);
  const auto after = exchange_phase_estimate(copy.graph, concat({unrelayed, gathers, multicasts}), analysis);
  ASSERT_TRUE(before && after);
  // The two extra panels are 2 × 256 = 512 bytes, and they cost 128 cycles, a quarter of a cycle
  // per byte.
  EXPECT_EQ(before->cycles, 10'600u);
  EXPECT_EQ(after->cycles, 10'728u);
  // By bytes alone the relays would be kept, so this case shows that the cycle condition can
  // refuse them by itself.
  EXPECT_LT(peak(*after, buffers), peak(*before));

  lg::TileGraph graph = original;
  EXPECT_TRUE(select_logged(graph).empty());
  EXPECT_EQ(graph, original);
}

// A phase that would be relayed, changed in one way.
TEST(RelaySelect, LeavesPhasesWithoutGroupsOrWithReadDestinationsUntouched) {
  struct Case {
    const char* name;
    // Edits the group, and the graph where it needs more shards, before the phase is recorded. The
    // lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*change)(GraphBuilder&, Group&);
  };
  const std::vector<Case> cases = {
      {"point to point",
       [](GraphBuilder&, Group& g) {
         // With a single destination left there is no multicast to relay.
         for (auto& e : g.exchanges) e.destinations.resize(1);
       }},
      {"destination read",
       [](GraphBuilder& b, Group& g) {
         // The second destination becomes the source of another exchange in the same phase, so it
         // is both written and read there.
         const auto other = b.shard(70, format(f16()), whole({4, 16, 8}));
         g.exchanges.push_back(transfer(whole_view(b.graph, g.destinations[1]), {whole_view(b.graph, other)}));
       }},
      {"alias of a destination read",
       [](GraphBuilder& b, Group& g) {
         // The read passes through two links, writable alias to alias to destination. Comparing
         // shard ids would miss it; the links have to be followed to the root.
         const auto alias =
             b.shard(65, format(f16()), whole({4, 16, 8}), {lg::ShardDefinition::Alias{g.destinations[0]}});
         const auto writable =
             b.shard(65, format(f16()), whole({4, 16, 8}), {lg::ShardDefinition::WritableAlias{alias}});
         const auto other = b.shard(70, format(f16()), whole({4, 16, 8}));
         g.exchanges.push_back(transfer(whole_view(b.graph, writable), {whole_view(b.graph, other)}));
       }},
      {"padded destinations",
       [](GraphBuilder&, Group& g) {
         for (auto& e : g.exchanges) {
           // A physical end of 9 against a logical end of 8 gives the last axis one padding
           // column, in the source view and the destination views alike.
           e.source.extents[2].physical_end = 9;
           for (auto& d : e.destinations) d.extents[2].physical_end = 9;
         }
       }},
  };
  for (const Case& c : cases) {
    GraphBuilder b(72);
    Group group = row_pieces(b, 4, 0, {64, 65});
    c.change(b, group);
    b.phase(group.exchanges);
    // Copied after the change, so the comparison covers only what the selection does.
    const lg::TileGraph original = b.graph;
    EXPECT_TRUE(select_logged(b.graph).empty()) << c.name;
    EXPECT_EQ(b.graph, original) << c.name;
  }
}

// The block-major multicast also has two destinations, but its order has no panel width, so it
// cannot be relayed. Unlike a gap in a panel, this does not hold back the other group: only the
// row-major multicasts are replaced.
TEST(RelaySelect, BlockMajorDestinationsStayWhileAnotherGroupIsRelayed) {
  GraphBuilder b(72);
  const auto bm = format(f16(), block_major(16, 16));
  const auto source = b.shard(66, bm, whole({16, 16}));
  const auto d0 = b.shard(67, bm, whole({16, 16}));
  const auto d1 = b.shard(64, bm, whole({16, 16}));
  const auto blocked = transfer(whole_view(b.graph, source), {whole_view(b.graph, d0), whole_view(b.graph, d1)});
  const Group group = row_pieces(b, 4, 0, {64, 65});
  b.phase(concat({{blocked}, group.exchanges}));
  const std::size_t shards = b.graph.values.size();

  const auto events = select_logged(b.graph);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(b.graph.values.size(), shards + 4);
  const auto& list = b.graph.exchange_phases[0].exchanges;
  // The untouched multicast, then 4 × 16 gathers, then one multicast per panel. Entry 1 is
  // therefore the first gather and entry 65 the first multicast, both of the first relay.
  ASSERT_EQ(list.size(), 1u + 64 + 4);
  EXPECT_EQ(list[0], blocked);
  EXPECT_EQ(list[1].destinations[0].shard, lg::BlockValueId{static_cast<std::uint32_t>(shards)});
  EXPECT_EQ(list[65].source.shard, lg::BlockValueId{static_cast<std::uint32_t>(shards)});
}

// The groups of a phase are relayed together or not at all: the intact first group stays unrelayed
// when the second has a gap. Source 37 is row 5 of block 2, in the middle of a panel; 47 is row 15
// of the same block, so a panel that merely ends early has to be noticed too.
TEST(RelaySelect, AGapInOnePanelAbandonsEveryGroupOfThePhase) {
  for (const int gap : {-1, 37, 47}) {
    // Two groups of 64 sources and 2 destinations occupy tiles 0 to 131, which leaves 12 free
    // tiles for the 8 relays.
    GraphBuilder b(144);
    const Group whole_group = row_pieces(b, 4, 0, {64, 65});
    const Group gapped = row_pieces(b, 4, 66, {130, 131}, gap);
    b.phase(concat({whole_group.exchanges, gapped.exchanges}));
    const lg::TileGraph original = b.graph;
    const auto events = select_logged(b.graph);
    if (gap < 0) {
      // Without the gap both groups are relayed, on tiles 143 down to 136.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["fields"]["relays"], "8");
      EXPECT_EQ(b.graph.values.back().tile, 136);
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(b.graph, original);
    }
  }
}

TEST(RelaySelect, RelaysGoOnTheHighestTilesOutsideTheGroup) {
  GraphBuilder b(72);
  // A destination on tile 71 takes the highest tile, so placement begins at 70 and continues
  // downwards.
  const Group group = row_pieces(b, 4, 0, {64, 71});
  b.phase(group.exchanges);
  const std::size_t shards = b.graph.values.size();
  ASSERT_EQ(select_logged(b.graph).size(), 1u);
  std::vector<std::uint16_t> tiles;
  for (std::size_t i = shards; i < b.graph.values.size(); ++i) tiles.push_back(b.graph.values[i].tile);
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{70, 69, 68, 67}));
}

// Every leading index is a panel of its own, 1473 in all against 1472 tiles, three of which the
// group itself uses. Too few tiles is no error: the selection succeeds and leaves the phase alone.
TEST(RelaySelect, MorePanelsThanTilesChangeNothing) {
  GraphBuilder b(1472);
  const auto source = b.shard(2, format(f16()), whole({1473, 1, 8}));
  const auto d0 = b.shard(0, format(f16()), whole({1473, 1, 8}));
  const auto d1 = b.shard(1, format(f16()), whole({1473, 1, 8}));
  b.phase({transfer(whole_view(b.graph, source), {whole_view(b.graph, d0), whole_view(b.graph, d1)})});
  const lg::TileGraph original = b.graph;
  EXPECT_TRUE(select_logged(b.graph).empty());
  EXPECT_EQ(b.graph, original);
}

// A rank-2 row-major shard has no leading indices to split by, and its width is the whole last
// axis, so the single panel is the complete shard: 2^20 × 2^10 × 4 bytes, one more than 32 bits
// can count.
TEST(RelaySelect, RelayShardsOf4GiBOrMoreFail) {
  GraphBuilder b(8);
  const Extents huge = whole({1u << 20, 1024});  // 2^32 bytes of F32
  const auto source = b.shard(2, format(f32()), huge);
  const auto d0 = b.shard(0, format(f32()), huge);
  const auto d1 = b.shard(1, format(f32()), huge);
  b.phase({transfer(whole_view(b.graph, source), {whole_view(b.graph, d0), whole_view(b.graph, d1)})});
  const lg::TileGraph original = b.graph;
  GeometryAnalysis analysis;
  // Called directly, since `select_logged` expects the selection to succeed.
  auto selected = relay::select(b.graph, analysis);
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().message(), "invalid tensor storage view: tensor storage size overflowed");
  // An error has to leave the graph as it was, with no relay shard appended on the way.
  EXPECT_EQ(b.graph, original);
}

TEST(RelayPanels, WidthsAndPanelsByDestinationOrder) {
  struct Case {
    const char* name;
    layout::TensorFormat format;
    Extents extents;
    // Empty for the orders that cannot be cut into panels. A row-major shard that does not split
    // still reports its width.
    std::optional<std::uint32_t> width;
    // A missing list and an empty one are not told apart; both count as 0.
    std::size_t panels;  // 0: none
  };
  // The count is leading indices × column chunks: AMP left F16 cuts 64 columns by 16 into 4, and
  // AMP output has 2 leading indices × 32 / 16 = 4. The column range also has to line up with the
  // width: [8, 16) is accepted at width 8, [4, 12) is not.
  const std::vector<Case> cases = {
      {"row-major: its whole last axis", format(f16()), whole({3, 4, 8}), 8, 3},
      {"row-major at a multiple of its width", format(f16()), box({{0, 4}, {8, 16}}), 8, 1},
      {"row-major off its width", format(f16()), box({{0, 4}, {4, 12}}), 8, 0},
      {"row-major padded", format(f16()), {{0, 0, 4, 4}, {1, 0, 6, 8}}, 8, 0},
      {"row-major of rank 1", format(f16()), whole({8}), 8, 0},
      {"row-major with an empty leading axis", format(f16()), box({{2, 2}, {0, 4}, {0, 8}}), 8, 0},
      {"AMP left F8", format(f8(), amp(layout::AmpOrder::Left)), whole({16, 64}), 32, 2},
      {"AMP left F16", format(f16(), amp(layout::AmpOrder::Left)), whole({16, 64}), 16, 4},
      {"AMP left F32", format(f32(), amp(layout::AmpOrder::Left)), whole({16, 64}), 8, 8},
      {"AMP output", format(f32(), amp(layout::AmpOrder::Output)), whole({2, 16, 32}), 16, 4},
      {"AMP transposed left", format(f16(), amp(layout::AmpOrder::TransposedLeft)), whole({16, 64}), std::nullopt, 0},
      {"block-major", format(f16(), block_major(16, 16)), whole({16, 64}), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // The tensor shape stays empty because the expected results depend on the format and the
    // extents alone.
    const lg::BlockValue value{layout::TensorType{zur_codegen::graph::TensorShape{}, c.format},
                               c.extents,
                               {lg::ShardDefinition::Staging{}},
                               lg::BlockValueId{0},
                               0};
    EXPECT_EQ(relay::panel_width(value), c.width) << c.name;
    const auto panels = relay::destination_panels(value);
    EXPECT_EQ(panels ? panels->size() : 0, c.panels) << c.name;
  }

  // Leading indices outermost, column chunks innermost, row padding cleared.
  const lg::BlockValue amp_left{
      layout::TensorType{zur_codegen::graph::TensorShape{}, format(f16(), amp(layout::AmpOrder::Left))},
      {{0, 2, 4, 4}, {1, 0, 10, 16}, {2, 0, 64, 64}},
      {lg::ShardDefinition::Staging{}},
      lg::BlockValueId{0},
      0};
  // Two leading indices × 64 / 16 column chunks make 8 panels. Rows [0, 10) are padded to 16 in
  // the shard, but a panel ends at 10 both logically and physically.
  const auto panels = relay::destination_panels(amp_left);
  ASSERT_TRUE(panels.has_value());
  ASSERT_EQ(panels->size(), 8u);
  EXPECT_EQ((*panels)[0], (Extents{{0, 2, 3, 3}, {1, 0, 10, 10}, {2, 0, 16, 16}}));
  // Panel 3 is the last chunk of leading index 2 and panel 4 the first of index 3, which shows
  // that the chunks vary fastest.
  EXPECT_EQ((*panels)[3], (Extents{{0, 2, 3, 3}, {1, 0, 10, 10}, {2, 48, 64, 64}}));
  EXPECT_EQ((*panels)[4], (Extents{{0, 3, 4, 4}, {1, 0, 10, 10}, {2, 0, 16, 16}}));
}

}  // namespace

}  // namespace low_relay_test
