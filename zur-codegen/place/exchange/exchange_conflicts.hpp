// How much a placement makes the exchanges of a program compete for SRAM
// memory elements: per exchange phase and tile, the bytes the tile sends and
// the bytes it receives that meet in a common element. The byte patterns of
// every view are worked out once per program; each score only turns them into
// addresses, so one set of conflicts scores any number of placements of the
// same program, also concurrently.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"

namespace zur_codegen::place::exchange {

// One view an exchange reads or writes: its bytes in physical order, as
// offsets from the start of its shard.
struct Access {
  storage::traversal::ByteTraversal traversal;
  low::graph::BlockValueId shard;
};

// What one tile sends and receives in one phase, in the phase's transfer
// order.
struct Traffic {
  std::vector<Access> outgoing;
  std::vector<Access> incoming;
};

// The bytes of a list of accesses, by the list of memory elements each span
// touches.
using ElementMap = std::map<std::vector<zur_codegen::exchange::ExchangeMemoryElement>, unsigned __int128>;

// Every span of `accesses` at its placed address; spans with equal element
// lists add into one entry. An access to a shard without an address breaks
// an invariant of placement.
ElementMap element_map(std::span<const Access> accesses, const Placement& placement);

class ExchangeConflicts {
 public:
  // One Traffic per (phase, tile) where the tile both sends and receives, by
  // phase, then tile. The first traversal error ends the construction
  // (WrongShard for a view naming another shard than its value's own id).
  static std::expected<ExchangeConflicts, storage::StorageError> create(const low::LowProgram& program);

  // The sum over all traffic of the products of sent and received byte counts
  // whose element lists share an element; 0 without traffic. Reads only the
  // placement's addresses.
  unsigned __int128 score(const Placement& placement) const;

  const std::vector<Traffic>& traffic() const { return traffic_; }

 private:
  explicit ExchangeConflicts(std::vector<Traffic> traffic) : traffic_(std::move(traffic)) {}

  std::vector<Traffic> traffic_;
};

}  // namespace zur_codegen::place::exchange
