// A one-phase package for the executing device in which a tile sends on a bus
// a paired send already holds: physical 0x000 sends paired 64-bit items to
// the pair 0x004 (early) and 0x006 (late), and its own pair partner 0x002
// sends one word while the pair's buses carry the items. The fabric stops the
// partner; the paired transfer itself completes. The other tiles of the
// loader batch sit the phase out at an ordinary barrier. The rows carry
// "exchange row" debug regions so that the failure diagnostics can decode
// them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/fabric/plan_word.hpp"
#include "zur-sim/device/tests/fabric_pair_package.hpp"
#include "zur-sim/device/tests/hand_package.hpp"

namespace zur_sim::device::testing {

inline constexpr std::uint32_t kClashItems = 64;
inline constexpr std::uint16_t kClashSender = 0x000;
inline constexpr std::uint16_t kClashPartner = 0x002;
inline constexpr std::uint16_t kClashEarly = 0x004;
inline constexpr std::uint16_t kClashLate = 0x006;
inline constexpr std::uint32_t kClashEarlyDestination = 0x70000;
inline constexpr std::uint32_t kClashLateDestination = 0x74000;
// The partner's row: Sync 3, a delay, one SEND of direction 1, Return.
inline constexpr std::uint32_t kClashPartnerSendIndex = 2;

// Logical tiles 0..3 on physical 0x000, 0x002, 0x004 and 0x006: two physical
// pairs in row 0, all inside one loader batch.
inline const zur_exchange::Topology& clash_topology() {
  static const zur_exchange::Topology topology = [] {
    auto t = zur_exchange::Topology::create({kClashSender, kClashPartner, kClashEarly, kClashLate});
    if (!t) fail_fixture("clash topology");
    return *t;
  }();
  return topology;
}

// Phase cycle at which the row's first sending word issues (the phase clock
// counts every plan word's cycles from the row's Sync 3).
inline std::uint32_t first_send_cycle(std::span<const std::uint32_t> row) {
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const fabric::PlanWord p = fabric::decode_plan_word(row[i], i + 1 < row.size() ? row[i + 1] : 0);
    if (p.send_words > 0 && p.send_control != 0) return cycle;
    if (p.kind == fabric::PlanKind::Return) break;
    cycle += p.cycles;
    if (p.kind == fabric::PlanKind::SendPicPair) ++i;
  }
  fail_fixture("row without a send");
  return 0;
}

// The partner's row, its SEND issuing in the middle of the paired send.
inline std::vector<std::uint32_t> clash_partner_row(std::uint32_t paired_start) {
  const std::uint32_t target = paired_start + kClashItems / 2;
  for (std::uint32_t d = 0; d < 0x1000; ++d) {
    const std::uint32_t delay = 0x40A00000 | d;
    if (fabric::decode_plan_word(delay, 0).cycles == target) {
      return {0x41800003, delay, 0x78000000 | ((kPairSource / 4) << 3) | 1, 0x43A00000};
    }
  }
  fail_fixture("no delay reaches the paired send");
  return {};
}

// With `partner_sends` false the partner only sits the phase out, and the
// paired transfer runs clean.
inline zur_package::Application paired_clash_package(bool partner_sends = true) {
  auto plan = clash_topology().paired_multicast(0, std::vector<std::uint16_t>{2, 3}, kClashItems);
  EXPECT_TRUE(plan.has_value());
  EXPECT_TRUE(zur_exchange::patch_sender_address(plan->sender, kPairSource).has_value());
  const std::vector<std::uint32_t> sender(plan->sender.begin(), plan->sender.end());
  const std::vector<std::uint32_t> partner = clash_partner_row(first_send_cycle(sender));
  const auto row_of = [&](std::uint32_t t) -> std::vector<std::uint32_t> {
    switch (t) {
      case kClashSender: return sender;
      case kClashPartner: return partner;
      case kClashEarly: return {plan->receivers[0].begin(), plan->receivers[0].end()};
      case kClashLate: return {plan->receivers[1].begin(), plan->receivers[1].end()};
      default: return {};
    }
  };
  const auto receive_base = [](std::uint32_t t) {
    return t == kClashEarly ? kClashEarlyDestination : t == kClashLate ? kClashLateDestination : 0;
  };
  const auto takes_part = [&](std::uint32_t t) { return !row_of(t).empty() && (partner_sends || t != kClashPartner); };
  auto app = hand_package(kPairTiles, [&](std::uint32_t t) {
    TileProgram p;
    if (takes_part(t)) {
      // A4 <- the receive base, A7 <- 0, then call the row (Sync 3 first).
      p.code.setzi(8, receive_base(t)).word(0x438080A4).word(0x43F080A7).call(kPairRow);
      p.data.push_back(DataBlock{kPairRow, row_of(t)});
      if (t == kClashSender) {
        std::vector<std::uint32_t> payload;
        for (std::uint32_t k = 0; k < 2 * kClashItems; ++k) payload.push_back(0xB000 + k);
        p.data.push_back(DataBlock{kPairSource, payload});
      }
    } else {
      p.code.word(0x40C00000).word(0x41800001);
    }
    p.code.complete();
    return p;
  });
  for (const std::uint32_t t : {kClashSender, kClashPartner, kClashEarly, kClashLate}) {
    if (takes_part(t)) {
      app.debug_regions.push_back({"exchange row", t, kPairRow, static_cast<std::uint32_t>(4 * row_of(t).size())});
    }
  }
  return app;
}

}  // namespace zur_sim::device::testing
