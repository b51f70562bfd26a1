// One exchange phase reduced, once and independently of any tile mapping, to
// word loads per resource (each tile's sending port, each tile's receiving
// port, each (tile, memory element) touched) plus the transfers that could
// move paired. Scoring a mapping then only revisits those transfers.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange::traffic {

// (maximum load, port concentration), compared lexicographically; smaller is better.
using MappingScore = std::pair<std::uint64_t, unsigned __int128>;

// A transfer that could be paired under some mapping.
struct MappingTransfer {
  // Ascending by tile, then address.
  std::vector<TransferDestination> destinations;
  // Resource ids it loads, repetitions included.
  std::vector<std::uint32_t> resources;
  std::uint32_t words = 0;
  std::uint16_t source_tile = 0;

  friend bool operator==(const MappingTransfer&, const MappingTransfer&) = default;
};

struct MappingPhase {
  // Largest entry of `loads`.
  std::uint64_t maximum_load = 0;
  unsigned __int128 load_concentration = 0;
  std::uint64_t tile_count = 0;
  // In transfer order.
  std::vector<MappingTransfer> pairable;
  // Word load per resource id without pairing: ids 0..T are the sending
  // ports, T..2T the receiving ports, then (tile, element) pairs in order of
  // first appearance.
  std::vector<std::uint64_t> loads;

  MappingPhase() = default;
  // Reduces the phase's transfers, destinations already sorted.
  MappingPhase(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

  // The phase's score under `mapping` (position per logical tile) and its
  // inverse: the score with every pairable transfer paired when that is
  // strictly smaller, the unpaired score otherwise.
  MappingScore score(std::span<const std::uint16_t> mapping, std::span<const std::uint16_t> inverse) const;
};

// Sum of squares over sum of the port entries (the first 2T), truncated;
// grows as the port load gathers on fewer ports.
unsigned __int128 port_concentration(std::span<const std::uint64_t> loads, std::uint64_t tile_count);

}  // namespace zur_codegen::exchange::traffic
