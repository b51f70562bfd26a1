// Exchange phases on the executing device: tile programs set the bases, a
// row's leading Sync 3 starts the phase at the barrier's release, the fabric
// moves the words, and the tiles continue after their Return; a violation
// stops the offending tile so the driver's own reads explain it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zur-common/testing/logged_events.hpp"
#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"
#include "zur-sim/device/tests/fabric_pair_package.hpp"

namespace zur_sim::device::testing {
namespace {

using zur_driver::TileException;
using zur_driver::TileExchangeReceiveError;

constexpr std::uint32_t kPhaseTiles = kPairTiles;
constexpr std::uint32_t kRow = kPairRow;
constexpr std::uint32_t kSource = kPairSource;
constexpr std::uint32_t kDestination = kPairDestination;

class FabricDevice : public ExecutingDeviceTest {};

TEST_F(FabricDevice, PointToPointPhaseDeliversAndEveryTileCompletes) {
  zur_driver::Device device = ready();
  auto loaded = load(device, pair_package(5, kDestination));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(sim->sram_word(2, kDestination + 4 * k), 0xA000 + k) << k;
  EXPECT_EQ(states(device, kPhaseTiles), std::vector<std::uint32_t>(kPhaseTiles, 0));
  EXPECT_TRUE(sim->exchange_violations().empty());
  EXPECT_TRUE(sim->faults().empty());
}

// The fast engine takes the phase unless the path forces the reference
// engine; the words land alike.
TEST_F(FabricDevice, FabricOptionSelectsTheEngine) {
  for (const auto& [path, engine] : {std::pair<std::string, std::string>{"sim:z600", "engine=\"fast\""},
                                     {"sim:z600,fabric=reference", "engine=\"reference\""}}) {
    SCOPED_TRACE(path);
    std::vector<std::string> events = zur_common::testing::logged_events("debug", [&] {
      zur_driver::Device device = ready(path);
      auto loaded = load(device, pair_package(5, kDestination));
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    });
    for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(sim->sram_word(2, kDestination + 4 * k), 0xA000 + k) << k;
    const auto ran = std::ranges::find_if(events, [](const std::string& e) { return e.find("exchange phase ran") != std::string::npos; });
    ASSERT_NE(ran, events.end());
    EXPECT_NE(ran->find(engine), std::string::npos) << *ran;
    EXPECT_TRUE(sim->exchange_violations().empty());
  }
}

TEST_F(FabricDevice, SetupPatchAddressesTheSendBeforeThePhase) {
  zur_driver::Device device = ready();
  auto loaded = load(device, pair_package(3, kDestination, true));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(sim->sram_word(0x002, kDestination + 4 * k), 0xA000 + k) << k;
  // Exactly the named word changed.
  auto expected = zur_exchange::Topology::z600().point_to_point(0, 1, 3);
  ASSERT_TRUE(zur_exchange::patch_sender_address(expected->sender, kSource).has_value());
  for (std::uint32_t i = 0; i < expected->sender.size(); ++i) EXPECT_EQ(sim->sram_word(0, kRow + 4 * i), expected->sender[i]) << i;
  EXPECT_TRUE(sim->exchange_violations().empty());
}

TEST_F(FabricDevice, ReceiveWriteOutsideMemoryStopsTheReceiver) {
  zur_driver::Device device = ready();
  // The load's completion wait fails: tile 2 never completes.
  auto events = zur_common::testing::logged_events("error", [&] { (void)load(device, pair_package(1, 0xE8000)); });
  EXPECT_EQ(*device.tile_context_state(2, 0), 2u);
  EXPECT_EQ(zur_driver::tile_exception_of_status(*device.read_tile_context_status(2, 0)), TileException::ExchangeError);
  EXPECT_EQ(*device.tile_exchange_receive_error(2), TileExchangeReceiveError::Address);
  // The PC stands at the row's closing delay, executing when the write came.
  EXPECT_EQ(*device.read_tile_program_counter(2, 0), kRow + 16);
  // Debug words 10 and 11: A2 at the rejected address, A8 untouched.
  EXPECT_EQ(device.tile_exchange_state(2)->first, 0xE8000u);
  EXPECT_EQ(device.tile_exchange_state(0)->second, kSource + 4);
  ASSERT_EQ(sim->exchange_violations().size(), 1u);
  EXPECT_EQ(sim->exchange_violations()[0].kind, fabric::ViolationKind::Address);
  EXPECT_EQ(sim->exchange_violations()[0].phase_cycle, 165u);
  ASSERT_EQ(sim->faults().size(), 1u);
  EXPECT_EQ(sim->faults()[0].tile, 2);
  EXPECT_TRUE(std::ranges::any_of(events, [](const std::string& e) { return e.find("exchange violation") != std::string::npos; }));
}

}  // namespace
}  // namespace zur_sim::device::testing
