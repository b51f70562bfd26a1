// The row geometry of one copy between two interned views: the destination
// rows it writes, in ascending destination order, the bytes it moves and the
// exchange chunks (pieces of at most EXCHANGE_FRAGMENT_BYTES) it needs, of
// which the long ones carry more than 256 bytes. Immutable once built and
// shared by every pair of views with the same geometries.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/estimate/geometry/receive_rows.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::geometry {

struct CopyGeometry {
  std::vector<ReceiveRows> rows;
  std::uint64_t bytes = 0;
  // Σ over rows of count × ceil(length / 16,592).
  std::uint64_t transfer_chunks = 0;
  // Σ over rows of count × (floor(length / 16,592) + (1 when the remainder exceeds 256)).
  std::uint64_t long_transfer_chunks = 0;

  friend bool operator==(const CopyGeometry&, const CopyGeometry&) = default;
};

// The chunks one row of `length` bytes is cut into, and how many of them are long.
std::uint64_t row_chunks(std::uint32_t length);
std::uint64_t row_long_chunks(std::uint32_t length);

void write_debug(zur_common::DebugWriter& w, const CopyGeometry& geometry);

}  // namespace zur_codegen::estimate::geometry
