#include "zur-codegen/low/lower_to_tiles.hpp"

#include <utility>
#include <vector>

#include "zur-codegen/low/project_region.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low {

LowProgram lower_to_tiles(std::shared_ptr<const graph::TileGraph> graph, bool checkpoints) {
  ZUR_ASSERT(graph != nullptr, "no tile graph to project");
  std::vector<RepeatRun> repeat_runs;
  std::vector<TileWorkList> tiles = project_region(graph->body, graph->tile_count, repeat_runs, checkpoints);
  return LowProgram{std::move(graph), std::move(tiles), std::move(repeat_runs), false};
}

}  // namespace zur_codegen::low
