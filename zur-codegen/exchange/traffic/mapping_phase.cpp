/*
 * Turns transfers into word loads on numbered resources, so that tile mappings can be compared
 * cheaply. The constructor charges the transfers and keeps the ids that each pairable one touched.
 * score() works on a copy of the loads: where a mapping lets a transfer pair, it takes half the
 * words off those ids and charges them to the partner's sending port. The phase itself stays
 * unchanged, so one instance can score many mappings.
 */
#include "zur-codegen/exchange/traffic/mapping_phase.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "zur-common/checked.hpp"

namespace zur_codegen::exchange::traffic {
namespace {

// Numbers the (tile, element) pairs from 2T on, in order of first appearance.
class ElementIds {
 public:
  // `loads` must already hold the 2T port entries, because the next id is taken from its size.
  ElementIds(std::vector<std::uint64_t>& loads) : loads_(loads) {}

  std::uint32_t id(std::uint16_t tile, const ExchangeMemoryElement& element) {
    const auto key = std::tuple(tile, element.interleaved, element.index);
    // The id is also the index of the entry appended below: with 4 tiles the ports fill 0 to 7 and
    // the first element gets 8. For a known pair the proposed id is discarded.
    const auto [it, inserted] = ids_.try_emplace(key, static_cast<std::uint32_t>(loads_.size()));
    if (inserted) loads_.push_back(0);
    return it->second;
  }

 private:
  std::vector<std::uint64_t>& loads_;
  std::map<std::tuple<std::uint16_t, bool, std::uint32_t>, std::uint32_t> ids_;
};

// Two words make 8 bytes, so a transfer qualifies only with an even, non-zero word count and with
// all its addresses on 8-byte boundaries.
bool is_pairable(const PendingTransfer& t) {
  if (t.words < 2 || t.words % 2 != 0) return false;
  return std::ranges::all_of(t.source_addresses, [](std::uint32_t a) { return a % 8 == 0; }) &&
         std::ranges::all_of(t.destinations, [](const TransferDestination& d) { return d.address % 8 == 0; });
}

std::uint64_t largest(std::span<const std::uint64_t> loads) {
  return loads.empty() ? 0 : *std::ranges::max_element(loads);
}

bool has_destination_tile(const MappingTransfer& t, std::uint16_t tile) {
  // A binary search, which relies on the destinations being sorted by tile.
  const auto it = std::ranges::lower_bound(t.destinations, tile, {}, &TransferDestination::tile);
  return it != t.destinations.end() && it->tile == tile;
}

}  // namespace

unsigned __int128 port_concentration(std::span<const std::uint64_t> loads, std::uint64_t tile_count) {
  unsigned __int128 sum = 0;
  unsigned __int128 squares = 0;
  const std::size_t ports = std::min<std::size_t>(loads.size(), 2 * tile_count);
  for (std::size_t i = 0; i < ports; ++i) {
    sum += loads[i];
    // Widened before multiplying, as the square of a 64-bit load may not fit in 64 bits.
    squares += static_cast<unsigned __int128>(loads[i]) * loads[i];
  }
  // Port loads 6 and 2 give 40 / 8 = 5, while an even 4 and 4 give 32 / 8 = 4. The divisor of at
  // least 1 makes a phase without traffic score 0.
  return squares / std::max<unsigned __int128>(sum, 1);
}

MappingPhase::MappingPhase(std::span<const PendingTransfer> transfers, std::uint16_t tiles) : tile_count(tiles) {
  loads.assign(2 * std::size_t{tiles}, 0);
  ElementIds element_ids(loads);
  std::vector<ExchangeMemoryElement> elements;
  for (const PendingTransfer& t : transfers) {
    std::vector<std::uint32_t> resources{t.source_tile};
    for (const ExchangeMemoryElement& e : t.source_elements) resources.push_back(element_ids.id(t.source_tile, e));
    for (const TransferDestination& d : t.destinations) {
      elements = word_range_elements(d.address, t.words);
      for (const ExchangeMemoryElement& e : elements) resources.push_back(element_ids.id(d.tile, e));
    }
    for (const TransferDestination& d : t.destinations) resources.push_back(std::uint32_t{tiles} + d.tile);
    // An id listed twice is charged twice; score() relies on this when it subtracts once per
    // listing.
    for (std::uint32_t r : resources) loads[r] += t.words;
    if (is_pairable(t)) pairable.push_back({t.destinations, std::move(resources), t.words, t.source_tile});
  }
  maximum_load = largest(loads);
  load_concentration = port_concentration(loads, tile_count);
}

MappingScore MappingPhase::score(std::span<const std::uint16_t> mapping, std::span<const std::uint16_t> inverse) const {
  std::vector<std::uint64_t> paired = loads;
  for (const MappingTransfer& t : pairable) {
    // Flipping the lowest bit pairs positions 0 and 1, 2 and 3, and so on. With 5 tiles, position
    // 4 would need position 5, so that transfer stays unpaired.
    const std::uint32_t partner_position = mapping[t.source_tile] ^ 1u;
    if (partner_position >= tile_count) continue;
    // Each destination's neighbour must receive the same transfer too: destinations at positions 2
    // and 3 pass, position 2 alone does not.
    const bool complete = std::ranges::all_of(t.destinations, [&](const TransferDestination& d) {
      const std::uint32_t p = mapping[d.tile] ^ 1u;
      return p < tile_count && has_destination_tile(t, inverse[p]);
    });
    if (!complete) continue;
    const std::uint64_t half = t.words / 2;
    // Cannot drop below zero, since the constructor added the full word count for each of these
    // listings.
    for (std::uint32_t r : t.resources) paired[r] -= half;
    // The partner sends the other half: for 8 words the source port falls by 4 and the partner's
    // port rises by 4.
    paired[inverse[partner_position]] += half;
  }
  const MappingScore base{maximum_load, load_concentration};
  const MappingScore with_pairs{largest(paired), port_concentration(paired, tile_count)};
  return with_pairs < base ? with_pairs : base;
}

}  // namespace zur_codegen::exchange::traffic
