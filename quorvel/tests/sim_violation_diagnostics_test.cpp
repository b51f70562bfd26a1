// Exchange faults on the executing simulated device as the failure
// diagnostics show them: a one-phase package with one corrupted row word (or a
// receive base the fabric must refuse) stops the receiver, and the text names
// it in state 2 with the program counter at the row word executing then, its
// receive error by name and the decoded row around that word.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/device_failure_diagnostics.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"
#include "zur-sim/device/tests/fabric_pair_package.hpp"
#include "zur-sim/device/tests/fabric_v1_package.hpp"

namespace {

namespace sim_testing = zur_sim::device::testing;
using zur_driver::TileException;
using zur_driver::TileExchangeReceiveError;

constexpr std::uint32_t row_word(std::uint32_t index) { return sim_testing::kPairRow + 4 * index; }

struct FaultCase {
  const char* name;
  std::uint16_t tile;
  std::uint32_t count;
  std::uint32_t receive_base;
  sim_testing::PairRowEdits edits;
  std::uint32_t program_counter;
  TileException exception;
  TileExchangeReceiveError receive_error;
  const char* receive_error_name;
};

std::function<void(std::vector<std::uint32_t>&)> replace_word(std::uint32_t index, std::uint32_t word) {
  return [=](std::vector<std::uint32_t>& row) { row.at(index) = word; };
}

// The end of the tile's "exchange row" region.
std::uint32_t row_end(const zur_package::Application& app, std::uint16_t tile) {
  for (const auto& region : app.debug_regions) {
    if (region.name == "exchange row" && region.tile == tile) return region.start + region.size;
  }
  return 0;
}

// What the device and the failure diagnostics show of one stopped tile.
struct StoppedTile {
  std::uint16_t tile;
  std::uint32_t program_counter;
  TileException exception;
  TileExchangeReceiveError receive_error;
  const char* receive_error_name;
};

class SimViolationDiagnostics : public sim_testing::ExecutingDeviceTest {
 protected:
  // Loads `app`, which stops exactly `stopped.tile` with an exchange
  // violation while every other tile of the batch completes, and checks the
  // device's reads and the diagnostics text.
  void expect_stopped_tile_shown(const zur_driver::Device& device, const zur_package::Application& app,
                                 const StoppedTile& c) {
    std::vector<std::string> events =
        zur_common::testing::logged_events("error", [&] { (void)load(device, app); });
    EXPECT_TRUE(std::ranges::any_of(events, [&](const std::string& e) {
      return e.find("exchange violation") != std::string::npos &&
             e.find(fmt::format("tile={}", c.tile)) != std::string::npos;
    })) << ::testing::PrintToString(events);
    ASSERT_EQ(*device.tile_context_state(c.tile, 0), 2u);
    EXPECT_EQ(zur_driver::tile_exception_of_status(*device.read_tile_context_status(c.tile, 0)), c.exception);
    EXPECT_EQ(*device.tile_exchange_receive_error(c.tile), c.receive_error);
    EXPECT_EQ(*device.read_tile_program_counter(c.tile, 0), c.program_counter);

    const std::string text = quorvel::device_failure_diagnostics(device, app);
    EXPECT_THAT(text, ::testing::StartsWith(fmt::format(
                          "counts=[{}, 0, 1, 0] firstUnexpected=[({}, 2)] contexts=[({}, 2, Some(Ok({})), Ok({}), ",
                          sim_testing::kPairTiles - 1, c.tile, c.tile, zur_common::debug_string(c.exception),
                          c.program_counter)));
    EXPECT_THAT(text, ::testing::HasSubstr(fmt::format(
                          "exchangeRow=0x{:x}..0x{:x} pc=0x{:x} readbackDifferences=0 firstDifferences=[] ",
                          sim_testing::kPairRow, row_end(app, c.tile), c.program_counter)));
    // The decode marks the row word at the program counter.
    EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("> 0x{:05x} cycles=", c.program_counter)));
    EXPECT_THAT(text, ::testing::HasSubstr("actualDecode=None"));
    // Receive error, then the six idle workers and no stopped worker.
    EXPECT_THAT(text, ::testing::EndsWith(
                          fmt::format("Ok({}), Ok([0, 0, 0, 0, 0, 0]), [])]", c.receive_error_name)));
  }
};

TEST_F(SimViolationDiagnostics, TheStoppedReceiverIsShownWithItsReceiveErrorAndDecodedRow) {
  const std::vector<FaultCase> cases = {
      // The sender's SEND without its direction bits: the receiver's mux captures a cycle that sends it nothing.
      {"send without its direction", 2, 1, sim_testing::kPairDestination,
       {.sender = [](std::vector<std::uint32_t>& row) { row.at(sim_testing::kPairSendWordIndex) &= ~3u; }}, row_word(2),
       TileException::ExchangeError, TileExchangeReceiveError::Configuration, "Configuration"},
      {"pointer never armed", 2, 1, sim_testing::kPairDestination, {.receiver = replace_word(3, 0x40A00000 | 50)},
       row_word(4), TileException::ExchangeError, TileExchangeReceiveError::Configuration, "Configuration"},
      {"receive write beyond SRAM", 2, 1, 0xE8000, {}, row_word(4), TileException::ExchangeError,
       TileExchangeReceiveError::Address, "Address"},
      {"receive write into the executing row's element", 2, 1, 0x5F000, {}, row_word(4), TileException::ExchangeError,
       TileExchangeReceiveError::InstructionFetchClash, "InstructionFetchClash"},
      {"mux value that names no tile", 2, 1, sim_testing::kPairDestination, {.receiver = replace_word(1, 0x641C0610)},
       row_word(2), TileException::InvalidExchangeConfiguration, TileExchangeReceiveError::Configuration,
       "Configuration"},
      {"Return with a word in flight", 2, 1, sim_testing::kPairDestination, {.receiver = replace_word(3, 0x43A00000)},
       row_word(3), TileException::ExchangeError, TileExchangeReceiveError::Configuration, "Configuration"},
      // Tile 0 receives its own stream (latency -29): the mux selecting from
      // cycle 10 takes word 28 first and writes it 52 cycles later, when the
      // send reads word 52, so a destination 52 words on races. Tile 2 only
      // takes part in the phase.
      {"self-receive writes the word its send reads", 0, 64, sim_testing::kPairDestination,
       {.sender =
            [](std::vector<std::uint32_t>& row) {
              row = {0x41800003,
                     0x60000000 | ((sim_testing::kPairSource + 4 * 52) >> 2),
                     0x64000000 | (8 << 14),
                     0x78000000 | (27 << 21) | ((sim_testing::kPairSource / 4) << 3) | 1,
                     0x70100000 | (28 << 21) | 0x640,
                     0x40A00000 | 23,
                     0x43A00000};
            },
        .receiver = [](std::vector<std::uint32_t>& row) { row = {0x41800003, 0x43A00000}; }},
       row_word(4), TileException::MemoryConflict, TileExchangeReceiveError::DataBreak, "DataBreak"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    zur_driver::Device device = ready();
    const auto app = sim_testing::pair_package(c.count, c.receive_base, false, c.edits);
    expect_stopped_tile_shown(device, app, {c.tile, c.program_counter, c.exception, c.receive_error, c.receive_error_name});
    expected_violations = sim->violations();
  }
}

// Two senders on one bus: the paired send's partner sends in the middle of
// it and is stopped at its SEND, having neither received nor sent a word.
TEST_F(SimViolationDiagnostics, TheSenderOnABusThePairedSendHoldsIsShownWithAnInstructionClash) {
  zur_driver::Device device = ready();
  const auto app = sim_testing::paired_clash_package();
  expect_stopped_tile_shown(device, app,
                            {sim_testing::kClashPartner, row_word(sim_testing::kClashPartnerSendIndex),
                             TileException::ExchangeError, TileExchangeReceiveError::InstructionClash,
                             "InstructionClash"});
  // Debug words 10 and 11: no receive pointer was set and no send word was read.
  EXPECT_EQ(*device.tile_exchange_state(sim_testing::kClashPartner), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  // The paired sender's A8 went through every item.
  EXPECT_EQ(device.tile_exchange_state(sim_testing::kClashSender)->second,
            sim_testing::kPairSource + 8 * sim_testing::kClashItems);
  expected_violations = sim->violations();
}

}  // namespace
