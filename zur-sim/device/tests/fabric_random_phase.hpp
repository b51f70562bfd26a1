// Random exchange phases built by the exchange encoder's phase builder (the
// oracle): point-to-point, multicast and paired transfers among the first
// logical tiles of the device, each with its own source range and its own
// destination range on every receiver, placed on a harness of real tiles
// over random SRAM. Also a snapshot of everything a phase can change, for
// comparing two runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/tests/fabric_phase_fixture.hpp"

namespace zur_sim::device::fabric::testing {

inline constexpr std::uint32_t kRandomSourceBase = 0x60000;
inline constexpr std::uint32_t kRandomDestinationBase = 0x90000;
// Bytes left between two ranges, so no receive continues another's pointer
// and a stray write lands where the checks see it.
inline constexpr std::uint32_t kRangeGap = 16;

struct RandomShape {
  std::uint16_t tiles = 12;
  std::uint32_t transfers = 8;
  std::uint32_t max_words = 120;
};

struct RandomTransfer {
  std::unique_ptr<zur_exchange::MulticastPlan> plan;
  zur_exchange::PreparedTransfer prepared;
  // Logical tiles.
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  std::vector<std::uint16_t> companions;
  std::uint32_t words = 0;
  bool paired = false;
  std::uint32_t source = 0;
  std::vector<std::uint32_t> destinations;  // one per receiver
  std::uint32_t offset = 0;
  zur_exchange::PhaseTransferTiming timing;

  std::uint32_t payload_bytes() const { return words * (paired ? 8 : 4); }
};

struct RandomPhase {
  zur_exchange::Topology topology = zur_exchange::Topology::z600();
  std::vector<RandomTransfer> transfers;
  zur_exchange::PhasePrograms programs;
  std::vector<std::uint32_t> source_end;       // per logical tile
  std::vector<std::uint32_t> destination_end;  // per logical tile
  std::uint64_t seed = 0;

  std::uint16_t physical(std::uint16_t logical) const { return topology.physical_ids()[logical]; }

  // Every row behind a leading Sync 3, A4 = A7 = 0, random words in every
  // source and destination range and the gaps around them.
  void place(PhaseHarness& h) const {
    std::mt19937 rng(static_cast<std::uint32_t>(seed * 7919 + 1));
    for (std::size_t t = 0; t < programs.programs.size(); ++t) {
      if (!programs.programs[t]) continue;
      const auto id = physical(static_cast<std::uint16_t>(t));
      std::vector<std::uint32_t> row = {0x41800003};
      row.insert(row.end(), programs.programs[t]->begin(), programs.programs[t]->end());
      h.place_row(id, row);
      h.tile(id).exchange_csr[4] = 0;
      h.tile(id).exchange_csr[7] = 0;
      const auto random_words = [&](std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> words((to - from) / 4);
        for (std::uint32_t& w : words) w = static_cast<std::uint32_t>(rng());
        h.fill(id, from, words);
      };
      random_words(kRandomSourceBase, source_end[t] + kRangeGap);
      random_words(kRandomDestinationBase, destination_end[t] + kRangeGap);
    }
  }
};

inline std::uint32_t destination_area_words(const RandomPhase& phase, std::uint16_t logical) {
  return (phase.destination_end[logical] + kRangeGap - kRandomDestinationBase) / 4;
}

// Sets every receive pointer of a receiver row (a Pic control or the Pic half
// of a SENDPICP without the format bit) to `destination`; the count patched.
inline int point_receiver_row_at(zur_exchange::NineWordRow& row, std::uint32_t destination) {
  int patched = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] >= 0xF0000000) {
      if ((row[i] & (1u << 27)) == 0 && i + 1 < row.size()) {
        row[i + 1] = (row[i + 1] & ~0x3FFFFu) | (destination >> 2);
        ++patched;
      }
      ++i;
    } else if ((row[i] & 0xFC040000) == 0x60000000) {
      row[i] = (row[i] & ~0x3FFFFu) | (destination >> 2);
      ++patched;
    }
  }
  return patched;
}

inline std::uint32_t random_below(std::mt19937& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

// One random transfer shaped like the builder's own tests shape them, or
// nothing when the draw gives no valid shape.
inline std::optional<RandomTransfer> random_transfer(const zur_exchange::Topology& topology, const RandomShape& shape,
                                                     std::mt19937& rng) {
  RandomTransfer t;
  t.sender = static_cast<std::uint16_t>(random_below(rng, shape.tiles));
  t.words = random_below(rng, 10) == 0 ? 1 + random_below(rng, 4 * shape.max_words) : 1 + random_below(rng, shape.max_words);
  const std::uint32_t kind = random_below(rng, 4);
  if (kind == 0) {
    t.paired = true;
    // A paired multicast of two items is refused before the builder.
    if (t.words == 2) t.words = 3;
    for (std::uint16_t pair = 0; pair < shape.tiles / 2; ++pair) {
      if (pair != t.sender / 2 && random_below(rng, 3) == 0) {
        t.receivers.push_back(static_cast<std::uint16_t>(2 * pair));
        t.receivers.push_back(static_cast<std::uint16_t>(2 * pair + 1));
      }
    }
    if (t.receivers.empty()) return std::nullopt;
    auto plan = topology.paired_multicast(t.sender, t.receivers, t.words);
    auto partner = topology.paired_logical(t.sender);
    if (!plan || !partner) return std::nullopt;
    t.companions = {*partner};
    t.plan = std::make_unique<zur_exchange::MulticastPlan>(std::move(*plan));
  } else {
    const std::uint32_t fanout = kind == 1 ? 2 + random_below(rng, 3) : 1;
    while (t.receivers.size() < fanout) {
      const auto r = static_cast<std::uint16_t>(random_below(rng, shape.tiles));
      if (r != t.sender && std::find(t.receivers.begin(), t.receivers.end(), r) == t.receivers.end()) {
        t.receivers.push_back(r);
      }
    }
    if (fanout == 1) {
      auto p2p = topology.point_to_point(t.sender, t.receivers[0], t.words);
      if (!p2p) return std::nullopt;
      auto row = zur_exchange::finalize_point_receiver(p2p->receiver, *topology.physical(t.sender));
      if (!row) return std::nullopt;
      t.plan = std::make_unique<zur_exchange::MulticastPlan>(zur_exchange::MulticastPlan{{*row}, p2p->sender});
    } else {
      auto plan = topology.multicast(t.sender, t.receivers, t.words, 0);
      if (!plan) return std::nullopt;
      t.plan = std::make_unique<zur_exchange::MulticastPlan>(std::move(*plan));
    }
  }
  return t;
}

// Transfers are drawn until `shape.transfers` of them are appended; each gets
// the next free source range of its sender and destination range of every
// receiver, and the earliest offset the builder finds.
inline RandomPhase random_phase(std::uint64_t seed, const RandomShape& shape) {
  RandomPhase phase;
  phase.seed = seed;
  {
    const auto z600 = zur_exchange::Topology::z600();
    std::vector<std::uint16_t> ids(z600.physical_ids().begin(), z600.physical_ids().begin() + shape.tiles);
    phase.topology = *zur_exchange::Topology::create(std::move(ids));
  }
  phase.source_end.assign(shape.tiles, kRandomSourceBase);
  phase.destination_end.assign(shape.tiles, kRandomDestinationBase);
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  zur_exchange::PhaseProgramBuilder builder(shape.tiles);
  for (std::uint32_t draws = 0; phase.transfers.size() < shape.transfers && draws < 50 * shape.transfers; ++draws) {
    std::optional<RandomTransfer> t = random_transfer(phase.topology, shape, rng);
    if (!t) continue;
    t->source = phase.source_end[t->sender];
    if (!zur_exchange::patch_sender_address(t->plan->sender, t->source)) continue;
    for (std::size_t k = 0; k < t->receivers.size(); ++k) {
      const std::uint32_t destination = phase.destination_end[t->receivers[k]];
      t->destinations.push_back(destination);
      EXPECT_EQ(point_receiver_row_at(t->plan->receivers[k], destination), 1) << "seed " << seed;
    }
    auto prepared = t->plan->prepare();
    if (!prepared) continue;
    t->prepared = std::move(*prepared);
    const std::uint32_t minimum = random_below(rng, 4) == 0 ? random_below(rng, 300) : 0;
    auto offset = builder.earliest_transfer_offset(t->sender, t->companions, t->receivers, t->prepared, t->words, minimum);
    if (!offset) continue;
    auto timing = builder.append_transfer_at(t->sender, t->companions, t->receivers, t->prepared, *offset, t->words);
    if (!timing) continue;
    t->offset = *offset;
    t->timing = std::move(*timing);
    phase.source_end[t->sender] += (t->payload_bytes() + kRangeGap + 7) & ~7u;
    for (std::size_t k = 0; k < t->receivers.size(); ++k) {
      phase.destination_end[t->receivers[k]] = t->destinations[k] + ((t->payload_bytes() + kRangeGap + 7) & ~7u);
    }
    phase.transfers.push_back(std::move(*t));
  }
  auto programs = builder.finish();
  EXPECT_TRUE(programs.has_value()) << "seed " << seed;
  if (programs) phase.programs = std::move(*programs);
  return phase;
}

// The words the destination area of a logical tile (its destination ranges
// and the gaps around them) must hold after the phase, from a harness placed
// the same way that has not run.
inline std::vector<std::uint32_t> expected_destination_area(const RandomPhase& phase, PhaseHarness& before,
                                                            std::uint16_t logical) {
  const std::uint16_t id = phase.physical(logical);
  std::vector<std::uint32_t> expected = before.read(id, kRandomDestinationBase, destination_area_words(phase, logical));
  for (const RandomTransfer& x : phase.transfers) {
    for (std::size_t k = 0; k < x.receivers.size(); ++k) {
      if (x.receivers[k] != logical) continue;
      const std::vector<std::uint32_t> source = before.read(phase.physical(x.sender), x.source, x.payload_bytes() / 4);
      std::copy(source.begin(), source.end(), expected.begin() + (x.destinations[k] - kRandomDestinationBase) / 4);
    }
  }
  return expected;
}

// Every destination area as expected.
inline bool destinations_hold_their_sources(const RandomPhase& phase, PhaseHarness& before, PhaseHarness& after) {
  for (std::uint16_t t = 0; t < phase.destination_end.size(); ++t) {
    const std::uint16_t id = phase.physical(t);
    if (after.tiles.count(id) == 0) continue;
    if (after.read(id, kRandomDestinationBase, destination_area_words(phase, t)) != expected_destination_area(phase, before, t)) {
      return false;
    }
  }
  return true;
}

// Everything an exchange phase can change on a tile.
struct TileSnapshot {
  std::uint16_t id = 0;
  std::uint64_t cycles = 0;
  std::uint32_t state = 0;
  std::uint32_t program_counter = 0;
  std::uint32_t status = 0;
  std::array<std::uint32_t, 9> exchange_csr{};
  std::uint32_t debug_pointer = 0;
  std::uint32_t debug_send_address = 0;
  std::uint32_t receive_error = 0;
  std::vector<TileFault> faults;
  std::vector<std::uint8_t> memory;

  bool operator==(const TileSnapshot&) const = default;
};

// The memory compared: the rows and every source and destination area.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> phase_memory_ranges(const RandomPhase& phase) {
  const std::uint32_t sources = *std::max_element(phase.source_end.begin(), phase.source_end.end());
  const std::uint32_t destinations = *std::max_element(phase.destination_end.begin(), phase.destination_end.end());
  return {{TileMemory::kBase, kRowAddress + 0x1000},
          {kRandomSourceBase, sources + 0x100},
          {kRandomDestinationBase, destinations + 0x100}};
}

inline std::vector<TileSnapshot> snapshot(PhaseHarness& h, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  std::vector<TileSnapshot> out;
  for (auto& [id, t] : h.tiles) {
    TileSnapshot s{id,
                   t->cycles,
                   t->supervisor().state,
                   t->supervisor().program_counter,
                   t->supervisor().status,
                   t->exchange_csr,
                   t->debug.exchange[0],
                   t->debug.exchange[1],
                   t->debug.receive_error,
                   t->new_faults,
                   {}};
    for (const auto& [from, to] : ranges) {
      const std::size_t at = s.memory.size();
      s.memory.resize(at + (to - from));
      t->memory.read(from, std::span(s.memory).subspan(at));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zur_sim::device::fabric::testing
