// How a copy between host memory and tile memory is cut into host packets:
// at most 1,024 bytes (host to tile) or 256 bytes (tile to host) per packet,
// never across a 4 KiB host page, each described by the two header words the
// tile sends to the host. Host-to-tile packets land in the host exchange
// aperture 0x50000..0x53FFF at 32-byte aligned addresses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-exchange/exchange_error.hpp"

namespace zur_exchange {

// The largest tile id a host packet header carries.
inline constexpr std::uint32_t kMaxTile = 4095;
inline constexpr std::uint32_t kHostApertureStart = 0x50000;
// One past the last address at which a host packet may start.
inline constexpr std::uint32_t kHostApertureEnd = 0x54000;

struct HostTransferChunk {
  std::array<std::uint32_t, 2> header{};
  // Host to tile: the aperture address the packet lands at; tile to host:
  // the tile address it is read from.
  std::uint32_t tile_address = 0;
  std::uint32_t host_address = 0;
  std::uint32_t length = 0;

  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// Packets in address order, or `HostPacket` for an address, alignment,
// length or tile id the packet formats cannot carry.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t tile,
                                                                               std::uint32_t aperture_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t length);
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t length);

void write_debug(zur_common::DebugWriter& w, const HostTransferChunk& chunk);

}  // namespace zur_exchange
