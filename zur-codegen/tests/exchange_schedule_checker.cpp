/*
 * Collects readable fault strings about a schedule instead of stopping at the first.
 * check_schedule first proves that the order is a permutation of the transfers and that each one
 * has a placement, and returns early if not, since the later steps index by position and
 * dereference placements. It then compares each pair of transfers by byte ranges, and walks the
 * activities tile by tile, checking their fields while gathering counts, reads and writes. Those
 * gathered lists feed the last steps: sends, partners and receives per transfer, then read and
 * write hazards per tile. An empty result means that no check failed.
 */
#include "zur-codegen/tests/exchange_schedule_checker.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"

namespace schedule_check {

namespace detail {

// Ranges are half-open, so ranges that only touch do not overlap: [0, 16) and [16, 32) give 16 <
// 16, which is false.
bool bytes_overlap(std::uint64_t a, std::uint64_t a_end, std::uint64_t b, std::uint64_t b_end) {
  return a < b_end && b < a_end;
}

// a and b (a < b) touch a common byte on one tile and one of them writes it.
bool memory_ordered(const PendingTransfer& a, const PendingTransfer& b) {
  // The byte length is 64-bit, which also makes each end address below 64-bit, so a range near the
  // top of the 32-bit address space cannot wrap round.
  const std::uint64_t na = 4ull * a.words;
  const std::uint64_t nb = 4ull * b.words;
  // Covers a's writes against b's reads and b's writes; the second loop covers a's reads against
  // b's writes. Two reads are not compared, because they need no order.
  for (const auto& da : a.destinations) {
    for (std::uint32_t sb : b.source_addresses) {
      if (da.tile == b.source_tile && bytes_overlap(da.address, da.address + na, sb, sb + nb)) return true;
    }
    for (const auto& db : b.destinations) {
      if (da.tile == db.tile && bytes_overlap(da.address, da.address + na, db.address, db.address + nb)) return true;
    }
  }
  for (std::uint32_t sa : a.source_addresses) {
    for (const auto& db : b.destinations) {
      if (a.source_tile == db.tile && bytes_overlap(sa, sa + na, db.address, db.address + nb)) return true;
    }
  }
  return false;
}

// A linear search, so neither list has to be sorted.
bool share_element(const std::vector<ExchangeMemoryElement>& a, const std::vector<ExchangeMemoryElement>& b) {
  return std::any_of(a.begin(), a.end(), [&](const ExchangeMemoryElement& e) {
    return std::find(b.begin(), b.end(), e) != b.end();
  });
}

}  // namespace detail

std::vector<std::string> check_schedule(std::span<const PendingTransfer> transfers,
                                        const MaterializedSchedule& schedule) {
  std::vector<std::string> faults;
  const auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
  const std::size_t n = transfers.size();
  const std::size_t tiles = schedule.activities.size();

  // The inverse of schedule.order: position[k] is the place of transfer k in it. SIZE_MAX marks a
  // transfer not seen yet, which is also how a repeated entry is noticed.
  std::vector<std::size_t> position(n, SIZE_MAX);
  if (schedule.order.size() != n) fault("order length " + std::to_string(schedule.order.size()));
  for (std::size_t i = 0; i < schedule.order.size(); ++i) {
    const std::size_t k = schedule.order[i];
    if (k >= n || position[k] != SIZE_MAX) {
      fault("order entry " + std::to_string(k) + " repeated or unknown");
      continue;
    }
    position[k] = i;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (position[k] == SIZE_MAX || !schedule.placements[k]) fault("transfer " + std::to_string(k) + " not placed");
  }
  // Everything below relies on valid positions and present placements, so faults found up to here
  // end the check.
  if (!faults.empty()) return faults;

  // Index order decides which transfer of a conflicting pair goes first. Both the order list and
  // the cycles must respect it; a start equal to the earlier end is accepted, so b may start at 10
  // when a ends at 10.
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t a = 0; a < b; ++a) {
      if (!detail::memory_ordered(transfers[a], transfers[b])) continue;
      if (position[a] > position[b]) fault("transfer " + std::to_string(b) + " placed before " + std::to_string(a));
      if (schedule.placements[b]->start < schedule.placements[a]->end) {
        fault("transfer " + std::to_string(b) + " starts before " + std::to_string(a) + " ends");
      }
    }
  }

  // Activities: the expected multiset per tile, then the hazards.
  struct Access {
    std::vector<ExchangeMemoryElement> elements;
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t transfer;
  };
  std::vector<std::vector<Access>> reads(tiles);
  std::vector<std::vector<Access>> writes(tiles);
  std::vector<std::size_t> sends(n, 0);
  std::vector<std::size_t> partners(n, 0);
  std::vector<std::vector<std::uint16_t>> received(n);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const auto& list = schedule.activities[tile];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const ExchangeActivity& x = list[i];
      // Equal starts are accepted; only a decrease is a fault.
      if (i > 0 && list[i - 1].start > x.start) fault("activities of tile " + std::to_string(tile) + " unsorted");
      // Such an activity has no transfer to compare with, and its index would run past the
      // per-transfer vectors, so it is skipped after the fault.
      if (x.transfer >= n) {
        fault("activity of unknown transfer");
        continue;
      }
      const PendingTransfer& t = transfers[x.transfer];
      const bool paired = t.width == ExchangeItemWidth::Paired64;
      if (x.words != t.words || x.destinations != t.destinations.size() || x.paired != paired) {
        fault("activity fields of transfer " + std::to_string(x.transfer));
      }
      if (x.start > x.end || x.ready < x.start) fault("activity cycles of transfer " + std::to_string(x.transfer));
      switch (x.kind) {
        case ExchangeActivityKind::Send:
          ++sends[x.transfer];
          // A transfer may have several source addresses, but its one Send carries the first.
          if (tile != t.source_tile || x.address != t.source_addresses.front()) {
            fault("send of transfer " + std::to_string(x.transfer) + " misplaced");
          }
          if (x.start != schedule.placements[x.transfer]->start) fault("send start differs from the placement");
          // The read covers the transfer's full source_elements, not just the elements at the
          // address of the Send.
          reads[tile].push_back({t.source_elements, x.start, x.end, x.transfer});
          break;
        case ExchangeActivityKind::PartnerBusy:
          ++partners[x.transfer];
          // Reached for unpaired transfers too, so the partner is tested for presence before it is
          // dereferenced.
          if (!t.paired_partner || tile != *t.paired_partner || x.ready != x.end) {
            fault("partner activity of transfer " + std::to_string(x.transfer) + " misplaced");
          }
          break;
        case ExchangeActivityKind::Receive: {
          received[x.transfer].push_back(static_cast<std::uint16_t>(tile));
          // Tile and address must match the same destination entry. A second Receive for one entry
          // still passes here and is caught by the comparison of tile lists below.
          const bool listed = std::any_of(t.destinations.begin(), t.destinations.end(), [&](const auto& d) {
            return d.tile == tile && d.address == x.address;
          });
          if (!listed) fault("receive of transfer " + std::to_string(x.transfer) + " misplaced");
          // The written elements come from the activity's own address and the transfer's word
          // count.
          writes[tile].push_back({zur_codegen::exchange::word_range_elements(x.address, t.words), x.start, x.end,
                                  x.transfer});
          break;
        }
      }
    }
  }
  // Done after the walk because the activities of one transfer are spread over several tiles.
  for (std::size_t k = 0; k < n; ++k) {
    const PendingTransfer& t = transfers[k];
    if (sends[k] != 1) fault("transfer " + std::to_string(k) + " has " + std::to_string(sends[k]) + " sends");
    if (partners[k] != (t.paired_partner ? 1u : 0u)) fault("partner activities of transfer " + std::to_string(k));
    std::vector<std::uint16_t> expected;
    for (const auto& d : t.destinations) expected.push_back(d.tile);
    std::sort(expected.begin(), expected.end());
    std::sort(received[k].begin(), received[k].end());
    // Both lists are sorted, so this compares them as multisets: destinations on tiles 4 and 5
    // accept receives on 5 and 4, but not on 4 and 4.
    if (expected != received[k]) fault("receives of transfer " + std::to_string(k));
  }

  for (std::size_t tile = 0; tile < tiles; ++tile) {
    for (const Access& r : reads[tile]) {
      for (const Access& w : writes[tile]) {
        // Times are half-open: a read over [0, 8) and a write over [8, 12) may share an element,
        // while a write starting at 7 may not. A transfer's own read and write are compared as
        // well, which covers a destination on the source tile.
        if (r.start < w.end && w.start < r.end && detail::share_element(r.elements, w.elements)) {
          fault("tile " + std::to_string(tile) + ": read of transfer " + std::to_string(r.transfer) +
                " overlaps the write of transfer " + std::to_string(w.transfer));
        }
      }
    }
  }
  if (schedule.horizon != schedule.builder.event_cycles()) fault("horizon differs from the builder's");
  return faults;
}

}  // namespace schedule_check
