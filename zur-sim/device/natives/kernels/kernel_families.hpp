// The non-GEMM kernels run on a tile: each family's call (pointers and scalar
// words in the call form's order) is turned into byte ranges of tile memory,
// checked against the kernels' contract (8-byte alignment, inside tile
// memory), read, handed to the family's arithmetic and written back; the
// result is the cycles the call costs, by the closed form of its family, shape
// and order: the same rule the compiler's estimates price the run with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zur-sim/device/natives/kernels/kernel_arguments.hpp"
#include "zur-sim/device/natives/kernels/kernel_contracts.hpp"
#include "zur-sim/device/natives/kernels/kernel_job.hpp"
#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::natives::kernels {

// The cycles of the call, or the contract it broke (a shape the family's
// arithmetic refuses stops the tile with InvalidInstruction). Nullopt for a
// family this device does not run yet.
std::optional<std::expected<std::uint64_t, ContractViolation>> run_kernel_family(TileMemory& memory,
                                                                                const KernelJob& job,
                                                                                const KernelCall& call);

}  // namespace zur_sim::device::natives::kernels
