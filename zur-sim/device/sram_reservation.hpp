// The tile SRAM of a whole device as one reserved mapping: every tile's share
// is page-aligned and its own, its untouched pages cost nothing, and a tile's
// memory is a view of its share, so creating a tile takes no system call.
// A device gives its reservation back when it goes; the process keeps a few
// for the devices that follow, their touched pages zeroed in place rather than
// returned, so that a later device's stores find them present instead of each
// waiting for the kernel to hand out a zeroed page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zur-sim/device/tile_memory.hpp"

namespace zur_sim::device {

class SramReservation {
 public:
  // Reserves the SRAM of tiles 0 .. tiles - 1.
  explicit SramReservation(std::size_t tiles);
  ~SramReservation();
  SramReservation(const SramReservation&) = delete;
  SramReservation& operator=(const SramReservation&) = delete;

  // A reservation of `tiles` tiles that reads as zero throughout: one given
  // back earlier when the process keeps one, else a fresh one.
  static std::unique_ptr<SramReservation> take(std::size_t tiles);
  // Gives `reservation` back, tiles `first_tiles` and above never touched:
  // the process keeps it, zeroed, while it keeps few enough pages, and
  // unmaps it otherwise.
  static void give_back(std::unique_ptr<SramReservation> reservation, std::size_t first_tiles);
  // Unmaps every reservation the process keeps: the next device's memory is
  // fresh from the kernel, as the first device of a process finds it.
  static void release_kept();

  // Tile `tile`'s memory, valid while the reservation lives.
  TileMemory tile(std::size_t tile) const;

 private:
  // Zeroes every present page below tile `first_tiles`; false, leaving the
  // memory as it is, when they are more than the process keeps.
  bool zero_touched(std::size_t first_tiles);

  std::uint8_t* base_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace zur_sim::device
