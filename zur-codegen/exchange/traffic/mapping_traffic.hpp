// A program's exchange traffic reduced once per phase, so that candidate
// tile mappings can be scored by resource load without scheduling anything.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/exchange/traffic/mapping_phase.hpp"

namespace zur_codegen::exchange::traffic {

struct MappingTraffic {
  // In phase order.
  std::vector<MappingPhase> phases;
  std::uint16_t tile_count = 0;

  // One score per phase under `mapping` (a position per logical tile; the
  // caller passes a bijection over the tiles).
  std::vector<MappingScore> phase_scores(std::span<const std::uint16_t> mapping) const;

  // Cycles per score: its maximum load plus 600, saturating.
  static std::vector<std::uint64_t> phase_cycles(std::vector<MappingScore> scores);
};

}  // namespace zur_codegen::exchange::traffic
