// What one physical tile runs in the package's host phases. For every phase
// the tile either idles (the shared idle host program, placed first at the
// 8-aligned code base) or gets its own host program from the exchange
// encoder, for its own chunk of the phase and for the exchange requests it
// issues on behalf of other tiles, with a descriptor table and a 12-byte
// control block allocated from the tile's host data ranges.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/host/host_program.hpp"
#include "zur-codegen/host/phase.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/host/host_plan_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::host {

// Segment flags of host programs and of host data.
inline constexpr std::uint32_t HOST_PROGRAM_FLAGS = 5;
inline constexpr std::uint32_t HOST_DATA_FLAGS = 1;

// The idle host program: every inactive phase runs it.
inline constexpr std::uint32_t IDLE_HOST_PROGRAM[] = {0x40C00001, 0x41800001, 0x43A00000};

struct TileHostPlan {
  // One call per phase, in the order the phases were given.
  std::vector<HostPhaseCall> calls;
  // Host programs, descriptor tables and control blocks, in creation order.
  std::vector<zur_package::Segment> segments;
  // Descriptor and control bytes, counting a shared descriptor table once
  // for every phase that uses it.
  std::uint32_t data_bytes = 0;
  // The code cursor after the last host program.
  std::uint32_t code_end = 0;

  friend bool operator==(const TileHostPlan&, const TileHostPlan&) = default;
};

// `phases` are all host phases of the package: weights, inputs, outputs,
// each with its transfers in ascending tile order.
std::expected<TileHostPlan, HostPlanError> plan_tile(std::uint16_t tile, std::span<const Phase> phases,
                                                                  std::uint32_t code_base,
                                                                  std::span<const memory::AddressRange> data_ranges);

}  // namespace zur_codegen::host
