// Which tile issues the exchange request that opens a host transfer: for a
// target tile T it is T & 0x3D, so the 32 physical tiles below 64 whose bit 1
// is clear issue every request.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/host/phase.hpp"

namespace zur_codegen::host {

constexpr std::uint32_t exchange_request_tile(std::uint32_t target) { return target & 0x3D; }

// The tiles of `transfers` whose requests `tile` issues, in transfer order.
std::vector<std::uint16_t> xreq_targets(std::span<const Transfer> transfers, std::uint16_t tile);

}  // namespace zur_codegen::host
