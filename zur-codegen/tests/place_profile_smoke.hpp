// Placement profiles of real programs, built once per test program and shared
// by the end-to-end and page tests: a smoke workload planned with the ZUR21
// cost model, expanded, lowered and placed on the build's usable ranges, with
// the fixed layout reservations and one image per tile (its Z600 physical id
// and the 8-byte boot segment).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/place/profile/profile.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-package/application.hpp"

namespace place_profile_test {

struct Smoke {
  // The shared placed program (tests/exchange_smoke_programs.hpp), not a copy.
  const exchange_smoke::PlacedProgram* placed = nullptr;
  std::vector<zur_codegen::memory::MemoryAllocation> layout;
  std::vector<zur_package::TileImage> images;
  zur_codegen::place::profile::Profile profile;
};

// Test failures and no smoke when the layout or the profile cannot be built.
std::unique_ptr<Smoke> build_smoke(exchange_smoke::Workload which, std::uint16_t tiles);

// "gemm-smoke" or "mlp-smoke" at 64 or 1,472 tiles, built on first use.
const Smoke* smoke(const std::string& name, std::uint16_t tiles);

}  // namespace place_profile_test
