// The transfers of one endpoint signature during a repair: one source tile,
// one optional paired partner and one list of destination tiles in
// ascending order. The group keeps its ready members ordered by their fixed
// keys, so its head is found without a scan, and its members by where they
// write, so the member that continues a tile's last received range is found
// directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "zur-codegen/exchange/order/repair_ready.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange::order {

struct RepairGroup {
  // Static keys (`repair_static_key`) of the members whose predecessors are
  // all placed and that are not placed yet; the greatest is the head.
  std::set<RepairReady> ready;
  // Members per (destination tile, destination address), in index order.
  std::map<TransferDestination, std::vector<std::size_t>> by_destination;
  // Grows by one each time the group is re-examined after a placement;
  // queue entries of older versions are stale.
  std::uint64_t version = 0;

  // The group's live best record, none without a ready member: the head's
  // record, replaced by the record of any ready member in the same bucket
  // that writes at one of the head's destination tiles' next expected
  // address and is not lower. In broader repair the group key is 0.
  std::optional<RepairReady> best(const RepairState& state) const;
};

}  // namespace zur_codegen::exchange::order
