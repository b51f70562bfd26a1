// The largest send or receive work that any single tile of a phase must do:
// no schedule of the phase can finish in fewer cycles.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange {

// Per tile, sends (source and paired partner) and receives (every
// destination entry) are summed apart; the result is the largest of those
// sums, clamped to the u32 maximum. Takes the bare transfers so callers need
// no SchedulingProblem.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace zur_codegen::exchange
