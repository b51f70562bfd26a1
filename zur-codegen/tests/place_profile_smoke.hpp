// Placement profiles of real programs, built once per test program and shared
// by the end-to-end and page tests: a smoke workload planned with the ZUR21
// cost model, expanded, lowered and placed on the build's usable ranges, with
// the fixed layout reservations and one image per tile (its Z600 physical id
// and the 8-byte boot segment).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/place/profile/collect.hpp"
#include "zur-common/debug.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/application.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace place_profile_test {

struct Smoke {
  zur_codegen::low::LowProgram program;
  zur_codegen::place::Placement placement;
  std::vector<zur_codegen::memory::MemoryAllocation> layout;
  std::vector<zur_package::TileImage> images;
  zur_codegen::place::profile::Profile profile;
};

inline std::unique_ptr<Smoke> build_smoke(const baseline_smoke::Workload& workload, std::uint16_t tiles) {
  using namespace zur_codegen;
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(tiles);
  auto planned = mid::lower_baseline(workload.graph, workload.config, model);
  if (!planned) ADD_FAILURE() << planned.error().message();
  if (!planned) return nullptr;
  estimate::geometry::GeometryAnalysis analysis;
  auto graph = low::expand::expand_tiles_analyzed(*planned, false,
                                                  std::make_shared<low::expand::cache::ExpansionCache>(), analysis);
  if (!graph) ADD_FAILURE() << zur_common::debug_string(graph.error());
  if (!graph) return nullptr;
  auto smoke = std::make_unique<Smoke>();
  smoke->program = low::lower_to_tiles(*graph, false);
  const std::vector<memory::AddressRange> usable = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};
  auto placement = place::place_with_offset(smoke->program, usable, 0);
  if (!placement) ADD_FAILURE() << placement.error().message();
  if (!placement) return nullptr;
  smoke->placement = std::move(*placement);

  memory::TileMemoryMap map;
  const auto aperture = map.reserve("host exchange aperture", zur_package::HOST_EXCHANGE_APERTURE.start,
                                    zur_package::HOST_EXCHANGE_APERTURE.end);
  const auto state = map.reserve("runtime state", zur_package::RUNTIME_STATE.start, zur_package::RUNTIME_STATE.end);
  if (!aperture || !state) ADD_FAILURE() << "layout reservations failed";
  smoke->layout = map.allocations();
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    zur_package::Segment boot{zur_package::RUNTIME_ENTRY_STUB.start, zur_package::RUNTIME_ENTRY_STUB.size(), 0,
                              std::vector<std::uint8_t>(8, 0)};
    smoke->images.push_back(zur_package::TileImage{*topology.physical(tile), zur_package::RUNTIME_ENTRY_STUB.start, 0,
                                                   zur_package::RUNTIME_STATE.start, {boot}});
  }
  auto profile = place::profile::collect(smoke->program, smoke->placement.addresses, smoke->layout, smoke->images);
  if (!profile) ADD_FAILURE() << profile.error().message();
  if (!profile) return nullptr;
  smoke->profile = std::move(*profile);
  return smoke;
}

// "gemm-smoke" or "mlp-smoke" at 64 or 1,472 tiles, built on first use.
inline const Smoke* smoke(const std::string& name, std::uint16_t tiles) {
  static std::map<std::pair<std::string, std::uint16_t>, std::unique_ptr<Smoke>> built;
  auto& slot = built[{name, tiles}];
  if (!slot) slot = build_smoke(name == "gemm-smoke" ? baseline_smoke::gemm_smoke(tiles) : baseline_smoke::mlp_smoke(tiles), tiles);
  return slot.get();
}

}  // namespace place_profile_test
