// The tile SRAM of a whole device as reserved mappings, a block of tiles each,
// taken as the device first uses a tile of the block: every tile's share is
// page-aligned and its own, its untouched pages cost nothing, a device whose
// package uses few of its tiles reserves the address space of those alone,
// and a tile's memory is a view of its share, so creating a tile takes at
// most one system call for its whole block.
// A device gives its reservation back when it goes; while the process's
// address space is not limited, it keeps a few for the devices that follow,
// their touched pages zeroed in place rather than returned, so that a later
// device's stores find them present instead of each waiting for the kernel to
// hand out a zeroed page. Under a limit the address space goes back at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zur-sim/device/tile_memory.hpp"

namespace zur_sim::device {

class SramReservation {
 public:
  // Tiles whose SRAM is reserved in one mapping.
  static constexpr std::size_t kBlockTiles = 64;

  // The SRAM of tiles 0 .. tiles - 1; nothing is mapped before a tile is used.
  explicit SramReservation(std::size_t tiles);
  ~SramReservation();
  SramReservation(const SramReservation&) = delete;
  SramReservation& operator=(const SramReservation&) = delete;

  // A reservation of `tiles` tiles that reads as zero throughout: one given
  // back earlier when the process keeps one, else a fresh one.
  static std::unique_ptr<SramReservation> take(std::size_t tiles);
  // Gives `reservation` back, tiles `first_tiles` and above never touched:
  // the process keeps it, zeroed, while it keeps few enough pages and its
  // address space is not limited, and unmaps it otherwise.
  static void give_back(std::unique_ptr<SramReservation> reservation, std::size_t first_tiles);
  // Unmaps every reservation the process keeps: the next device's memory is
  // fresh from the kernel, as the first device of a process finds it.
  static void release_kept();

  // The bytes that using tiles 0 .. tiles - 1 would still map: the blocks
  // among them not mapped yet, each of which every tile of it may fill.
  std::uint64_t unmapped_bytes(std::size_t tiles) const;

  // Tile `tile`'s memory, valid while the reservation lives. The first tile
  // of a block maps the block; when the system refuses the mapping (the
  // process's address space is limited or exhausted) this throws
  // std::bad_alloc, as any other allocation the process cannot have. Its
  // new pages are taken from `growth`, when given.
  TileMemory tile(std::size_t tile, SramGrowth* growth = nullptr);

 private:
  std::size_t block_bytes(std::size_t block) const;
  // The start of tile `tile`'s share; its block is mapped.
  std::uint8_t* share(std::size_t tile) const;
  // Zeroes every present page below tile `first_tiles`; false, leaving the
  // memory as it is, when they are more than the process keeps.
  bool zero_touched(std::size_t first_tiles);

  std::size_t tiles_ = 0;
  // One mapping per block of kBlockTiles tiles, null until a tile of it is used.
  std::vector<std::uint8_t*> blocks_;
};

}  // namespace zur_sim::device
