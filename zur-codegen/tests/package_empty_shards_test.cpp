// A value cut into more partitions than its axis has rows leaves the tiles
// past the last row with empty shards. A copy into such a value must build
// through the whole back end: expanded, lowered to tiles, placed, its
// exchanges and kernels planned, and its tile programs assembled. The local
// plan search offers such layouts (four rows of a small model over 64 tiles).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/build_package_from_objects.hpp"
#include "zur-codegen/tests/package_assembly_fixture.hpp"
#include "zur-common/debug.hpp"

namespace package_empty_shards_test {

namespace mid = zur_codegen::mid;
namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;

constexpr std::uint16_t kTiles = 8;
constexpr std::uint32_t kRows = 4;
constexpr std::uint32_t kColumns = 16;

// [kRows, kColumns] in F16, its rows cut into `partitions` parts.
mid::MidValue rows(std::uint32_t index, std::uint16_t partitions) {
  using namespace layout_fixtures;
  mid::MidValue value;
  value.id = mid::MidValueId{index};
  value.storage_group = mid::MidValueId{index};
  value.tensor_type = layout::TensorType{
      zur_codegen::graph::TensorShape{kRows, kColumns},
      layout::TensorFormat{layout::Precision{layout::Precision::F16{}},
                           row_major(partitions, 1, {cut(from_start(0), partitions, 1, Padding::Reject)})}};
  return value;
}

// A host input of one row per tile on the first kRows tiles, copied into
// one row per tile over all kTiles tiles.
mid::MidProgram copy_into_empty_shards() {
  mid::MidProgram program;
  program.tile_count = kTiles;
  program.values = {rows(0, kRows), rows(1, kTiles)};
  program.inputs = {mid::MidInput{"a", zur_codegen::graph::GraphInputKind::Host, mid::MidValueId{0}}};
  program.operations = {mid::MidOperation{.source = zur_codegen::graph::OperationId{1},
                                          .inputs = {mid::MidValueId{0}},
                                          .results = {mid::MidValueId{1}},
                                          .kind = {mid::primitive::Primitive{mid::primitive::Primitive::Copy{}}}}};
  program.outputs = {mid::MidValueId{1}};
  return program;
}

bool empty(const lg::BlockValue& shard) {
  for (const layout::ShardExtent& extent : shard.extents) {
    if (extent.physical_end == extent.start) return true;
  }
  return false;
}

TEST(EmptyShards, CopyIntoAValueWithEmptyShardsBuildsAPackage) {
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto graph = zur_codegen::low::expand::expand_tiles_analyzed(
      copy_into_empty_shards(), true, std::make_shared<zur_codegen::low::expand::cache::ExpansionCache>(), analysis);
  ASSERT_TRUE(graph.has_value()) << zur_common::debug_string(graph.error());
  EXPECT_EQ(lg::check_tile_graph(**graph), std::vector<std::string>{});

  // The fixture is what it claims: the result has empty shards.
  std::size_t empty_shards = 0;
  for (const lg::ValueBlocks& blocks : (*graph)->value_blocks) {
    if (blocks.value != mid::MidValueId{1}) continue;
    for (const lg::BlockValueId shard : blocks.blocks) empty_shards += empty((*graph)->values[shard.index]) ? 1 : 0;
  }
  EXPECT_EQ(empty_shards, kTiles - kRows);
  // An empty shard has nothing to clear or compute: no kernel writes one.
  for (const lg::KernelRun& run : (*graph)->kernel_runs) {
    EXPECT_FALSE(empty((*graph)->values[run.output.shard.index])) << zur_common::debug_string(run);
  }

  assembly_fixture::Candidate candidate =
      assembly_fixture::placed_candidate(zur_codegen::low::lower_to_tiles(*graph, true));
  const mid::PipelineConfig config(kTiles);
  const auto built = zur_codegen::package::build_package_from_objects(candidate.plan, config, candidate.objects,
                                                                      candidate.kernel_plan, 1);
  EXPECT_TRUE(built.has_value()) << built.error().message();
}

}  // namespace package_empty_shards_test
