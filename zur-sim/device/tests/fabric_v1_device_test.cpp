// Two senders on one bus on the executing device: a paired send holds both
// buses of its pair, so the partner's own send in the middle of it stops the
// partner, while the items still reach both receivers of the paired
// multicast and every other tile completes.
#include <gtest/gtest.h>

#include <vector>

#include "zur-sim/device/tests/executing_fixture.hpp"
#include "zur-sim/device/tests/fabric_v1_package.hpp"

namespace zur_sim::device::testing {
namespace {

std::vector<std::uint32_t> clash_payload() {
  std::vector<std::uint32_t> words;
  for (std::uint32_t k = 0; k < 2 * kClashItems; ++k) words.push_back(0xB000 + k);
  return words;
}

std::vector<std::uint32_t> sram_words(const SimulatedDevice& sim, std::uint16_t tile, std::uint32_t address,
                                      std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t k = 0; k < count; ++k) out.push_back(sim.sram_word(tile, address + 4 * k));
  return out;
}

class FabricBusClash : public ExecutingDeviceTest {};

TEST_F(FabricBusClash, PartnerSendingDuringThePairedSendIsStoppedAndTheItemsStillLand) {
  for (const bool partner_sends : {false, true}) {
    SCOPED_TRACE(partner_sends ? "partner sends" : "partner sits the phase out");
    SetUp();
    zur_driver::Device device = ready();
    (void)load(device, paired_clash_package(partner_sends));
    // The paired transfer is untouched by the clash.
    EXPECT_EQ(sram_words(*sim, kClashEarly, kClashEarlyDestination, 2 * kClashItems), clash_payload());
    EXPECT_EQ(sram_words(*sim, kClashLate, kClashLateDestination, 2 * kClashItems), clash_payload());
    EXPECT_EQ(device.tile_exchange_state(kClashSender)->second, kPairSource + 8 * kClashItems);
    for (const std::uint16_t t : {kClashSender, kClashEarly, kClashLate}) EXPECT_EQ(*device.tile_context_state(t, 0), 0u) << t;
    if (!partner_sends) {
      EXPECT_TRUE(sim->exchange_violations().empty());
      EXPECT_TRUE(sim->faults().empty());
      continue;
    }
    EXPECT_EQ(*device.tile_context_state(kClashPartner, 0), 2u);
    const auto found = sim->exchange_violations();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].tile, kClashPartner);
    EXPECT_EQ(found[0].kind, fabric::ViolationKind::BusClash);
    EXPECT_EQ(found[0].program_counter, kPairRow + 4 * kClashPartnerSendIndex);
    ASSERT_EQ(sim->faults().size(), 1u);
    EXPECT_EQ(sim->faults()[0].tile, kClashPartner);
    expected_violations = sim->violations();
  }
}

}  // namespace
}  // namespace zur_sim::device::testing
