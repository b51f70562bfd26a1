// The cycles of the send and receive side of exchange phases: 4 bytes per
// cycle at the busiest sender or receiver, plus 600 cycles per phase.
#pragma once

#include <cstdint>

#include "zur-codegen/estimate/cycles/exchange_endpoint_traffic.hpp"

namespace zur_codegen::estimate::cycles {

// 0 when nothing moves or there is no phase.
std::uint64_t exchange_endpoint_cycles(const ExchangeEndpointTraffic& traffic, std::uint64_t phases);

}  // namespace zur_codegen::estimate::cycles
