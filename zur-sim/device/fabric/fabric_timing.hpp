// Register slots and fixed timings of the exchange fabric that both engines
// share, so that the fast engine cannot drift from the reference engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zur_sim::device::fabric {

// Exchange control registers, as indices into Tile::exchange_csr (0xA0..0xA8).
inline constexpr std::size_t kMuxCsr = 0;            // A0: the sender selected, kMuxNone for none
inline constexpr std::size_t kSenderPartnerCsr = 1;  // A1
inline constexpr std::size_t kReceivePointerCsr = 2; // A2
inline constexpr std::size_t kReceiverOrderCsr = 3;  // A3: 1 early, 2 late
inline constexpr std::size_t kReceiveBaseCsr = 4;    // A4
inline constexpr std::size_t kSendBaseCsr = 7;       // A7
inline constexpr std::size_t kSendAddressCsr = 8;    // A8

// A captured word is written this many cycles after its capture: the receive
// pipeline of a tile grows by two cycles per row from the array's edge. Every
// ordinary row template arms its pointer exactly then.
constexpr std::uint32_t receive_write_delay(std::uint16_t receiver) { return 52 + 2 * ((receiver >> 6) & 0x1F); }

// The memory element of an address: 16 KiB elements, 32 KiB from 0x80000.
// The exchange cannot touch the element holding the row being executed.
constexpr std::uint32_t memory_element(std::uint32_t address) {
  return address < 0x80000 ? address / 0x4000 : 0x20 + (address - 0x80000) / 0x8000;
}

}  // namespace zur_sim::device::fabric
