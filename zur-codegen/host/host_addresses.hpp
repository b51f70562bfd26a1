// The fixed addresses and sizes of the host exchange that every package
// shares: the addresses inside the host exchange aperture that the host
// programs hand to the exchange encoder, the 4,096-byte host window of a
// tile, and the host synchronisation mark a loaded package starts from.
#pragma once

#include <cstdint>

#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::host {

// Request address: the two target-mask words of a tile's exchange requests.
inline constexpr std::uint32_t REQUEST_ADDRESS = zur_package::HOST_EXCHANGE_APERTURE.start;
// Where a target operation keeps the packet header words it sends.
inline constexpr std::uint32_t HEADER_ADDRESS = REQUEST_ADDRESS + 0x8;
// The completion pair of a tile-to-host chunk.
inline constexpr std::uint32_t COMPLETION_ADDRESS = REQUEST_ADDRESS + 0x160;
// Every host-to-tile chunk lands here first; a 4,096-byte chunk ends at 0x51180.
inline constexpr std::uint32_t STAGING_ADDRESS = REQUEST_ADDRESS + 0x180;

// Largest chunk, and the size of each tile's window in host page 1 and of the
// command page 0.
inline constexpr std::uint32_t WINDOW_BYTES = 4096;
// Host page ids: the command page, then the page of the tile windows.
inline constexpr std::uint32_t COMMAND_PAGE = 0;
inline constexpr std::uint32_t WINDOW_PAGE = 1;
// The host synchronisation mark of a freshly loaded package.
inline constexpr std::uint32_t INITIAL_MARK = 23;

static_assert(STAGING_ADDRESS == 0x50180);
static_assert(STAGING_ADDRESS + WINDOW_BYTES <= zur_package::HOST_EXCHANGE_APERTURE.end);

}  // namespace zur_codegen::host
