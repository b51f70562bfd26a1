// One tile's exchange row of a lowered phase decoded instruction by
// instruction, with the SRAM memory elements every exchange activity of the
// tile touches set against the elements holding the row itself: the tile
// back end refuses a row layout in which a transfer reads or writes the
// memory its own row runs from.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"

namespace zur_codegen::exchange::diagnostic {

struct ExchangeActivityDiagnostic {
  ExchangeActivity activity;
  // Covered by [address, address + 4 × words), ascending; empty for no words.
  std::vector<ExchangeMemoryElement> elements;
  // Some element of `elements` also holds part of the row.
  bool overlaps_row = false;

  friend bool operator==(const ExchangeActivityDiagnostic&, const ExchangeActivityDiagnostic&) = default;
};

struct ExchangeTileDiagnostic {
  // Covered by the row's bytes, ascending.
  std::vector<ExchangeMemoryElement> row_elements;
  // Decoded with byte addresses from `row_address`.
  zur_exchange::diagnostic::PlanProgramDiagnostic program;
  // One per activity of the tile, in the phase's activity order.
  std::vector<ExchangeActivityDiagnostic> activities;
  std::uint32_t phase = 0;
  std::uint32_t row_address = 0;
  std::uint16_t tile = 0;
};

// Diagnoses `tile`'s row of `phase` laid out at byte `row_address`. A tile
// without a row or an activity list is `DiagnosticTile`, a row longer than
// 32 bits can count is `Overflow`, a row that does not decode is `Exchange`.
std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(const PhysicalExchangePhase& phase,
                                                                                   std::uint16_t tile,
                                                                                   std::uint32_t row_address);

}  // namespace zur_codegen::exchange::diagnostic
