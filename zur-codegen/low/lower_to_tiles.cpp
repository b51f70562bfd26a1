#include "zur-codegen/low/lower_to_tiles.hpp"

#include <utility>
#include <vector>

#include "zur-codegen/low/initialization/omit_unread_fp8_input_padding.hpp"
#include "zur-codegen/low/initialization/reuse_finite_padding.hpp"
#include "zur-codegen/low/project_region.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low {

LowProgram lower_to_tiles(std::shared_ptr<const graph::TileGraph> graph, bool checkpoints) {
  ZUR_ASSERT(graph != nullptr, "no tile graph to project");
  std::vector<RepeatRun> repeat_runs;
  std::vector<TileWorkList> tiles = project_region(graph->body, graph->tile_count, repeat_runs, checkpoints);
  LowProgram program{std::move(graph), std::move(tiles), std::move(repeat_runs), false};
  // Padding clears that nothing reads, or that load-time SRAM contents make
  // redundant, are dropped once here so every later stage sees the same lists.
  initialization::omit_unread_fp8_input_padding(program);
  initialization::reuse_finite_padding(program);
  return program;
}

}  // namespace zur_codegen::low
