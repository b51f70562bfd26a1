/*
 * Checks what the package layer reports about a lowered program: the shards of one mid-level
 * value, the checkpoints gathered from such values per operation, the precisions read from the
 * tile graph, and the exchange schedule captured from the planned baseline. The first tests share
 * a hand-built graph, an address table and a 64-tile topology, which must agree on block ids and
 * tile numbers for the expected results to hold. The graph is held through a pointer to const, so
 * a test that needs operations or kernel runs copies it and edits the copy. The capture tests
 * start from a compute graph instead and name an SDK path that is not meant to exist.
 */
#include "zur-codegen/package/diagnostic_tensor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "exchange_smoke_programs.hpp"
#include "zur-codegen/exchange/capture_exchange_schedule.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/package/capture_exchange_baseline.hpp"
#include "zur-codegen/package/diagnostic_checkpoints.hpp"
#include "zur-codegen/package/package_precisions.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"

namespace package_diagnostic_test {

namespace {

using namespace zur_codegen;
using package::PackageBuildError;
namespace lg = low::graph;

const mid::layout::Precision kF16{mid::layout::Precision::F16{}};

// Derives shape and extent from the id so that no two shards compare equal: id 2 gives shape [2,
// 3] and the extent 2 to 3 on axis 0. These are markers and do not add up to a real partition of
// the [4, 8] value.
lg::BlockValue shard(std::uint32_t id, std::uint16_t tile, lg::ShardDefinition definition) {
  lg::BlockValue value;
  value.id = lg::BlockValueId{id};
  value.tile = tile;
  value.definition = std::move(definition);
  value.tensor_type.shape = graph::TensorShape{2, id + 1};
  value.tensor_type.format.precision = kF16;
  value.extents = {mid::layout::ShardExtent{.axis = 0, .start = id, .logical_end = id + 1, .physical_end = id + 1}};
  return value;
}

// Mid-level value 0 ([4, 8] f16 of graph value 7) has shards 0 (tile 1), 1
// (unmaterialised), 2 (tile 2) and the unknown id 99; value 1 has no blocks;
// value 2's one shard 3 sits on tile `far_tile`; shard 4 (value 3) is unplaced.
low::LowProgram program(std::uint16_t far_tile) {
  lg::TileGraph graph;
  // Logical tiles are therefore 0 to 63, the same range topology64 covers; a far_tile of 64 is the
  // first one outside it.
  graph.tile_count = 64;
  for (std::uint32_t i = 0; i < 4; ++i) {
    mid::MidValue value;
    value.id = mid::MidValueId{i};
    value.tensor_type.shape = graph::TensorShape{4, 8};
    value.tensor_type.format.precision = kF16;
    value.origin = graph::ValueId{7 + i};
    graph.mid_values.push_back(value);
  }
  // Shards 3 and 4 also name value 0 here, although the block lists below give them to values 2
  // and 3. Value 0 must still report only its own listed shards, so membership has to come from
  // those lists and not from the definition.
  const lg::ShardDefinition defined{lg::ShardDefinition::Value{mid::MidValueId{0}}};
  // Each shard sits at the position equal to its id, and the tests rely on that when they index
  // the vector. With five shards, id 99 lies past the end.
  graph.values = {shard(0, 1, defined), shard(1, 1, lg::ShardDefinition{lg::ShardDefinition::Unmaterialized{}}),
                  shard(2, 2, defined), shard(3, far_tile, defined), shard(4, 0, defined)};
  // Value 1 has no entry, so value 2 is at position 1: an entry has to be found by its value
  // field, not by its position.
  graph.value_blocks = {
      lg::ValueBlocks{.blocks = {lg::BlockValueId{0}, lg::BlockValueId{1}, lg::BlockValueId{2}, lg::BlockValueId{99}},
                      .value = mid::MidValueId{0}},
      lg::ValueBlocks{.blocks = {lg::BlockValueId{3}}, .value = mid::MidValueId{2}},
      lg::ValueBlocks{.blocks = {lg::BlockValueId{4}}, .value = mid::MidValueId{3}},
  };
  low::LowProgram low;
  low.graph = std::make_shared<const lg::TileGraph>(std::move(graph));
  return low;
}

// Shard 1 may go without an address because it is unmaterialised, while shard 4 lacks one on
// purpose. Shard 3 has one so that, on tile 64, its tile is the only thing wrong with it.
place::Placement placement() {
  place::Placement p;
  p.addresses = {{lg::BlockValueId{0}, 0x60000}, {lg::BlockValueId{2}, 0x60100}, {lg::BlockValueId{3}, 0x586E0}};
  return p;
}

// Built once on first use and kept for the whole run, so the returned reference stays valid across
// tests.
const zur_exchange::Topology& topology64() {
  static const zur_exchange::Topology topology = *zur_exchange::Topology::create(package::z600_tile_order(64));
  return topology;
}

TEST(DiagnosticTensor, DescribesTheMaterialisedShardsOnTheirPhysicalTiles) {
  const low::LowProgram low = program(3);
  auto tensor = package::diagnostic_tensor(low, placement(), topology64(), mid::MidValueId{0}, "left");
  ASSERT_TRUE(tensor.has_value()) << tensor.error().message();
  EXPECT_EQ(tensor->shape, (std::vector<std::uint32_t>{4, 8}));
  EXPECT_EQ(tensor->name, "left");
  EXPECT_EQ(tensor->value, graph::ValueId{7});
  EXPECT_EQ(tensor->precision, kF16);
  // The unmaterialised shard and the unknown id are left out.
  ASSERT_EQ(tensor->shards.size(), 2u);
  // The expected type and extents come from the block itself: the shard reports its own shape [2,
  // 1], not the value's [4, 8].
  const lg::BlockValue& first = low.graph->values[0];
  EXPECT_EQ(tensor->shards[0], (package::DiagnosticShard{.tensor_type = first.tensor_type,
                                                         .extents = first.extents,
                                                         .definition = first.definition,
                                                         .id = lg::BlockValueId{0},
                                                         .tile = 1,
                                                         .address = 0x60000,
                                                         .physical_tile = 2}));
  // Shards keep the order of the block list, with ids 0 and 2 now adjacent. Logical tile 2 maps to
  // physical tile 64, so physical numbers can exceed the logical range of 0 to 63.
  EXPECT_EQ(tensor->shards[1].id, lg::BlockValueId{2});
  EXPECT_EQ(tensor->shards[1].tile, 2);
  EXPECT_EQ(tensor->shards[1].physical_tile, 64);
  EXPECT_EQ(tensor->shards[1].address, 0x60100u);

  // A value without blocks has no shards and is no error.
  auto bare = package::diagnostic_tensor(low, placement(), topology64(), mid::MidValueId{1}, std::nullopt);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->shards.empty());
  EXPECT_EQ(bare->name, std::nullopt);
  EXPECT_EQ(bare->value, graph::ValueId{8});
}

TEST(DiagnosticTensor, Failures) {
  const low::LowProgram low = program(64);
  // Mid-level ids run from 0 to 3, so 4 is the first unknown one. Unlike value 1, which exists but
  // has no blocks, it is an error.
  auto missing_value = package::diagnostic_tensor(low, placement(), topology64(), mid::MidValueId{4}, std::nullopt);
  ASSERT_FALSE(missing_value.has_value());
  EXPECT_EQ(missing_value.error(), PackageBuildError::invalid("diagnostic mid-level value is missing"));

  // Shard 4 is materialised and on a valid tile, so the missing address is the sole cause. Shard 1
  // has no address either but is skipped, which means materialisation has to be decided before a
  // missing address counts as a failure.
  auto unplaced = package::diagnostic_tensor(low, placement(), topology64(), mid::MidValueId{3}, std::nullopt);
  ASSERT_FALSE(unplaced.has_value());
  EXPECT_EQ(unplaced.error(), PackageBuildError::invalid("diagnostic shard placement is missing"));

  auto outside = package::diagnostic_tensor(low, placement(), topology64(), mid::MidValueId{2}, std::nullopt);
  ASSERT_FALSE(outside.has_value());
  // The exchange error is wrapped rather than replaced, so the caller still sees which logical
  // tile was refused.
  EXPECT_EQ(outside.error(), PackageBuildError(zur_exchange::ExchangeError::tile(64)));
  EXPECT_EQ(outside.error().message(), "exchange encoding failed: logical tile 64 is out of range");
}

TEST(DiagnosticCheckpoints, OperationsWithoutShardsAreLeftOutAndParityCountsRecordedOnes) {
  low::LowProgram low = program(3);
  lg::TileGraph graph = *low.graph;
  // Value 1 has no shards, so operation 11 has nothing to record and is dropped. Operation 12 also
  // lists value 1 but is kept because value 0 has shards.
  graph.operations = {{graph::OperationId{10}, {mid::MidValueId{0}}},
                      {graph::OperationId{11}, {mid::MidValueId{1}}},
                      {graph::OperationId{12}, {mid::MidValueId{1}, mid::MidValueId{0}}}};
  low.graph = std::make_shared<const lg::TileGraph>(std::move(graph));
  // Declared outside the lambda so that the result outlives the event capture. The outer optional
  // says that the call ran, the inner expected whether it succeeded.
  std::optional<std::expected<std::vector<package::DiagnosticCheckpoint>, PackageBuildError>> checkpoints;
  const auto events = package_search_test::events_of(
      [&] { checkpoints = package::diagnostic_checkpoints(low, placement(), topology64()); });
  ASSERT_TRUE(checkpoints->has_value());
  const auto& recorded = **checkpoints;
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].operation, graph::OperationId{10});
  EXPECT_EQ(recorded[0].parity, 0);
  ASSERT_EQ(recorded[0].tensors.size(), 1u);
  EXPECT_EQ(recorded[0].tensors[0], package::diagnostic_tensor(low, placement(), topology64(), mid::MidValueId{0},
                                                               std::nullopt).value());
  EXPECT_EQ(recorded[1].operation, graph::OperationId{12});
  // Operation 12 is third in the graph, where its index 2 would give parity 0. It is the second
  // one recorded, so its index is 1 and its parity 1.
  EXPECT_EQ(recorded[1].parity, 1);
  ASSERT_EQ(recorded[1].tensors.size(), 2u);
  // A tensor without shards keeps its place in a recorded checkpoint, so tensors still line up
  // with the operation's value list.
  EXPECT_TRUE(recorded[1].tensors[0].shards.empty());

  const auto logged = package_search_test::with_message(events, "recorded diagnostic tensor");
  // One event per recorded tensor, the empty one included: one for operation 10 and two for
  // operation 12. The dropped operation 11 logs nothing.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]["level"], "DEBUG");
  EXPECT_EQ(logged[0]["fields"]["operation"], "10");
  EXPECT_EQ(logged[0]["fields"]["value"], zur_common::debug_string(graph::ValueId{7}));
  EXPECT_EQ(logged[0]["fields"]["shape"], "[4, 8]");
  EXPECT_EQ(logged[0]["fields"]["shards"], "2");
  EXPECT_EQ(logged[0]["fields"]["first_extents"],
            zur_common::debug_string(std::optional(low.graph->values[0].extents)));
  for (const char* name : {"precision", "order", "memory_class"}) EXPECT_TRUE(logged[0]["fields"].contains(name));
  EXPECT_EQ(logged[1]["fields"]["operation"], "12");
  EXPECT_EQ(logged[1]["fields"]["shards"], "0");
  // This is value 1 within operation 12: without shards there is no first extent and no order to
  // print.
  EXPECT_EQ(logged[1]["fields"]["first_extents"], "None");
  EXPECT_EQ(logged[1]["fields"]["order"], "None");
}

// Fills the metadata while it is still mutable, then hands it to the run. Passing no operation
// leaves the provenance unset, as for a kernel that belongs to no graph operation.
lg::KernelRun kernel_run(mid::op::TileKernelSpec kernel, std::optional<std::uint32_t> operation) {
  lg::KernelRun run;
  auto metadata = std::make_shared<lg::KernelRunMetadata>();
  metadata->kernel = std::move(kernel);
  if (operation) metadata->provenance.operation = graph::OperationId{*operation};
  run.metadata = std::move(metadata);
  return run;
}

TEST(PackagePrecisions, FirstMidValueOfAGraphValueAndLastGemmRunOfAnOperationWin) {
  const mid::layout::Precision f32{mid::layout::Precision::F32{}};
  const mid::layout::Precision f8{mid::layout::Precision::F8F143{0}};
  // The copy is needed for editing, and also because the temporary program is gone after this
  // statement.
  lg::TileGraph graph = *program(3).graph;
  // Mid values 0..3 carry graph values 7..10; a fifth carries 7 again in F32.
  mid::MidValue again = graph.mid_values[0];
  // The copy keeps origin 7, so graph value 7 now has two precisions. The earlier F16 must
  // survive; letting later values overwrite would report F32.
  again.tensor_type.format.precision = f32;
  graph.mid_values.push_back(again);
  EXPECT_EQ(package::package_value_precisions(graph),
            (std::map<graph::ValueId, mid::layout::Precision>{{graph::ValueId{7}, kF16},
                                                              {graph::ValueId{8}, kF16},
                                                              {graph::ValueId{9}, kF16},
                                                              {graph::ValueId{10}, kF16}}));

  mid::op::TileKernelSpec::Gemm gemm16;
  gemm16.multiply = kF16;
  mid::op::TileKernelSpec::Gemm gemm8;
  gemm8.multiply = f8;
  // Operation 4 has an F16 run followed by an F8 run, and the later one must win, the reverse of
  // the rule for values. The run without an operation has no key to be stored under, and operation
  // 5 gets no entry because a GELU has no multiply precision.
  graph.kernel_runs = {kernel_run({gemm16}, 4), kernel_run({gemm8}, 4), kernel_run({gemm8}, std::nullopt),
                       kernel_run({mid::op::TileKernelSpec::Gelu{}}, 5), kernel_run({gemm16}, 6)};
  EXPECT_EQ(package::package_multiply_precisions(graph),
            (std::map<graph::OperationId, mid::layout::Precision>{{graph::OperationId{4}, f8},
                                                                  {graph::OperationId{6}, kF16}}));
}

// Checked before anything is planned: the graph here could not be planned at all.
TEST(ExchangeBaselineCapture, RefusesBadTileCounts) {
  // Zero is a multiple of 64 and so needs the nonzero condition to be refused, while 100 leaves a
  // remainder of 36.
  for (const std::uint16_t tiles : {0, 100}) {
    package::PackageConfig config{.toolchain = zur_elf::Toolchain::from_sdk("/nonexistent-sdk"),
                                  .runtime_source = {},
                                  .runtime_directory = {},
                                  .pipeline = mid::PipelineConfig(tiles),
                                  .tile_mapping = std::nullopt,
                                  .run_invocations = 1};
    auto captured = package::capture_exchange_baseline(graph::ComputeGraph{}, config);
    ASSERT_FALSE(captured.has_value()) << tiles;
    EXPECT_EQ(captured.error().message(),
              "invalid package build: tile count must be a nonzero multiple of 64 and at most 1472");
  }
}

TEST(ExchangeBaselineCapture, CapturesThePlacedBaselineWithoutAnySdk) {
  // The workload and tile count must match those of the reference program below, or the two
  // schedules would differ for reasons unrelated to the capture.
  const baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(64);
  package::PackageConfig config{.toolchain = zur_elf::Toolchain::from_sdk("/nonexistent-sdk"),
                                .runtime_source = "/nonexistent-sdk/static_runtime.S",
                                .runtime_directory = "/nonexistent-sdk",
                                .pipeline = workload.config,
                                .tile_mapping = std::nullopt,
                                .run_invocations = 1};
  auto captured = package::capture_exchange_baseline(workload.graph, config);
  ASSERT_TRUE(captured.has_value()) << captured.error().message();
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(exchange_smoke::Workload::Mlp, 64);
  // The reference schedule is taken directly from a program that is already placed. Equality shows
  // that the package-level capture, which plans from the graph itself, arrives at the same program
  // and placement as far as exchanges can tell.
  EXPECT_EQ(*captured, exchange::capture_exchange_schedule(placed.program, placed.placement).value());
}

}  // namespace

}  // namespace package_diagnostic_test
