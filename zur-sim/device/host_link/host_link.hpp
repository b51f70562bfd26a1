// The host link of the executing tier: the host address space the tiles see
// (the attached host pages), the packet parser every tile's host program
// sends into, its local sync 0, and the runtime's host-phase routine. All of
// it touches only the calling tile (and the caller's host pages, which the
// tiles of one phase write at disjoint windows).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-sim/device/tile.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device::host_link {

// Host packets land only in this part of the host exchange aperture.
inline constexpr std::uint32_t kApertureBase = zur_package::HOST_EXCHANGE_APERTURE.start;
inline constexpr std::uint32_t kApertureEnd = 0x54000;
// The host-phase routine copies a phase's descriptor words here, or 8 bytes
// further when the tile issues no exchange request (the request mask words
// come first).
inline constexpr std::uint32_t kRequestDescriptors = kApertureBase;
inline constexpr std::uint32_t kTargetDescriptors = kApertureBase + 8;
// Byte offset of the routine's relocated `setzi m2, tarnwick_static_host_staging`.
inline constexpr std::uint32_t kHostRunStagingSetzi = 12;
// A0 while the tile's host-to-tile packets arrive, and the value the host
// programs put back afterwards.
constexpr std::uint32_t host_target_a0(std::uint16_t tile) { return 0x600u | (tile & 0x3Du); }

// One attached host page as the device sees it.
struct HostRange {
  std::uint64_t user_address = 0;
  std::uint32_t size = 0;
};

// The device's host address space: the attached pages back to back in attach order.
struct HostSpace {
  std::vector<HostRange> ranges;

  // The user address of [address, address + length), if it lies in one page.
  std::optional<std::uint64_t> locate(std::uint32_t address, std::uint32_t length) const;
};

// The column of a target tile: the tile that issues its exchange request.
constexpr std::uint16_t request_tile(std::uint16_t tile) { return tile & 0x3D; }
// A target's bit in its column's request mask: rows 0-11 in word 0, later rows in word 1.
struct RequestBit {
  int word;
  int bit;
};
constexpr RequestBit request_bit(std::uint16_t tile) {
  const int b = 2 * ((tile >> 6) & 0x3F) + ((tile >> 1) & 1);
  return (tile >> 6) < 12 ? RequestBit{0, b} : RequestBit{1, (b + 8) % 32};
}

// A send of a running host program, given by its plan word at `pc`.
void host_send(Tile& tile, std::uint16_t index, std::uint32_t word, std::uint32_t pc, const ExecutionSettings& settings);

// Sync 0 of a host program: the tile continues once the program's
// host-to-tile words have arrived (A6 counted down to 0), at the cycle of the last arrival.
void host_sync_zero(Tile& tile);

// Joins the session barrier before the tile's first host phase; true when the
// tile now waits there (its program counter stays at the routine's entry).
bool join_session_barrier(Tile& tile);

// The native `tarnwick_static_host_run`.
void host_run(Tile& tile, std::uint16_t index, std::uint32_t entry, const ExecutionSettings& settings);

}  // namespace zur_sim::device::host_link
