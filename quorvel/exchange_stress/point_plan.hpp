// A point-to-point transfer in the shape of a multicast with one receiver, so
// that one scheduling path serves both.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-exchange/transfer_shapes.hpp"

namespace quorvel::exchange_stress {

// The receiver row is finalized with the source's physical id; a source
// outside the topology is the `Tile` error carrying it.
std::expected<zur_exchange::MulticastPlan, zur_exchange::ExchangeError> point_plan(
    const zur_exchange::Topology& topology, std::uint16_t source, std::uint16_t destination, std::uint32_t words);

}  // namespace quorvel::exchange_stress
