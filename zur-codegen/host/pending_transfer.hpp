// One chunk of a binding slice, at most 4,096 bytes, as collected from the
// package's bindings before it is dealt into a host phase. Its host offset is
// the chunk's position in the host data of its binding list.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::host {

enum class Direction : std::uint8_t {
  HostToTile = 0,
  TileToHost = 1,
};

struct PendingTransfer {
  // False when collected; a staged chunk is delivered to the staging buffer
  // first and then copied to `destination` by the tile.
  bool staged = false;
  std::uint32_t destination = 0;
  // Tile SRAM address of the chunk.
  std::uint32_t address = 0;
  // 1 to 4,096 bytes.
  std::uint32_t length = 0;
  // Physical tile id.
  std::uint16_t tile = 0;
  Direction direction = Direction::HostToTile;
  std::uint64_t host_offset = 0;

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

void write_debug(zur_common::DebugWriter& w, Direction direction);
void write_debug(zur_common::DebugWriter& w, const PendingTransfer& transfer);

}  // namespace zur_codegen::host
