// A one-phase exchange package for the executing device: tile 0 sends words
// to tile 2 (physical 0x000 -> 0x002) from rows the exchange encoder builds,
// the other tiles of the loader batch sit the phase out at an ordinary
// barrier. Tests corrupt single row words to provoke the fabric's faults; the
// rows carry "exchange row" debug regions so that the failure diagnostics can
// decode them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/tests/hand_package.hpp"

namespace zur_sim::device::testing {

inline constexpr std::uint32_t kPairTiles = 64;  // one complete loader batch
inline constexpr std::uint32_t kPairRow = 0x5E000;
inline constexpr std::uint32_t kPairSource = 0x60000;
inline constexpr std::uint32_t kPairDestination = 0x70000;
// The setup patch's offsets and values, and the SEND word it rewrites.
inline constexpr std::uint32_t kPairPatchOffsets = 0x61000;
inline constexpr std::uint32_t kPairPatchValues = 0x61100;
inline constexpr std::uint32_t kPairSendWordIndex = 2;

struct PairRowEdits {
  // Applied to the sender's and the receiver's rows as placed in the package.
  std::function<void(std::vector<std::uint32_t>&)> sender{};
  std::function<void(std::vector<std::uint32_t>&)> receiver{};
};

// Tile 0 sends `count` words 0xA000 + k to tile 2, which receives them at
// `receive_base` (its A4). With `setup_patch` the sender's row is placed with
// source address 0 and a setup patch writes the addressed SEND before the
// phase.
inline zur_package::Application pair_package(std::uint32_t count, std::uint32_t receive_base, bool setup_patch = false,
                                             const PairRowEdits& edits = {}) {
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  auto plan = topology.point_to_point(0, 1, count);
  EXPECT_TRUE(plan.has_value());
  const zur_exchange::NineWordRow unpatched = plan->sender;
  EXPECT_TRUE(zur_exchange::patch_sender_address(plan->sender, kPairSource).has_value());
  const auto receiver = zur_exchange::finalize_point_receiver(plan->receiver, 0x000);
  EXPECT_TRUE(receiver.has_value());
  std::vector<std::uint32_t> rows[3];
  auto app = hand_package(kPairTiles, [&](std::uint32_t t) {
    TileProgram p;
    if (t == 0 || t == 2) {
      if (t == 0 && setup_patch) {
        p.code.setzi(2, kPairRow).setzi(3, kPairPatchOffsets).setzi(4, kPairPatchValues).setzi(5, 1);
        p.code.call("tarnwick_static_patch_row", 9);
        p.data.push_back(DataBlock{kPairPatchOffsets, {4 * kPairSendWordIndex}});
        p.data.push_back(DataBlock{kPairPatchValues, {plan->sender[kPairSendWordIndex]}});
      }
      // A4 <- the receive base, A7 <- 0, then call the row (Sync 3 first).
      p.code.setzi(8, t == 2 ? receive_base : 0).word(0x438080A4).word(0x43F080A7).call(kPairRow);
      const auto& row = t == 0 ? (setup_patch ? unpatched : plan->sender) : *receiver;
      std::vector<std::uint32_t> words(row.begin(), row.end());
      const auto& edit = t == 0 ? edits.sender : edits.receiver;
      if (edit) edit(words);
      rows[t] = words;
      p.data.push_back(DataBlock{kPairRow, words});
      if (t == 0) {
        std::vector<std::uint32_t> payload;
        for (std::uint32_t k = 0; k < count; ++k) payload.push_back(0xA000 + k);
        p.data.push_back(DataBlock{kPairSource, payload});
      }
    } else {
      p.code.word(0x40C00000).word(0x41800001);
    }
    p.code.complete();
    return p;
  });
  for (const std::uint32_t t : {0u, 2u}) {
    app.debug_regions.push_back({"exchange row", t, kPairRow, static_cast<std::uint32_t>(4 * rows[t].size())});
  }
  return app;
}

}  // namespace zur_sim::device::testing
