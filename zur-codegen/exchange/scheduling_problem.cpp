/*
 * Turns a transfer list into the ordering edges and tile loads that scheduling needs. Each
 * transfer's reads and writes are first sorted by tile, then each tile's address range is cut at
 * every access boundary and walked piece by piece to find which transfers must wait for which. The
 * edges of all tiles are merged, freed of duplicates and stored in both directions. The whole walk
 * relies on accesses staying in transfer order.
 */
#include "zur-codegen/exchange/scheduling_problem.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {

namespace {

// One byte range a transfer touches on one tile; 64-bit so it never wraps.
struct TransferAccess {
  std::size_t transfer = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool write = false;
};

// Who last wrote one elementary segment of a tile, and who read it since.
struct AccessFrontier {
  // Empty until some transfer writes the segment; reads before that impose no edge.
  std::optional<std::size_t> last_writer;
  std::vector<std::size_t> readers;
};

using Edge = std::pair<std::size_t, std::size_t>;

// Lists are filled by ascending transfer index, and a transfer's reads come before its writes.
// `tile_edges` depends on this order: it makes every edge run from a lower to a higher index.
std::vector<std::vector<TransferAccess>> access_lists(std::span<const PendingTransfer> transfers,
                                                      std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> lists(tile_count);
  const auto list_of = [&](std::uint16_t tile) -> std::vector<TransferAccess>& {
    ZUR_ASSERT(tile < tile_count, "transfer tile inside the tile count");
    return lists[tile];
  };
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    // Widened before the multiplication: 2^30 words are 2^32 bytes, which 32 bits cannot hold.
    const std::uint64_t bytes = std::uint64_t{t.words} * 4;
    for (std::uint32_t a : t.source_addresses) list_of(t.source_tile).push_back({i, a, a + bytes, false});
    for (const TransferDestination& d : t.destinations) list_of(d.tile).push_back({i, d.address, d.address + bytes, true});
  }
  return lists;
}

// Binary search over the sorted boundaries. The value has to be present, which holds for every
// start and end of the accesses the boundaries were built from.
std::size_t boundary_position(const std::vector<std::uint64_t>& boundaries, std::uint64_t value, const char* what) {
  const auto it = std::lower_bound(boundaries.begin(), boundaries.end(), value);
  ZUR_ASSERT(it != boundaries.end() && *it == value, what);
  return static_cast<std::size_t>(it - boundaries.begin());
}

// The edges one tile's accesses impose, walked in access order over the
// tile's elementary segments.
void tile_edges(const std::vector<TransferAccess>& accesses, std::vector<Edge>& edges) {
  // Without accesses there are no boundaries, and the size minus one below would wrap around.
  if (accesses.empty()) return;
  std::vector<std::uint64_t> boundaries;
  boundaries.reserve(accesses.size() * 2);
  for (const TransferAccess& a : accesses) {
    boundaries.push_back(a.start);
    boundaries.push_back(a.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  // Neighbouring boundaries enclose one segment. Accesses [0, 8) and [4, 12) give boundaries 0, 4,
  // 8, 12 and three segments; the second access covers segments 1 and 2, and only segment 1 is
  // shared. An access of zero words covers none.
  std::vector<AccessFrontier> segments(boundaries.size() - 1);

  for (const TransferAccess& a : accesses) {
    const std::size_t lo = boundary_position(boundaries, a.start, "access start is a boundary");
    const std::size_t hi = boundary_position(boundaries, a.end, "access end is a boundary");
    const std::size_t t = a.transfer;
    for (std::size_t j = lo; j < hi; ++j) {
      AccessFrontier& segment = segments[j];
      // Only the latest writer is linked, since earlier ones are reached through the chain: writes
      // by transfers 0, 1 and 2 give 0 to 1 and 1 to 2, not 0 to 2. A transfer never gets an edge
      // to itself.
      if (segment.last_writer && *segment.last_writer != t) edges.emplace_back(*segment.last_writer, t);
      if (a.write) {
        for (std::size_t r : segment.readers) {
          if (r != t) edges.emplace_back(r, t);
        }
        // Later accesses are ordered behind this write, which is itself behind the readers, so the
        // readers need not be remembered.
        segment.readers.clear();
        segment.last_writer = t;
      } else if (segment.readers.empty() || segment.readers.back() != t) {
        // Comparing with the last reader is enough to avoid duplicates, because a transfer's
        // accesses stand together in the list.
        segment.readers.push_back(t);
      }
    }
  }
}

}  // namespace

std::uint32_t transfer_cycles(const PendingTransfer& transfer) {
  // Six words take 3 cycles when paired, while seven words take 7, the same as an ordinary
  // transfer.
  if (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 == 0) return transfer.words / 2;
  return transfer.words;
}

SchedulingProblem::SchedulingProblem(std::span<const PendingTransfer> transfers_, std::uint16_t tile_count_)
    : transfers(transfers_),
      tile_count(tile_count_),
      predecessors(transfers_.size()),
      successors(transfers_.size()),
      tile_load(tile_count_, 0) {
  // Sorting and removing duplicates leaves the adjacency lists ascending.
  std::vector<Edge> edges;
  for (const std::vector<TransferAccess>& accesses : access_lists(transfers, tile_count)) tile_edges(accesses, edges);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // Edges arrive ordered by `from`, then `to`: (0, 2), (1, 2), (1, 3) give transfer 2 the
  // predecessors 0, 1 and transfer 1 the successors 2, 3.
  for (const auto& [from, to] : edges) {
    predecessors[to].push_back(from);
    successors[from].push_back(to);
  }

  const auto charge = [&](std::uint16_t tile, std::uint64_t cycles) {
    // `access_lists` does not look at paired partners, so their tiles are first checked here.
    ZUR_ASSERT(tile < tile_count, "transfer tile inside the tile count");
    // Saturates at the maximum, as a wrapped sum would make the busiest tile look idle.
    tile_load[tile] = zur_common::saturating_add(tile_load[tile], cycles);
  };
  for (const PendingTransfer& t : transfers) {
    const std::uint64_t c = transfer_cycles(t);
    charge(t.source_tile, c);
    if (t.paired_partner) charge(*t.paired_partner, c);
    for (const TransferDestination& d : t.destinations) charge(d.tile, c);
  }
}

}  // namespace zur_codegen::exchange
