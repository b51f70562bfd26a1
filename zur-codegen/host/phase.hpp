// One round of host transfers of one binding list: every tile that still has
// a chunk moves one, through its window in the shared host page. A tile occurs
// at most once per phase, in ascending physical id order.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/host/pending_transfer.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::host {

// A chunk of a phase: a `PendingTransfer` whose host offset is replaced by
// the address of the tile's host window as the tile sees it.
struct Transfer {
  bool staged = false;
  std::uint32_t destination = 0;
  std::uint32_t address = 0;
  std::uint32_t host_address = 0;
  std::uint32_t length = 0;
  std::uint16_t tile = 0;
  Direction direction = Direction::HostToTile;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct Phase {
  std::vector<Transfer> transfers;

  friend bool operator==(const Phase&, const Phase&) = default;
};

void write_debug(zur_common::DebugWriter& w, const Transfer& transfer);
void write_debug(zur_common::DebugWriter& w, const Phase& phase);

}  // namespace zur_codegen::host
