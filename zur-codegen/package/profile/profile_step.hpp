// The profile step of one work item (or the first item of a merged run) as
// the tile's finalized step runs it: an exchange with its activity, a phase
// the tile only waits through, a copy, a kernel with its element counts, or a
// diagnostic checkpoint. The merged count, the work estimate and the call's
// arguments are added by the caller, which knows the whole run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::profile {

// What the steps of one tile are described from.
struct ProfileStepSource {
  const low::LowProgram* program = nullptr;
  // The lowered exchange phases, indexed by exchange phase id.
  std::span<const exchange::PhysicalExchangePhase> phases;
  // The logical tile whose work is profiled.
  std::uint16_t tile = 0;
};

// Why item i of a resolved work list exists: an exchange's phase, a kernel
// run's or a repeat's own provenance; a copy takes that of the next kernel
// or repeat after it in the list, and has none without one, as a checkpoint.
std::optional<low::graph::WorkProvenance> work_provenance(const low::LowProgram& program,
                                                          std::span<const low::TileWorkRef> items, std::size_t i);

// The step of item i of `items`, finalized as `step`, at position `index` of
// the tile's steps; `source` is i, or the phase id with bit 31 set for an
// exchange. Invalid "tile profile work kind does not match finalized step"
// when the step's kind is not the item's, "profile exchange phase is
// missing" and "profile exchange tile is missing" when the lowered phase has
// no activity for the tile; `Integer` when i does not fit u32.
std::expected<zur_package::ProfileStep, PackageBuildError> profile_step(const ProfileStepSource& source,
                                                                        std::span<const low::TileWorkRef> items,
                                                                        std::size_t i, const tile::TileStep& step,
                                                                        std::uint32_t index);

// The source of a step measuring exchange phase `phase`.
constexpr std::uint32_t exchange_profile_source(std::uint32_t phase) { return phase | 0x80000000U; }

}  // namespace zur_codegen::package::profile
