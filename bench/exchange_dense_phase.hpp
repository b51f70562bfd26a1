// The synthetic dense phase of the 1,472-tile Z600 device that the exchange
// scheduler's benchmarks share: every tile sends eight 128-word transfers to
// tiles spread over the device and one 64-word multicast to three more, and
// every tile receives as many. Sends read neighbouring 512-byte blocks of
// one region, receives land in their own blocks of another, so transfers
// share memory elements but not bytes, except that each multicast
// overwrites the block the tile's first send reads, which orders the two.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"

namespace exchange_bench {

inline constexpr std::uint16_t kDenseTiles = 1472;
inline constexpr std::uint32_t kDenseSendsPerTile = 8;

struct DensePhase {
  std::vector<zur_codegen::exchange::PendingTransfer> transfers;
  std::vector<std::uint64_t> receive_counts;
  std::vector<std::uint32_t> receive_bases;
};

// Every tile's receive count from the phase's destinations; bases 0.
inline void count_receives(DensePhase& p, std::uint16_t tiles) {
  p.receive_counts.assign(tiles, 0);
  p.receive_bases.assign(tiles, 0);
  for (const zur_codegen::exchange::PendingTransfer& t : p.transfers) {
    for (const zur_codegen::exchange::TransferDestination& d : t.destinations) ++p.receive_counts[d.tile];
  }
}

inline const DensePhase& dense_phase() {
  using zur_codegen::exchange::PendingTransfer;
  using zur_codegen::exchange::TransferDestination;
  static const DensePhase phase = [] {
    DensePhase p;
    for (std::uint16_t tile = 0; tile < kDenseTiles; ++tile) {
      for (std::uint32_t j = 0; j < kDenseSendsPerTile; ++j) {
        PendingTransfer t;
        t.source_tile = tile;
        t.source_addresses = {0x60000 + 0x200 * j};
        t.words = 128;
        t.destinations = {{static_cast<std::uint16_t>((tile + 1 + 97 * j) % kDenseTiles), 0x90000 + 0x200 * j}};
        t.refresh_source_elements();
        p.transfers.push_back(std::move(t));
      }
      PendingTransfer m;
      m.source_tile = tile;
      m.source_addresses = {0x70000};
      m.words = 64;
      for (std::uint32_t k = 0; k < 3; ++k) {
        m.destinations.push_back({static_cast<std::uint16_t>((tile + 31 + 211 * k) % kDenseTiles), 0x60000});
      }
      m.refresh_source_elements();
      p.transfers.push_back(std::move(m));
    }
    count_receives(p, kDenseTiles);
    return p;
  }();
  return phase;
}

}  // namespace exchange_bench
