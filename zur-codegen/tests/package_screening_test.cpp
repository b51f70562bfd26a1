/*
 * Checks the steps that expand a planned program into a tile graph, screen it against a transfer
 * limit and a tile mapping, and place it. The whole-program tests share one plan for 64 tiles,
 * made on first use, and vary the config or the mapping passed with it. The mapping and copy-check
 * tests instead build a small three-tile graph by hand, so that every expected tile can be read
 * from the arguments. Refusals are compared as whole error values, including the numbers they
 * carry.
 */
#include "zur-codegen/package/expand_and_screen.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/low/graph/block_repeat_binding.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/package/placement/map_tiles.hpp"
#include "zur-codegen/package/screened_program.hpp"

namespace package_screening_test {

namespace {

using namespace zur_codegen;
using package::PackageBuildError;
namespace lg = low::graph;

// mlp-smoke at 64 tiles, planned once for the suite.
struct PlannedMlp {
  mid::PipelineConfig config{64};
  mid::MidProgram program;
};

// The static local is built on the first call, and later calls return the same object. It is
// const, so a test that needs another limit copies the config first.
const PlannedMlp& planned_mlp() {
  static const PlannedMlp planned = [] {
    baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(64);
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(64);
    auto program = mid::lower_baseline(workload.graph, workload.config, model);
    ZUR_ASSERT(program.has_value(), "mlp-smoke plans");
    return PlannedMlp{std::move(workload.config), std::move(*program)};
  }();
  return planned;
}

std::expected<package::ScreenedProgram, PackageBuildError> screen(
    const mid::PipelineConfig& config, const std::optional<std::vector<std::uint16_t>>& mapping = std::nullopt) {
  // Each call gets a fresh expansion cache, so two screens compared in a test were expanded
  // independently and neither reuses the other's result.
  return package::expand_and_screen(planned_mlp().program, config, mapping,
                                    std::make_shared<low::expand::cache::ExpansionCache>());
}

// The mapping that leaves each tile in place. Tests pass a length other than 64 to get a mapping
// of the wrong size.
std::vector<std::uint16_t> identity(std::uint16_t n) {
  std::vector<std::uint16_t> m(n);
  for (std::uint16_t i = 0; i < n; ++i) m[i] = i;
  return m;
}

TEST(CandidateScreening, FragmentLimitIsInclusiveAndCheckedBeforeMappingWithTheEventLoggedFirst) {
  auto unlimited = screen(planned_mlp().config);
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error().message();
  // The limit under test is derived from what the unlimited screen measured, so the test holds
  // whatever count the expansion produces.
  const std::uint64_t fragments = unlimited->footprint.maximum_transfer_chunks_per_tile;
  // With zero fragments, the unsigned `fragments - 1` below would wrap to the largest value and no
  // longer be a tighter limit.
  ASSERT_GT(fragments, 0u);

  mid::PipelineConfig at_limit = planned_mlp().config;
  at_limit.exchange_transfer_limit_per_tile = fragments;
  EXPECT_TRUE(screen(at_limit).has_value());

  mid::PipelineConfig below = planned_mlp().config;
  below.exchange_transfer_limit_per_tile = fragments - 1;
  // Starts empty and is filled inside the lambda, so the result outlives the capture of the
  // events.
  std::optional<std::expected<package::ScreenedProgram, PackageBuildError>> refused;
  const auto events = package_search_test::events_of([&] {
    // The bad mapping is never looked at: the limit comes first.
    refused = screen(below, std::vector<std::uint16_t>{0, 0});
  });
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error(), PackageBuildError::exchange_transfer_limit_exceeded(fragments, fragments - 1));
  EXPECT_EQ(refused->error().message(), "exchange transfer count exceeds per-tile limit: " + std::to_string(fragments) +
                                            " fragments, limit " + std::to_string(fragments - 1));

  // The screen was refused, yet its geometry event must be there, exactly once, with the numbers
  // that explain the refusal.
  const auto screened = package_search_test::with_message(events, "screened exchange table geometry");
  ASSERT_EQ(screened.size(), 1u);
  const auto& fields = screened[0]["fields"];
  EXPECT_EQ(screened[0]["level"], "INFO");
  for (const char* name : {"expansion_ms", "expansion_and_footprint_ms"}) EXPECT_TRUE(fields.contains(name)) << name;
  EXPECT_EQ(fields["estimated_row_bytes"], std::to_string(unlimited->footprint.estimated_row_bytes));
  // The heuristic figure comes from the plan's own peak memory, whereas the estimated one above
  // comes from the expanded program's footprint.
  EXPECT_EQ(fields["heuristic_row_bytes"], std::to_string(planned_mlp().program.peak_memory.exchange_rows));
  EXPECT_EQ(fields["geometry_fragments_per_tile"], std::to_string(fragments));
  EXPECT_EQ(fields["fragment_limit"], std::to_string(fragments - 1));
}

TEST(CandidateScreening, EstimatedRowBytesOfBothFootprintForms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  estimate::exchange_storage::ProgramFootprint bytes_form;
  bytes_form.estimated_row_bytes = 1234;
  bytes_form.maximum_transfer_chunks_per_tile = 99;
  // A footprint that already holds bytes is returned unchanged: its 99 chunks add nothing.
  EXPECT_EQ(package::estimated_row_bytes(bytes_form), 1234u);
  struct Case {
    std::uint64_t words, fragments, expected;
  };
  // The estimate is 4 * (words + 9 * fragments), held at the 64-bit maximum on overflow. Ten words
  // and two fragments give 4 * 28 = 112. A quarter of the maximum still fits, and one word more
  // saturates. The later cases overflow in the product by nine, in the sum, and last in a total
  // whose two shares would each fit alone.
  for (const Case& c : {Case{10, 2, 4 * (10 + 18)}, Case{0, 0, 0}, Case{kMax / 4, 0, (kMax / 4) * 4},
                        Case{kMax / 4 + 1, 0, kMax}, Case{0, kMax / 9 + 1, kMax}, Case{kMax, 1, kMax},
                        Case{kMax / 8, kMax / 36, kMax}}) {
    EXPECT_EQ(package::estimated_row_bytes_from_words(c.words, c.fragments), c.expected)
        << c.words << " words, " << c.fragments << " fragments";
  }
}

TEST(CandidateScreening, TileMappingMustBeAPermutationAndIdentityChangesNothing) {
  const mid::PipelineConfig& config = planned_mlp().config;
  std::vector<std::uint16_t> repeated = identity(64);
  // Right length and all entries in range, but tile 4 is named twice and tile 5 never.
  repeated[5] = 4;
  std::vector<std::uint16_t> missing = identity(64);
  // All entries are distinct, but 64 lies outside the tiles 0 to 63.
  missing[63] = 64;
  std::vector<std::uint16_t> short_mapping = identity(63);
  std::vector<std::uint16_t> long_mapping = identity(65);
  for (const auto& mapping : {repeated, missing, short_mapping, long_mapping}) {
    auto refused = screen(config, mapping);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), PackageBuildError::invalid("tile mapping must be a bijection over active tiles"));
  }

  auto plain = screen(config);
  auto same = screen(config, identity(64));
  ASSERT_TRUE(plain.has_value() && same.has_value());
  // Both sides are dereferenced so that the graphs' contents are compared, not their pointers.
  EXPECT_EQ(*same->program.graph, *plain->program.graph);

  std::vector<std::uint16_t> swap = identity(64);
  std::swap(swap[0], swap[1]);
  auto swapped = screen(config, swap);
  ASSERT_TRUE(swapped.has_value());
  // A copy, because map_tiles changes its argument in place and the plain graph is needed again
  // below.
  lg::TileGraph expected = *plain->program.graph;
  package::placement::map_tiles(expected, swap);
  // The screen maps a copy made member by member side by side.
  EXPECT_EQ(*swapped->program.graph, expected);
  // Without this, a mapping that was ignored by both paths would pass the equality above.
  EXPECT_NE(*swapped->program.graph, *plain->program.graph);
  // Tile 1's work list is now what tile 0 did.
  ASSERT_EQ(swapped->program.tiles.size(), 64u);
  EXPECT_EQ(swapped->program.tiles[1].work.size(), plain->program.tiles[0].work.size());
}

// Sets just the tile; the other fields keep their defaults, so graphs built from equal arguments
// compare equal.
lg::BlockRepeatBinding binding(std::uint16_t tile) {
  lg::BlockRepeatBinding b;
  b.tile = tile;
  return b;
}

// The bindings keep the order of `tiles`, and that order counts when graphs are compared. The
// count of 2 is arbitrary but fixed, so it cannot cause a difference.
lg::BlockOperation repeat_over(std::vector<lg::BlockOperation> body, std::vector<std::uint16_t> tiles) {
  lg::BlockRepeat repeat;
  for (const std::uint16_t tile : tiles) repeat.bindings.push_back(binding(tile));
  repeat.body.operations = std::move(body);
  repeat.count = 2;
  return lg::BlockOperation{lg::BlockOperation::Repeat(std::move(repeat))};
}

// Shards on `value_tiles`; a copy on tile a, a kernel on b, an exchange, a
// repeat (bindings on tiles r) whose body runs a kernel on c and a nested
// repeat (bindings on tiles n) copying on d, and a checkpoint.
lg::TileGraph nested_graph(std::vector<std::uint16_t> value_tiles, std::uint16_t a, std::uint16_t b,
                           std::vector<std::uint16_t> r, std::uint16_t c, std::vector<std::uint16_t> n,
                           std::uint16_t d) {
  lg::TileGraph graph;
  // Tile arguments must therefore be 0, 1 or 2.
  graph.tile_count = 3;
  for (std::size_t i = 0; i < value_tiles.size(); ++i) {
    lg::BlockValue value;
    // Ids equal positions, so shard i sits on `value_tiles[i]`.
    value.id = lg::BlockValueId{static_cast<std::uint32_t>(i)};
    value.tile = value_tiles[i];
    graph.values.push_back(value);
  }
  graph.body.operations.push_back({lg::BlockOperation::Copy{.tile = a, .copy = lg::LocalCopyId{0}}});
  graph.body.operations.push_back({lg::BlockOperation::Kernel{.tile = b, .run = 0}});
  // An exchange names a phase and no tile, so a mapping has nothing to change here; the same goes
  // for the checkpoint at the end.
  graph.body.operations.push_back({lg::BlockOperation::Exchange{lg::ExchangePhaseId{0}}});
  graph.body.operations.push_back(repeat_over(
      {lg::BlockOperation{lg::BlockOperation::Kernel{.tile = c, .run = 1}},
       repeat_over({lg::BlockOperation{lg::BlockOperation::Copy{.tile = d, .copy = lg::LocalCopyId{1}}}}, n)},
      r));
  graph.body.operations.push_back({lg::BlockOperation::Checkpoint{.parity = 0, .operation = graph::OperationId{0}}});
  return graph;
}

TEST(CandidateScreening, MapTilesMovesShardsCopiesKernelsAndRepeatBindingsIntoNestedRepeats) {
  lg::TileGraph graph = nested_graph({0, 1, 2, 0}, 0, 1, {0, 1, 2}, 0, {1, 0, 2}, 1);
  // Tiles 0 and 1 trade places and tile 2 stays, so shards on {0, 1, 2, 0} move to {1, 0, 2, 1}.
  // Bindings are renamed where they stand, not sorted: {0, 1, 2} becomes {1, 0, 2}. The swap is
  // its own inverse, which is why applying it a second time must restore the first graph.
  const std::vector<std::uint16_t> swap = {1, 0, 2};
  // A mapped copy leaves its original as it was.
  EXPECT_EQ(package::placement::mapped_copy(graph, swap), nested_graph({1, 0, 2, 1}, 1, 0, {1, 0, 2}, 1, {0, 1, 2}, 0));
  EXPECT_EQ(graph, nested_graph({0, 1, 2, 0}, 0, 1, {0, 1, 2}, 0, {1, 0, 2}, 1));
  package::placement::map_tiles(graph, swap);
  EXPECT_EQ(graph, nested_graph({1, 0, 2, 1}, 1, 0, {1, 0, 2}, 1, {0, 1, 2}, 0));
  package::placement::map_tiles(graph, swap);
  EXPECT_EQ(graph, nested_graph({0, 1, 2, 0}, 0, 1, {0, 1, 2}, 0, {1, 0, 2}, 1));
}

TEST(CandidateScreening, ACopyNoRoutineCanRunIsRefused) {
  // Shard 0 is on tile 0 and shard 1 on tile 2.
  lg::TileGraph graph = nested_graph({0, 2}, 0, 1, {0, 1, 2}, 0, {1, 0, 2}, 1);
  low::copy::CopyOperation<lg::BlockValueId> good;
  good.source = lg::BlockValueId{0};
  good.destination = lg::BlockValueId{1};
  good.bytes = 64;
  graph.copies = {good};
  EXPECT_TRUE(package::check_local_copies(graph).has_value());

  // The shards trade roles and the two offsets differ, so an error that mixed up source and
  // destination would not match.
  low::copy::CopyOperation<lg::BlockValueId> odd = good;
  odd.source = lg::BlockValueId{1};
  odd.source_offset = 8;
  odd.destination = lg::BlockValueId{0};
  odd.destination_offset = 16;
  odd.bytes = 3;
  // The valid copy comes first, so the check has to go past it. The bad one is listed twice and
  // still gives a single error.
  graph.copies = {good, odd, odd};
  auto refused = package::check_local_copies(graph);
  ASSERT_FALSE(refused.has_value());
  // Tile 2 is where the source shard lives. It is neither the destination's tile 0 nor tile 1, on
  // which the graph's nested operation runs copy 1.
  EXPECT_EQ(refused.error(), PackageBuildError(tile::TileLoweringError{tile::TileLoweringError::InvalidLocalCopy{
                                 .tile = 2,
                                 .source_shard = lg::BlockValueId{1},
                                 .source_offset = 8,
                                 .destination_shard = lg::BlockValueId{0},
                                 .destination_offset = 16,
                                 .bytes = 3}}));
}

TEST(CandidateScreening, ExpandAndPlacePlacesTheScreenedProgram) {
  auto placed = package::expand_and_place(planned_mlp().program, planned_mlp().config, std::nullopt);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  // An empty address map would let the loop below pass without checking anything.
  EXPECT_FALSE(placed->placement.addresses.empty());
  for (const auto& [shard, address] : placed->placement.addresses) {
    // Each shard must start in one of two half-open ranges. The 0x6E0 bytes from 0x58000 up to
    // 0x586E0 lie between them, and no shard may start there.
    EXPECT_TRUE((address >= 0x50000 && address < 0x58000) || (address >= 0x586E0 && address < 0xE7BB0)) << address;
  }
}

}  // namespace

}  // namespace package_screening_test
