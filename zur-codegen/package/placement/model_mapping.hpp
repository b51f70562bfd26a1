// The tile-mapping search of the plan search: tries blocked transposes of
// the program's tiles and keeps the one under which the exchange phases,
// weighed by how often they run, load the exchange resources least. Loads
// come from a traffic model; no exchange is scheduled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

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
