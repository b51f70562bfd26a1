// A program's exchange traffic reduced once per phase, so that candidate
// tile mappings can be scored by resource load without scheduling anything.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/traffic/mapping_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::exchange::traffic {

struct MappingTraffic {
  // In phase order.
  std::vector<MappingPhase> phases;
  std::uint16_t tile_count = 0;

  // Every phase of the program's graph prepared and coalesced (no repeat
  // addressing, widths or scheduling), destinations sorted, then reduced;
  // the first preparation error ends it.
  static std::expected<MappingTraffic, ExchangeLoweringError> create(const low::LowProgram& program,
                                                                     const place::Placement& placement);

  // One score per phase under `mapping` (a position per logical tile; the
  // caller passes a bijection over the tiles).
  std::vector<MappingScore> phase_scores(std::span<const std::uint16_t> mapping) const;

  // Cycles per score: its maximum load plus 600, saturating.
  static std::vector<std::uint64_t> phase_cycles(std::vector<MappingScore> scores);
};

}  // namespace zur_codegen::exchange::traffic
