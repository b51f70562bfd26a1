// The cycles of a tile graph whose exchange phases have been scheduled: each
// lowered phase costs its scheduled length plus 600, and a phase no lowered
// phase names costs 0. Only a lowered phase's id and scheduled length are
// read, through `LoweredPhaseLength`, so any scheduler's phase record can be
// passed with a projection onto it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <ranges>
#include <span>
#include <vector>

#include "zur-codegen/estimate/program/program_cycles.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::estimate::program {

// What the estimate reads of one lowered phase.
struct LoweredPhaseLength {
  low::graph::ExchangePhaseId phase;
  // Cycles.
  std::uint32_t length = 0;
};

// Every named phase lies in the graph.
std::expected<ProgramCycles, low::expand::ExpansionError> scheduled_program_cycles(
    const low::graph::TileGraph& graph, std::span<const LoweredPhaseLength> phases);

// `length_of(phase)` gives the LoweredPhaseLength of one lowered phase.
template <std::ranges::input_range Phases, class LengthOf>
  requires std::convertible_to<std::invoke_result_t<LengthOf&, std::ranges::range_reference_t<Phases>>,
                               LoweredPhaseLength>
std::expected<ProgramCycles, low::expand::ExpansionError> scheduled_program_cycles(const low::graph::TileGraph& graph,
                                                                                   Phases&& phases,
                                                                                   LengthOf length_of) {
  std::vector<LoweredPhaseLength> lengths;
  for (auto&& phase : phases) lengths.push_back(std::invoke(length_of, phase));
  return scheduled_program_cycles(graph, std::span<const LoweredPhaseLength>(lengths));
}

}  // namespace zur_codegen::estimate::program
