// A harness of real tiles for running exchange phases on the fabric's
// reference engine without a device: rows (built by the exchange encoder as
// the oracle) are placed in tile SRAM, every tile is released at the same
// cycle and returns to a fixed address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "zur-sim/device/fabric/exchange_phase.hpp"
#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::fabric::testing {

inline constexpr std::uint32_t kRowAddress = 0x4C200;
inline constexpr std::uint32_t kReturnAddress = 0x4C100;
inline constexpr std::uint64_t kRelease = 1000;

struct PhaseHarness {
  std::map<std::uint16_t, std::unique_ptr<Tile>> tiles;

  Tile& tile(std::uint16_t id) {
    auto& slot = tiles[id];
    if (!slot) {
      slot = std::make_unique<Tile>();
      slot->supervisor().state = 1;
      slot->supervisor().m[10] = kReturnAddress;
      slot->supervisor().program_counter = kRowAddress;
      slot->cycles = kRelease;
      slot->run = TileRun::Runnable;
      // A0 keeps the teardown value between phases.
      slot->exchange_csr[0] = 0x640;
    }
    return *slot;
  }

  void place_row(std::uint16_t id, std::span<const std::uint32_t> words) {
    Tile& t = tile(id);
    for (std::size_t i = 0; i < words.size(); ++i) t.memory.store32(kRowAddress + 4 * static_cast<std::uint32_t>(i), words[i]);
  }

  void fill(std::uint16_t id, std::uint32_t address, std::span<const std::uint32_t> words) {
    Tile& t = tile(id);
    for (std::size_t i = 0; i < words.size(); ++i) t.memory.store32(address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }

  std::vector<std::uint32_t> read(std::uint16_t id, std::uint32_t address, std::size_t count) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(*tile(id).memory.load32(address + 4 * static_cast<std::uint32_t>(i)));
    return out;
  }

  // Every tile back at its row for another phase released at kRelease.
  void rewind() {
    for (auto& [id, t] : tiles) {
      t->supervisor().program_counter = kRowAddress;
      t->cycles = kRelease;
    }
  }

  // Phase cycle at which the tile returned (its counter minus the release).
  std::uint64_t returned_at(std::uint16_t id) { return tile(id).cycles - kRelease; }

  // On the engine the fabric selects: the fast one where it is eligible.
  std::vector<Violation> run() { return run_with(FabricChoice::Fast, nullptr); }

  std::vector<Violation> run_with(FabricChoice choice, PhaseObservation* observation) {
    std::vector<PhaseTile> phase;
    for (auto& [id, t] : tiles) phase.push_back(PhaseTile{id, t.get()});
    return run_exchange_phase(phase, choice, observation);
  }
};

inline std::vector<std::uint32_t> counting_words(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back(seed + 3 * static_cast<std::uint32_t>(i));
  return words;
}

}  // namespace zur_sim::device::fabric::testing
