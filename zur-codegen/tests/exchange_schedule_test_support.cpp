/*
 * Builds the inputs of the scheduler tests, from single transfers up to whole random phases, and
 * drives a schedule by hand. transfer makes the basic value, and paired turns it into a paired
 * one. random_phase combines both with random_address, and draws again whenever a candidate breaks
 * its rules. ManualSchedule derives its topology and receive lists from the phase it is given, and
 * keeps the schedule and the per-tile last transfers between calls to place.
 */
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-exchange/topology.hpp"

namespace schedule_test {

// tiles must not exceed the number of physical ids of the Z600, as the iterator range is not
// checked.
Topology topology_of(std::uint16_t tiles) {
  const Topology z600 = Topology::z600();
  std::vector<std::uint16_t> ids(z600.physical_ids().begin(), z600.physical_ids().begin() + tiles);
  return *Topology::create(std::move(ids));
}

PendingTransfer transfer(std::uint16_t source, std::uint32_t address, std::vector<TransferDestination> destinations,
                         std::uint32_t words) {
  PendingTransfer t;
  t.destinations = std::move(destinations);
  t.source_addresses = {address};
  t.words = words;
  t.source_tile = source;
  // Must follow the assignments of the address and word count, since the elements are derived from
  // the transfer's source ranges.
  t.refresh_source_elements();
  return t;
}

PendingTransfer paired(const Topology& topology, PendingTransfer t) {
  t.width = ExchangeItemWidth::Paired64;
  // The source needs a pair partner in this topology, because the result is dereferenced
  // unchecked. Words and addresses stay as given.
  t.paired_partner = *topology.paired_logical(t.source_tile);
  return t;
}

// A tile gets a base only when its single receive comes from a transfer with one destination. With
// two receives, or one from a multicast, its count is set but its base stays 0.
ReceiveLists receive_lists(const std::vector<PendingTransfer>& transfers, std::uint16_t tiles) {
  ReceiveLists lists{std::vector<std::uint64_t>(tiles, 0), std::vector<std::uint32_t>(tiles, 0)};
  for (const PendingTransfer& t : transfers) {
    // at() throws for a destination outside the phase's tiles, so the second pass can index
    // directly.
    for (const TransferDestination& d : t.destinations) ++lists.counts.at(d.tile);
  }
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() == 1 && lists.counts[t.destinations[0].tile] == 1) {
      lists.bases[t.destinations[0].tile] = t.destinations[0].address;
    }
  }
  return lists;
}

std::uint32_t random_address(std::mt19937& rng, std::uint32_t alignment) {
  static constexpr std::uint32_t kWindows[] = {0x60000, 0x63F00, 0x7BF00, 0x7FF00, 0x88000};
  const std::uint32_t base = kWindows[std::uniform_int_distribution<std::size_t>(0, std::size(kWindows) - 1)(rng)];
  // The offset is a whole number of words, up to 0x600 bytes. From 0x63F00 an offset of 0x104
  // gives 0x64004, which alignment 8 rounds down to 0x64000.
  const std::uint32_t offset = std::uniform_int_distribution<std::uint32_t>(0, 0x180)(rng) * 4;
  return (base + offset) / alignment * alignment;
}

// The random draws happen in a fixed sequence, so adding or reordering one changes the phases that
// a given seed produces.
std::vector<PendingTransfer> random_phase(std::mt19937& rng, const Topology& topology,
                                          const RandomPhaseShape& shape) {
  const auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  const auto tile = [&] { return static_cast<std::uint16_t>(pick(0, shape.tiles - 1u)); };
  const std::size_t count = pick(0, static_cast<std::uint32_t>(shape.max_transfers));
  std::vector<PendingTransfer> transfers;
  // Rejected candidates do not count, so the loop ends with exactly count transfers, which may be
  // none.
  while (transfers.size() < count) {
    const std::uint32_t kind = pick(0, 9);
    const std::uint16_t source = tile();
    if (kind == 0 && shape.paired) {
      const std::uint16_t partner = *topology.paired_logical(source);
      const std::uint16_t r = tile();
      const std::uint16_t rp = *topology.paired_logical(r);
      // The receiving pair must differ from the sending pair.
      if (r == source || r == partner) continue;
      // Twice a number of at least 3 gives an even count from 6 up. A max_words of 64 allows 6 to
      // 64, while a max_words of 4 still gives 6.
      const std::uint32_t words = 2 * pick(3, std::max(3u, shape.max_words / 2));
      PendingTransfer t = transfer(source, random_address(rng, 8),
                                   {{r, random_address(rng, 8)}, {rp, random_address(rng, 8)}}, words);
      transfers.push_back(paired(topology, std::move(t)));
      continue;
    }
    const std::uint32_t words = pick(1, shape.max_words);
    const std::size_t receivers = kind < 4 ? 1 : pick(2, 3);
    std::vector<std::uint16_t> tiles;
    // Draws until the receivers are distinct. Three receivers besides the source need at least 4
    // tiles, or this would not end.
    while (tiles.size() < receivers) {
      const std::uint16_t r = tile();
      if ((receivers == 1 || !shape.loopback) && r == source) continue;
      if (std::find(tiles.begin(), tiles.end(), r) == tiles.end()) tiles.push_back(r);
    }
    PendingTransfer t = transfer(source, random_address(rng, 4), {}, words);
    if (shape.repeats && pick(0, 7) == 0) {
      t.source_addresses.push_back(random_address(rng, 4));
      // Needed before the loopback tests below, so that they see the elements of the second source
      // too.
      t.refresh_source_elements();
    }
    for (std::uint16_t r : tiles) {
      std::uint32_t address = random_address(rng, 4);
      // Only a destination on the source tile is drawn again, at most 64 times. The binary search
      // relies on source_elements being sorted.
      for (int attempt = 0; r == source && attempt < 64; ++attempt) {
        const auto elements = zur_codegen::exchange::word_range_elements(address, words);
        const bool shared = std::any_of(elements.begin(), elements.end(), [&](const ExchangeMemoryElement& e) {
          return std::binary_search(t.source_elements.begin(), t.source_elements.end(), e);
        });
        if (!shared) break;
        address = random_address(rng, 4);
      }
      t.destinations.push_back({r, address});
    }
    // The last address drawn above is not tested there, so the clash is checked once more and a
    // clashing transfer is dropped.
    const bool loopback_clash = std::any_of(t.destinations.begin(), t.destinations.end(), [&](const TransferDestination& d) {
      if (d.tile != source) return false;
      const auto elements = zur_codegen::exchange::word_range_elements(d.address, words);
      return std::any_of(elements.begin(), elements.end(), [&](const ExchangeMemoryElement& e) {
        return std::binary_search(t.source_elements.begin(), t.source_elements.end(), e);
      });
    });
    if (loopback_clash) continue;
    transfers.push_back(std::move(t));
  }
  return transfers;
}

std::vector<std::string> events_of(const std::string& filter, const std::function<void()>& run) {
  return zur_common::testing::logged_events(filter, run);
}

// Members are initialised in declaration order: lists and schedule read the transfers member, as
// phase has already been moved from. Keep transfers declared before both.
ManualSchedule::ManualSchedule(std::uint16_t tiles, std::vector<PendingTransfer> phase)
    : topology(topology_of(tiles)),
      transfers(std::move(phase)),
      lists(receive_lists(transfers, tiles)),
      schedule(tiles, transfers),
      last(tiles) {}

std::expected<std::uint32_t, ExchangeLoweringError> ManualSchedule::place(std::size_t index, std::uint32_t not_before,
                                                                          bool incremental) {
  // The same schedule and last are passed on each call, so a placement builds on those made before
  // it.
  return schedule.append(topology, transfers, lists.bases, lists.counts, index, not_before, incremental, last);
}

}  // namespace schedule_test
