/*
 * Builds the real-program profiles that tests read and keeps them for reuse. For a workload and
 * tile count, build_smoke points at the shared placed program, reserves the two fixed layout
 * ranges, makes one boot image per tile and passes all of it to the profile collector. smoke()
 * stands in front of it and holds each finished result in a static map for the life of the
 * process, so the costly collection is repeated for a key only after a failure.
 */
#include "zur-codegen/tests/place_profile_smoke.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/place/profile/collect.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/application.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace place_profile_test {

std::unique_ptr<Smoke> build_smoke(exchange_smoke::Workload which, std::uint16_t tiles) {
  using namespace zur_codegen;
  auto smoke = std::make_unique<Smoke>();
  smoke->placed = &exchange_smoke::placed(which, tiles);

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
    // Images are pushed in logical tile order while each carries a physical id, so images[n]
    // belongs to logical tile n.
    smoke->images.push_back(zur_package::TileImage{*topology.physical(tile), zur_package::RUNTIME_ENTRY_STUB.start, 0,
                                                   zur_package::RUNTIME_STATE.start, {boot}});
  }
  auto profile = place::profile::collect(smoke->placed->program, smoke->placed->placement.addresses, smoke->layout,
                                         smoke->images);
  if (!profile) ADD_FAILURE() << profile.error().message();
  if (!profile) return nullptr;
  smoke->profile = std::move(*profile);
  return smoke;
}

const Smoke* smoke(const std::string& name, std::uint16_t tiles) {
  static std::map<std::pair<std::string, std::uint16_t>, std::unique_ptr<Smoke>> built;
  auto& slot = built[{name, tiles}];
  // A failed build leaves the slot null, so the next call with the same key builds and reports
  // again. A name other than gemm-smoke selects Mlp.
  if (!slot) slot = build_smoke(name == "gemm-smoke" ? exchange_smoke::Workload::Gemm : exchange_smoke::Workload::Mlp, tiles);
  return slot.get();
}

}  // namespace place_profile_test
