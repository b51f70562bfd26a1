/*
 * Projects a shared tile graph into a work list for each tile and checks what lands where and in
 * which order. The tests take a graph from graph_with or sample_graph, pass it to lower_to_tiles
 * with the checkpoint flag, and compare the resulting lists as debug texts. Exchanges, repeats and
 * requested checkpoints go to every tile, while kernels and copies go only to the tile they name.
 * Repeat bodies are kept apart in repeat_runs and are referred to by index, so the numbering of
 * those runs matters. The last tests resolve work items back to records and provoke the aborts for
 * broken indices.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "low_graph_test_support.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/low/project_region.hpp"
#include "zur-common/debug.hpp"

namespace low_projection_test {

namespace {

using namespace low_test;
using zur_codegen::low::LowProgram;
using zur_codegen::low::lower_to_tiles;
using zur_codegen::low::TileWork;
using zur_codegen::low::TileWorkRef;
using zur_common::debug_string;
using ::testing::IsEmpty;

// The debug texts of a list's items.
std::vector<std::string> items(const std::vector<TileWork>& work) {
  // Lists are compared as text, so the expected strings depend on the exact wording debug_string
  // gives each item.
  std::vector<std::string> texts;
  for (const TileWork& item : work) texts.push_back(debug_string(item));
  return texts;
}

// A graph on `tile_count` tiles with `body` and enough records for it; sound
// unless `sound` is false.
std::shared_ptr<const lg::TileGraph> graph_with(std::uint16_t tile_count, std::vector<lg::BlockOperation> body,
                                                bool sound = true) {
  lg::TileGraph graph;
  graph.tile_count = tile_count;
  graph.mid_values = {mid_value(0)};
  // Value, kernel run and copy number t all belong to tile t, so a body can write kernel(t, t) or
  // copy_op(t, t) for any tile below tile_count.
  for (std::uint16_t t = 0; t < tile_count; ++t) graph.values.push_back(shard(t, t, {lg::ShardDefinition::Staging{}}));
  // There are two phases whatever the tile count, so a body may name phase 0 or 1 and no other.
  for (std::uint32_t p = 0; p < 2; ++p) {
    graph.exchange_phases.push_back({{}, {}, lg::ExchangePhaseId{p}});
  }
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    graph.kernel_runs.push_back(gelu_run(t, t));
    graph.copies.push_back(local_copy(t, t, 8));
  }
  graph.body.operations = std::move(body);
  if (sound) {
    // This expectation does not stop the helper: an unsound graph is reported and still returned
    // to the test.
    EXPECT_THAT(lg::check_tile_graph(graph), IsEmpty());
  }
  return std::make_shared<const lg::TileGraph>(std::move(graph));
}

TEST(Projection, ExchangePhasesReachEveryTileAndCopiesAndKernelsTheirOwn) {
  // The first argument of kernel and copy_op is the tile, the second the record. Phase 1 stands
  // before phase 0 so that sorting by phase number instead of keeping body order would show up.
  const auto graph = graph_with(3, {exchange(1), kernel(2, 2), copy_op(0, 0), exchange(0), kernel(0, 0)});
  const LowProgram program = lower_to_tiles(graph, false);
  ASSERT_EQ(program.tiles.size(), 3u);
  using Items = std::vector<std::string>;
  EXPECT_EQ(items(program.tiles[0].work),
            (Items{"Exchange(ExchangePhaseId(1))", "Copy(LocalCopyId(0))", "Exchange(ExchangePhaseId(0))", "Kernel(0)"}));
  // Tile 1 owns no kernel or copy here, so only the two exchanges are left.
  EXPECT_EQ(items(program.tiles[1].work), (Items{"Exchange(ExchangePhaseId(1))", "Exchange(ExchangePhaseId(0))"}));
  EXPECT_EQ(items(program.tiles[2].work),
            (Items{"Exchange(ExchangePhaseId(1))", "Kernel(2)", "Exchange(ExchangePhaseId(0))"}));
  for (std::uint16_t t = 0; t < 3; ++t) EXPECT_EQ(program.tiles[t].tile, t);
  EXPECT_THAT(program.repeat_runs, IsEmpty());
  EXPECT_FALSE(program.load_time_initialization);
  // The graph is shared, not copied.
  EXPECT_EQ(program.graph, graph);
  // One reference is held by this test and one by the program; a further owner would raise the
  // count.
  EXPECT_EQ(graph.use_count(), 2);
}

TEST(Projection, CheckpointsReachEveryTopLevelListOnlyWhenAsked) {
  // The graph is built with the soundness check off. Its repeat body holds a checkpoint of its
  // own, for operation 6, which must not appear in any list.
  const auto graph = graph_with(2, {checkpoint(0, 4), kernel(1, 1), checkpoint(1, 5),
                                    repeat(empty_bindings(2), {checkpoint(0, 6), kernel(0, 0)}, 2)},
                              false);
  using Items = std::vector<std::string>;
  const LowProgram with = lower_to_tiles(graph, true);
  // The number in Repeat is an index into repeat_runs, not the repeat's position in the body, so
  // the same repeat is Repeat(0) on tile 0 and Repeat(1) on tile 1.
  EXPECT_EQ(items(with.tiles[0].work), (Items{"Checkpoint { parity: 0, operation: OperationId(4) }",
                                               "Checkpoint { parity: 1, operation: OperationId(5) }", "Repeat(0)"}));
  EXPECT_EQ(items(with.tiles[1].work),
            (Items{"Checkpoint { parity: 0, operation: OperationId(4) }", "Kernel(1)",
                   "Checkpoint { parity: 1, operation: OperationId(5) }", "Repeat(1)"}));
  // Never from a repeat body, whatever the flag.
  EXPECT_EQ(items(with.repeat_runs[0].body.work), Items{"Kernel(0)"});
  // Tile 1 has nothing to do in the body, yet it keeps its run and its Repeat(1) item.
  EXPECT_THAT(with.repeat_runs[1].body.work, IsEmpty());

  // Projecting the same graph again without the flag removes the checkpoints and leaves the
  // remaining items in their order.
  const LowProgram without = lower_to_tiles(graph, false);
  EXPECT_EQ(items(without.tiles[0].work), Items{"Repeat(0)"});
  EXPECT_EQ(items(without.tiles[1].work), (Items{"Kernel(1)", "Repeat(1)"}));
}

TEST(Projection, ARepeatGivesOneRunPerTileInTileOrder) {
  // Tiles 1, 2 and 3 each get a different kind of binding and tile 0 gets none, so a binding
  // handed to the wrong tile or stored as the wrong kind fails the comparison.
  std::vector<lg::BlockRepeatBinding> bindings = empty_bindings(4);
  bindings[1].carried = {lg::RepeatCarried{id(1), id(1), id(1), id(1)}};
  bindings[2].invariant = {lg::RepeatInvariant{id(2), id(2)}};
  bindings[3].iterated = {lg::RepeatIterated{{id(3), id(3)}, id(3), 32, 8}};
  const auto graph = graph_with(4, {kernel(3, 3), repeat(bindings, {kernel(1, 1), copy_op(1, 1), exchange(0)}, 6, 7)});
  const LowProgram program = lower_to_tiles(graph, true);

  ASSERT_EQ(program.repeat_runs.size(), 4u);
  using Items = std::vector<std::string>;
  for (std::uint32_t t = 0; t < 4; ++t) {
    const auto& run = program.repeat_runs[t];
    EXPECT_EQ(run.body.tile, t);
    EXPECT_EQ(run.carried, bindings[t].carried);
    EXPECT_EQ(run.invariant, bindings[t].invariant);
    EXPECT_EQ(run.iterated, bindings[t].iterated);
    EXPECT_EQ(run.count, 6u);
    EXPECT_EQ(run.provenance, (lg::WorkProvenance{OperationId{7}, std::nullopt, lg::WorkReason::Repeat}));
    // With a single repeat in the graph, the run index equals the tile number. The repeat is last
    // in the body, so it is last in each tile's list.
    EXPECT_EQ(program.tiles[t].work.back(), (TileWork{TileWork::Repeat{t}})) << t;
  }
  // Every tile takes part in the body's exchange phase.
  EXPECT_EQ(items(program.repeat_runs[1].body.work),
            (Items{"Kernel(1)", "Copy(LocalCopyId(1))", "Exchange(ExchangePhaseId(0))"}));
  EXPECT_EQ(items(program.repeat_runs[2].body.work), Items{"Exchange(ExchangePhaseId(0))"});
  EXPECT_EQ(items(program.tiles[3].work), (Items{"Kernel(3)", "Repeat(3)"}));

  // A body without work leaves every run with an empty list.
  const LowProgram empty = lower_to_tiles(graph_with(3, {repeat(empty_bindings(3), {}, 2)}), false);
  // Three tiles still give three runs, because runs follow the bindings and not the work inside
  // the body.
  ASSERT_EQ(empty.repeat_runs.size(), 3u);
  for (const auto& run : empty.repeat_runs) EXPECT_THAT(run.body.work, IsEmpty());
}

TEST(Projection, NestedRepeatRunsComeFirst) {
  // Tile 0 of the sample graph runs the outer repeat; the inner one is empty there.
  const auto graph = std::make_shared<const lg::TileGraph>(sample_graph());
  const LowProgram program = lower_to_tiles(graph, true);
  // Two repeats on two tiles make four runs. An outer body names its inner run by index, so the
  // inner runs are numbered first.
  ASSERT_EQ(program.repeat_runs.size(), 4u);
  using Items = std::vector<std::string>;
  // Inner runs 0 and 1, then outer runs 2 and 3.
  EXPECT_EQ(program.repeat_runs[0].count, 2u);
  // The counts tell the two levels apart: 2 for the inner repeat and 3 for the outer one.
  EXPECT_EQ(program.repeat_runs[1].count, 2u);
  EXPECT_EQ(program.repeat_runs[2].count, 3u);
  EXPECT_EQ(program.repeat_runs[3].count, 3u);
  EXPECT_THAT(program.repeat_runs[0].body.work, IsEmpty());
  EXPECT_EQ(items(program.repeat_runs[1].body.work), Items{"Copy(LocalCopyId(0))"});
  // Run 2 is the outer repeat on tile 0. It still lists Repeat(0), although that inner run is
  // empty.
  EXPECT_EQ(items(program.repeat_runs[2].body.work), (Items{"Kernel(1)", "Repeat(0)"}));
  EXPECT_EQ(items(program.repeat_runs[3].body.work), Items{"Repeat(1)"});
  EXPECT_EQ(items(program.tiles[0].work),
            (Items{"Exchange(ExchangePhaseId(0))", "Kernel(0)", "Repeat(2)",
                   "Checkpoint { parity: 1, operation: OperationId(1) }"}));
  EXPECT_EQ(items(program.tiles[1].work), (Items{"Exchange(ExchangePhaseId(0))", "Copy(LocalCopyId(0))", "Repeat(3)",
                                                  "Checkpoint { parity: 1, operation: OperationId(1) }"}));
  EXPECT_EQ(program.repeat_runs[2].carried, (std::vector<lg::RepeatCarried>{{id(2), id(4), id(4), id(2)}}));
}

TEST(Projection, WorkResolvesEveryItem) {
  const auto graph = std::make_shared<const lg::TileGraph>(sample_graph());
  const LowProgram program = lower_to_tiles(graph, true);
  // Resolving swaps the indices of a work list for addresses of records, so the results are usable
  // only while the graph and the program live.
  const std::vector<TileWorkRef> tile0 = program.work(program.tiles[0].work);
  ASSERT_EQ(tile0.size(), 4u);
  EXPECT_EQ(std::get<TileWorkRef::Exchange>(tile0[0].value).phase, lg::ExchangePhaseId{0});
  // Comparing addresses proves that the item refers to the graph's own record and not to an equal
  // copy. Repeat items point into the program's repeat_runs instead.
  EXPECT_EQ(std::get<TileWorkRef::Kernel>(tile0[1].value).run, &graph->kernel_runs[0]);
  EXPECT_EQ(std::get<TileWorkRef::Repeat>(tile0[2].value).run, &program.repeat_runs[2]);
  const auto& check = std::get<TileWorkRef::Checkpoint>(tile0[3].value);
  EXPECT_EQ(check.parity, 1);
  EXPECT_EQ(check.operation, OperationId{1});

  const std::vector<TileWorkRef> outer = program.work(program.repeat_runs[2].body.work);
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(std::get<TileWorkRef::Kernel>(outer[0].value).run, &graph->kernel_runs[1]);
  EXPECT_EQ(std::get<TileWorkRef::Repeat>(outer[1].value).run, &program.repeat_runs[0]);
  // The inner run of tile 1 is resolved through the same call, since a body's list has the same
  // form as a tile's list.
  const std::vector<TileWorkRef> inner = program.work(program.repeat_runs[1].body.work);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(std::get<TileWorkRef::Copy>(inner[0].value).copy, &graph->copies[0]);
  EXPECT_THAT(program.work({}), IsEmpty());
}

using ProjectionDeathTest = ::testing::Test;

TEST(ProjectionDeathTest, BrokenInvariantsStopTheBuild) {
  // In this style the test binary is started anew for each death check, instead of continuing in a
  // forked copy of the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto project = [](std::vector<lg::BlockOperation> body) {
    lg::TileGraph graph = sample_graph();
    // Only the body is replaced, so the records of the sample graph stay in place and record 0
    // exists. The tile number 2 is what goes beyond the two tiles.
    graph.body.operations = std::move(body);
    (void)lower_to_tiles(std::make_shared<const lg::TileGraph>(std::move(graph)), false);
  };
  EXPECT_DEATH(project({kernel(2, 0)}), "kernel run names a tile beyond the tile count");
  EXPECT_DEATH(project({copy_op(2, 0)}), "on-tile copy names a tile beyond the tile count");
  std::vector<lg::BlockRepeatBinding> bindings = empty_bindings(2);
  // There are still two bindings; the second one now names tile 2 instead of tile 1.
  bindings[1].tile = 2;
  EXPECT_DEATH(project({repeat(bindings, {}, 1)}), "repeat binding names a tile beyond the tile count");

  // This projection succeeds. The failures below come from handmade items whose indices lie just
  // past the end, such as repeat run 4 when runs 0 to 3 exist.
  const LowProgram program = lower_to_tiles(std::make_shared<const lg::TileGraph>(sample_graph()), false);
  EXPECT_DEATH((void)program.work(std::vector<TileWork>{{TileWork::Kernel{2}}}), "missing kernel run");
  EXPECT_DEATH((void)program.work(std::vector<TileWork>{{TileWork::Copy{lg::LocalCopyId{1}}}}), "missing on-tile copy");
  EXPECT_DEATH((void)program.work(std::vector<TileWork>{{TileWork::Repeat{4}}}), "missing repeat run");

  // The argument is 64 bits wide and the result 32. 0xFFFFFFFF is the largest index that fits, and
  // one more must abort instead of wrapping to 0. Calling the function directly reaches this limit
  // without building that many runs.
  EXPECT_EQ(zur_codegen::low::next_repeat_run_index(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_DEATH((void)zur_codegen::low::next_repeat_run_index(0x100000000ull), "too many projected repeat instances");
}

}  // namespace

}  // namespace low_projection_test
