// Sender-to-receiver latency and the direction code of the exchange fabric,
// computed from two physical tile ids alone. The fabric times every capture
// with these; the device decodes them itself and shares no code with the
// compiler's encoder.
#pragma once

#include <cstdint>

namespace zur_sim::device::fabric {

// Cycles from a send issued at cycle s to the receiver's mux selecting the
// sender (at s + latency + 1). May be negative; over distinct Z600 tiles it
// lies in -78..112.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver);

// The direction code (1 or 2) a send to this receiver must carry.
std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver);

}  // namespace zur_sim::device::fabric
