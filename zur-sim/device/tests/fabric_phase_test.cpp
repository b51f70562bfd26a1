// The reference engine on the transfer shapes the encoder builds: rows run
// from their templates (leading Sync 3) on real tiles, and words must land
// exactly as the rows time them. Template rows arm the receive pointer on the
// cycle the first word is written and end the mux selection on the cycle
// after the last capture, so a timing fault of one cycle shows up as a
// violation or a wrong word.
#include <gtest/gtest.h>

#include <vector>

#include "zur-common/debug.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/tests/fabric_phase_fixture.hpp"

namespace zur_sim::device::fabric {
namespace {

using testing::counting_words;
using testing::PhaseHarness;

const zur_exchange::Topology& z600() {
  static const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  return topology;
}

constexpr std::uint32_t kSource = 0x60000;

// A point-to-point transfer from physical 0x000 (logical 0) to 0x002 (logical 1).
void place_point_to_point(PhaseHarness& h, std::uint32_t count, std::uint32_t destination) {
  auto plan = z600().point_to_point(0, 1, count);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kSource).has_value());
  auto receiver = zur_exchange::finalize_point_receiver(plan->receiver, 0x000);
  ASSERT_TRUE(receiver.has_value());
  h.place_row(0x000, plan->sender);
  h.place_row(0x002, *receiver);
  h.fill(0x000, kSource, counting_words(count, 0x1000));
  // Point-to-point rows keep pointer value 0 and put the destination in A4.
  h.tile(0x002).exchange_csr[4] = destination;
}

TEST(FabricPhase, PointToPointOneWord) {
  PhaseHarness h;
  place_point_to_point(h, 1, 0x70000);
  EXPECT_EQ(h.run(), std::vector<Violation>{});
  EXPECT_EQ(h.read(0x002, 0x70000, 1), counting_words(1, 0x1000));
  EXPECT_EQ(h.tile(0x002).exchange_csr[2], 0x70004u);
  EXPECT_EQ(h.returned_at(0x002), 171u);
  EXPECT_EQ(h.returned_at(0x000), 141u);
  EXPECT_EQ(h.tile(0x000).exchange_csr[8], kSource + 4);
  EXPECT_EQ(h.tile(0x002).supervisor().program_counter, testing::kReturnAddress);
  EXPECT_EQ(h.tile(0x000).supervisor().program_counter, testing::kReturnAddress);
  EXPECT_EQ(h.tile(0x002).debug.exchange[0], 0x70004u);
}

TEST(FabricPhase, LargestPairLandsEveryWordInOrder) {
  PhaseHarness h;
  place_point_to_point(h, 4148, 0x80000);
  EXPECT_EQ(h.run(), std::vector<Violation>{});
  EXPECT_EQ(h.read(0x002, 0x80000, 4148), counting_words(4148, 0x1000));
  EXPECT_EQ(h.tile(0x002).exchange_csr[2], 0x80000u + 4 * 4148);
}

TEST(FabricPhase, TenWordMulticastToTwoRows) {
  PhaseHarness h;
  auto plan = z600().multicast(0, std::vector<std::uint16_t>{1, 2}, 10, 0);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kSource).has_value());
  h.place_row(0x000, plan->sender);
  const std::uint16_t receivers[] = {0x002, 0x040};
  const std::uint32_t destinations[] = {0x70000, 0x74000};
  for (int i = 0; i < 2; ++i) {
    auto row = plan->receivers[i];
    // The receive pointer (word 3 for short transfers) takes its real address.
    row[3] = (row[3] & ~0x7FFFFu) | (destinations[i] >> 2);
    h.place_row(receivers[i], row);
  }
  h.fill(0x000, kSource, counting_words(10, 7));
  EXPECT_EQ(h.run(), std::vector<Violation>{});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.read(receivers[i], destinations[i], 10), counting_words(10, 7));
  // The last words land at 65 and 64; each row returns after its delay.
  EXPECT_EQ(h.returned_at(0x002), 71u);
  EXPECT_EQ(h.returned_at(0x040), 70u);
  EXPECT_EQ(h.returned_at(0x000), 41u);
}

}  // namespace
}  // namespace zur_sim::device::fabric
