// The tile-mapping search of the plan search: tries blocked transposes of
// the program's tiles and keeps the one under which the exchange phases,
// weighed by how often they run, load the exchange resources least. Loads
// come from a traffic model; no exchange is scheduled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/traffic/mapping_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::package::placement {

struct ModelledMapping {
  // The modelled cycles of the whole program under the chosen mapping.
  std::uint64_t cycles = 0;
  // Entry i is the tile logical tile i becomes; absent when no candidate
  // beats the identity.
  std::optional<std::vector<std::uint16_t>> mapping;

  friend bool operator==(const ModelledMapping&, const ModelledMapping&) = default;
};

// (cycles, pressure) of a whole mapping.
using MappingLoad = std::pair<std::uint64_t, unsigned __int128>;

// Σ multiplicity × score over the phases both lists cover, each product and
// sum saturating.
MappingLoad aggregate_mapping_load(std::span<const exchange::traffic::MappingScore> scores,
                                   std::span<const std::uint64_t> multiplicities);

// Whether a candidate takes the place of the best mapping so far: it must
// save cycles over the identity and be lexicographically smaller than the
// best, so an equal candidate leaves the earlier one in place.
bool replaces_best_mapping(MappingLoad candidate, MappingLoad best, std::uint64_t identity_cycles);

// The blocked transpose of `tile_count` tiles for block size `block` and a
// width dividing it: inside each complete block the tiles, numbered row by
// row in rows of `width`, are read column by column; tiles of a last,
// incomplete block keep their place.
std::vector<std::uint16_t> blocked_transpose_mapping(std::uint16_t tile_count, std::uint16_t block,
                                                     std::uint16_t width);

// `search` off models only the identity. Logs DEBUG "modelled tile mapping"
// per candidate and INFO "screened tile mappings by exchange resource load".
std::expected<ModelledMapping, PackageBuildError> model_mapping(const low::LowProgram& program,
                                                                const place::Placement& placement, bool search);

}  // namespace zur_codegen::package::placement
