// Small hand-made exchange phases for the replay tests: activities written
// out by hand, so the expected words can be worked out on paper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel_replay_test {

using Kind = zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::ExchangeActivity;

inline zur_elf::Toolchain replay_toolchain() { return zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk()); }
inline std::filesystem::path replay_runtime_source() {
  return zur_common::testing::source_dir() / "device/static_runtime.S";
}

inline ExchangeActivity activity(std::uint32_t transfer, Kind kind, std::uint32_t start, std::uint32_t ready,
                                 std::uint32_t end, std::uint32_t address, std::uint32_t words) {
  ExchangeActivity a;
  a.transfer = transfer;
  a.kind = kind;
  a.start = start;
  a.ready = ready;
  a.end = end;
  a.address = address;
  a.words = words;
  return a;
}

// One row of its own per tile with activities; row value 0x100 x tile.
inline zur_codegen::exchange::PhysicalExchangePhase phase_of(std::vector<std::vector<ExchangeActivity>> activities) {
  zur_codegen::exchange::PhysicalExchangePhase phase;
  phase.horizon = 40;
  for (std::size_t t = 0; t < activities.size(); ++t) {
    const bool active = !activities[t].empty();
    phase.active_tiles.push_back(active);
    phase.rows.push_back(active ? std::vector<std::uint32_t>{0x50000000u + static_cast<std::uint32_t>(t), 0x43A00000}
                                : std::vector<std::uint32_t>{0x43A00000});
    phase.receive_bases.push_back(0x100 * static_cast<std::uint32_t>(t));
    phase.row_patches.emplace_back();
    phase.outgoing_bases.emplace_back();
  }
  phase.activities = std::move(activities);
  return phase;
}

// Tile 0 sends two words to tiles 1 and 2; tile 1 forwards the second one to
// tile 3, starting in the cycle in which it finishes receiving it; tile 0 is
// also busy as a pair partner for transfer 1.
inline zur_codegen::exchange::PhysicalExchangePhase forwarding_phase() {
  return phase_of({
      {activity(0, Kind::Send, 0, 10, 8, 0x60000, 2), activity(1, Kind::PartnerBusy, 12, 18, 18, 0x64000, 1)},
      {activity(0, Kind::Receive, 5, 14, 12, 0x61000, 2), activity(1, Kind::Send, 12, 20, 18, 0x61004, 1)},
      {activity(0, Kind::Receive, 5, 14, 12, 0x62000, 2)},
      {activity(1, Kind::Receive, 15, 24, 22, 0x63000, 1)},
  });
}

// The same activities with rows the package builder takes as they are: only
// tile 0 has a row of its own.
inline zur_codegen::exchange::PhysicalExchangePhase packagable_forwarding_phase() {
  auto physical = forwarding_phase();
  for (std::size_t t = 0; t < physical.rows.size(); ++t) {
    physical.rows[t] = {0x43A00000};
    physical.active_tiles[t] = false;
  }
  physical.active_tiles[0] = true;
  physical.rows[0] = {0x50000000, 0x43A00000};
  return physical;
}

}  // namespace quorvel_replay_test
