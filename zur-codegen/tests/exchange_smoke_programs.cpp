/*
 * Takes a smoke workload through planning, lowering and placement, and keeps each stage's result
 * for the rest of the process. The stages pull on one another: placed() asks lowered(), which asks
 * planned(), which builds the graph through smoke_workload(), so a caller names just the stage it
 * needs. The returned references stay valid because the results sit behind pointers in static maps
 * that are not erased from. A stage that fails stops at its assertion.
 */
#include "zur-codegen/tests/exchange_smoke_programs.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/baseline_smoke_graphs.hpp"
#include "zur-common/error.hpp"

namespace exchange_smoke {

namespace {

// One stage's result per (workload, tiles), built on first use and kept for
// the process.
template <class T, class Build>
const T& built_once(Workload which, std::uint16_t tiles, Build build) {
  // These statics exist once per T and Build type, so each stage has its own lock and map. The
  // lock is held while build() runs, and a nested call to an earlier stage takes a different
  // mutex.
  static std::mutex mutex;
  static std::map<std::pair<Workload, std::uint16_t>, std::unique_ptr<const T>> built;
  std::lock_guard lock(mutex);
  auto& entry = built[{which, tiles}];
  if (!entry) entry = std::make_unique<const T>(build());
  return *entry;
}

}  // namespace

baseline_smoke::Workload smoke_workload(Workload which, std::uint16_t tiles) {
  switch (which) {
    case Workload::Gemm: return baseline_smoke::gemm_smoke(tiles);
    case Workload::Mlp: return baseline_smoke::mlp_smoke(tiles);
    // Leaves the switch for the return below it, which gives the function a result on every path
    // without a default label.
    case Workload::Attention: break;
  }
  return baseline_smoke::attention_smoke(tiles);
}

const zur_codegen::mid::MidProgram& planned(Workload which, std::uint16_t tiles) {
  return built_once<zur_codegen::mid::MidProgram>(which, tiles, [&] {
    using namespace zur_codegen;
    const baseline_smoke::Workload workload = smoke_workload(which, tiles);
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(tiles);
    auto mid = mid::lower_baseline(workload.graph, workload.config, model);
    ZUR_ASSERT(mid.has_value(), "the smoke workload plans");
    return std::move(*mid);
  });
}

const zur_codegen::low::LowProgram& lowered(Workload which, std::uint16_t tiles) {
  return built_once<zur_codegen::low::LowProgram>(which, tiles, [&] {
    using namespace zur_codegen;
    const mid::MidProgram& program = planned(which, tiles);
    // execute() hands back the lambda's result, so the LowProgram passes straight into the cache.
    return tbb::task_arena(kLoweringThreads).execute([&] {
      estimate::geometry::GeometryAnalysis analysis;
      auto graph = low::expand::expand_tiles_analyzed(program, false,
                                                      std::make_shared<low::expand::cache::ExpansionCache>(), analysis);
      ZUR_ASSERT(graph.has_value(), "the smoke workload expands");
      return low::lower_to_tiles(*graph, false);
    });
  });
}

const PlacedProgram& placed(Workload which, std::uint16_t tiles) {
  return built_once<PlacedProgram>(which, tiles, [&] {
    const zur_codegen::low::LowProgram& program = lowered(which, tiles);
    // The stretch from 0x58000 to 0x586E0 lies in neither range.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> usable = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};
    auto placement = zur_codegen::place::place_with_offset(program, usable, 0);
    ZUR_ASSERT(placement.has_value(), "the smoke workload places");
    return PlacedProgram{program, std::move(*placement)};
  });
}

const PlacedProgram& placed_emptied(Workload which, std::uint16_t tiles, std::uint32_t emptied) {
  // Fetched before this function's own lock is taken, so a first build of the whole program does
  // not run under it.
  const PlacedProgram& whole = placed(which, tiles);
  static std::mutex mutex;
  static std::map<std::tuple<Workload, std::uint16_t, std::uint32_t>, std::unique_ptr<const PlacedProgram>> built;
  std::lock_guard lock(mutex);
  auto& entry = built[{which, tiles, emptied}];
  if (!entry) {
    // The program holds its graph through a shared pointer, so clearing exchanges in place would
    // also change what placed() returns. The graph is copied and edited, and the copy is swapped
    // in below; the placement stays that of the whole program.
    zur_codegen::low::graph::TileGraph graph = *whole.program.graph;
    graph.exchange_phases.at(emptied).exchanges.clear();
    auto copy = std::make_unique<PlacedProgram>(PlacedProgram{whole.program, whole.placement});
    copy->program.graph = std::make_shared<const zur_codegen::low::graph::TileGraph>(std::move(graph));
    entry = std::move(copy);
  }
  return *entry;
}

}  // namespace exchange_smoke
