// The repair order's priority record of one ready transfer and the
// simulation state it is read from. A repair simulates only when each
// tile's sending and receiving side is next free, where each tile expects
// its next received word and how much work is left on each tile; the record
// ordering decides which ready transfer it takes next.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange::order {

// Ordered so that the greatest record is taken first: the smallest group key
// (the position bucket in local repair, 0 in broader repair), earliest
// start, smallest bucket, most destinations continuing their tile's last
// received range, inside the critical neighbourhood, most remaining endpoint
// load, smallest position and smallest index. The index makes it total.
struct RepairReady {
  std::uint64_t group_key = 0;
  // Earliest cycle at which every endpoint tile is free.
  std::uint32_t start = 0;
  // `position` / s, s the integer square root of the transfer count.
  std::uint64_t bucket = 0;
  // Destinations whose address is their tile's next expected one.
  std::uint64_t continuations = 0;
  bool critical = false;
  // Remaining load of every endpoint occurrence, summed.
  std::uint64_t endpoint_load = 0;
  // Index in the best schedule's placement order.
  std::uint64_t position = 0;
  std::size_t transfer = 0;

  friend bool operator==(const RepairReady&, const RepairReady&) = default;
  // Greater is taken first.
  friend std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
    if (auto c = b.group_key <=> a.group_key; c != 0) return c;
    if (auto c = b.start <=> a.start; c != 0) return c;
    if (auto c = b.bucket <=> a.bucket; c != 0) return c;
    if (auto c = a.continuations <=> b.continuations; c != 0) return c;
    if (auto c = a.critical <=> b.critical; c != 0) return c;
    if (auto c = a.endpoint_load <=> b.endpoint_load; c != 0) return c;
    if (auto c = b.position <=> a.position; c != 0) return c;
    return b.transfer <=> a.transfer;
  }
};

// One tile as the repair simulation sees it.
struct RepairTile {
  std::uint32_t send_free = 0;
  std::uint32_t receive_free = 0;
  // Where the word after the tile's last received range lands; none before
  // the first receive or past the address space.
  std::optional<std::uint32_t> next_receive;
  std::uint64_t remaining_load = 0;
};

// What a repair record is computed from. Local to one repair.
struct RepairState {
  std::span<const PendingTransfer> transfers;
  std::vector<RepairTile> tiles;
  // Per transfer, its index in the best schedule's placement order.
  std::vector<std::uint64_t> positions;
  // Per transfer, whether it lies in the critical neighbourhood.
  std::vector<bool> neighborhood;
  // Positions per bucket: the integer square root of the transfer count,
  // at least 1.
  std::uint64_t bucket_width = 1;
  bool local = false;
};

// The integer square root: the largest r with r * r <= v.
std::uint64_t repair_square_root(std::uint64_t v);

// Calls `f` with each endpoint tile occurrence of a transfer: its source
// tile, its paired partner, then each destination's tile in destination
// order (a tile named twice comes twice).
template <class F>
void for_each_repair_endpoint(const PendingTransfer& t, F&& f) {
  f(t.source_tile);
  if (t.paired_partner) f(*t.paired_partner);
  for (const TransferDestination& d : t.destinations) f(d.tile);
}

// The transfer's fixed key inside its group: group key = bucket, its
// neighbourhood flag, position and index; start, continuations and load 0.
RepairReady repair_static_key(std::size_t transfer, const RepairState& state);

// The transfer's record against the current tile state, with group key =
// bucket (the caller clears it in broader repair).
RepairReady repair_ready(std::size_t transfer, const RepairState& state);

}  // namespace zur_codegen::exchange::order
