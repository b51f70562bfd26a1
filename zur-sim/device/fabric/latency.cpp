#include "zur-sim/device/fabric/latency.hpp"

#include <cstdlib>

namespace zur_sim::device::fabric {
namespace {

// Bit fields of a physical tile id (bits 0..10 on the Z600).
struct TileFields {
  std::int32_t row;
  std::int32_t column_pair;  // 0..15; bit 3 is the half
  std::int32_t half;
  std::int32_t pair_side;  // the pair partner differs only here (id xor 2)
  std::int32_t column_parity;
};

TileFields fabric_tile_fields(std::uint16_t id) {
  return TileFields{.row = (id >> 6) & 0x1F,
                    .column_pair = (id >> 2) & 0xF,
                    .half = (id >> 5) & 1,
                    .pair_side = (id >> 1) & 1,
                    .column_parity = id & 1};
}

// Column pairs count from the nearer outer edge: 0 at both outer pairs, 7 at
// the two middle ones.
std::int32_t fabric_edge_distance(std::int32_t column_pair) {
  return column_pair < 8 ? column_pair : 15 - column_pair;
}

// The signed lateral offset between the sender's column and the receiver's
// bus tap; its sign is the direction and its size joins the latency.
std::int32_t fabric_lateral_offset(const TileFields& a, const TileFields& b) {
  const bool same_side = b.half == b.column_parity;
  const std::int32_t base = b.pair_side == 0 ? (same_side ? 1 : 5) : (same_side ? 2 : 4);
  return base + 6 * (fabric_edge_distance(b.column_pair) - fabric_edge_distance(a.column_pair) -
                     (a.column_parity ^ a.half));
}

}  // namespace

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  const TileFields a = fabric_tile_fields(sender);
  const TileFields b = fabric_tile_fields(receiver);
  const std::int32_t c = fabric_lateral_offset(a, b);
  // Crossing to the other half of the array costs the long way round.
  const std::int32_t k = a.half == b.half ? (a.column_pair & 7) + 1 : 16 - (a.column_pair & 7);
  return 8 * a.half - b.column_pair + 4 * fabric_edge_distance(a.column_pair) -
         4 * fabric_edge_distance(b.column_pair) + k + 2 * (a.row - b.row) + std::abs(c) - 31;
}

std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return fabric_lateral_offset(fabric_tile_fields(sender), fabric_tile_fields(receiver)) > 0 ? 1 : 2;
}

}  // namespace zur_sim::device::fabric
