// The back end's chain up to tile programs on a placed smoke program, as the
// end-to-end tests and benchmarks share it: the exchanges lowered on the
// topology of the Z600 tile order, the kernels collected tile by tile and
// planned, and the lowering context with every tile's exchange table at one
// base for all 1,472 execution tiles. Aborts when a stage fails, since every
// later check depends on it; tests that want the failure text build the
// stages themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"

namespace tile_chain {

inline constexpr std::uint16_t kExecutionTiles = 1472;

struct ProgramChain {
  const exchange_smoke::PlacedProgram* placed = nullptr;
  std::vector<zur_codegen::exchange::PhysicalExchangePhase> phases;
  zur_codegen::kernel::build::KernelBuildPlan kernel_plan;
  // Borrows the placed program, `phases` and `kernel_plan`: the chain is
  // only handed out behind a stable pointer.
  std::optional<zur_codegen::tile::TileProgramLowering> lowering;
};

// `emptied` names a phase whose exchanges are dropped (see
// `exchange_smoke::placed_emptied`).
std::unique_ptr<const ProgramChain> build_chain(exchange_smoke::Workload which, std::uint16_t tiles,
                                                std::optional<std::uint32_t> emptied, std::uint32_t exchange_base);

// The shared instance, built on first use.
const ProgramChain& chain(exchange_smoke::Workload which, std::uint16_t tiles, std::optional<std::uint32_t> emptied,
                          std::uint32_t exchange_base);

// Entry p is the logical tile that physical tile p runs, over the whole
// Z600 order; a program of n tiles runs on the first n entries of it.
std::vector<std::uint16_t> logical_of_physical();

}  // namespace tile_chain
