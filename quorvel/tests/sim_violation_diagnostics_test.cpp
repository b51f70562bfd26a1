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
#include "zur-common/testing/logged_events.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"
#include "zur-sim/device/tests/fabric_pair_package.hpp"

namespace {

namespace sim_testing = zur_sim::device::testing;
using zur_driver::TileException;
using zur_driver::TileExchangeReceiveError;

constexpr std::uint32_t row_word(std::uint32_t index) { return sim_testing::kPairRow + 4 * index; }

struct FaultCase {
  const char* name;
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

class SimViolationDiagnostics : public sim_testing::ExecutingDeviceTest {};

TEST_F(SimViolationDiagnostics, TheStoppedReceiverIsShownWithItsReceiveErrorAndDecodedRow) {
  const std::vector<FaultCase> cases = {
      // The sender's SEND without its direction bits: the receiver's mux captures a cycle that sends it nothing.
      {"send without its direction", sim_testing::kPairDestination,
       {.sender = [](std::vector<std::uint32_t>& row) { row.at(sim_testing::kPairSendWordIndex) &= ~3u; }}, row_word(2),
       TileException::ExchangeError, TileExchangeReceiveError::Configuration, "Configuration"},
      {"pointer never armed", sim_testing::kPairDestination, {.receiver = replace_word(3, 0x40A00000 | 50)},
       row_word(4), TileException::ExchangeError, TileExchangeReceiveError::Configuration, "Configuration"},
      {"receive write beyond SRAM", 0xE8000, {}, row_word(4), TileException::ExchangeError,
       TileExchangeReceiveError::Address, "Address"},
      {"receive write into the executing row's element", 0x5F000, {}, row_word(4), TileException::ExchangeError,
       TileExchangeReceiveError::InstructionFetchClash, "InstructionFetchClash"},
      {"mux value that names no tile", sim_testing::kPairDestination, {.receiver = replace_word(1, 0x641C0610)},
       row_word(2), TileException::InvalidExchangeConfiguration, TileExchangeReceiveError::Configuration,
       "Configuration"},
      {"Return with a word in flight", sim_testing::kPairDestination, {.receiver = replace_word(3, 0x43A00000)},
       row_word(3), TileException::ExchangeError, TileExchangeReceiveError::Configuration, "Configuration"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    zur_driver::Device device = ready();
    const auto app = sim_testing::pair_package(1, c.receive_base, false, c.edits);
    std::vector<std::string> events =
        zur_common::testing::logged_events("error", [&] { (void)load(device, app); });
    EXPECT_TRUE(std::ranges::any_of(events, [](const std::string& e) {
      return e.find("exchange violation") != std::string::npos;
    })) << ::testing::PrintToString(events);
    ASSERT_EQ(*device.tile_context_state(2, 0), 2u);
    EXPECT_EQ(zur_driver::tile_exception_of_status(*device.read_tile_context_status(2, 0)), c.exception);
    EXPECT_EQ(*device.tile_exchange_receive_error(2), c.receive_error);
    EXPECT_EQ(*device.read_tile_program_counter(2, 0), c.program_counter);

    const std::string text = quorvel::device_failure_diagnostics(device, app);
    EXPECT_THAT(text, ::testing::StartsWith(fmt::format(
                          "counts=[{}, 0, 1, 0] firstUnexpected=[(2, 2)] contexts=[(2, 2, Ok({}), ",
                          sim_testing::kPairTiles - 1, c.program_counter)));
    EXPECT_THAT(text, ::testing::HasSubstr(fmt::format(
                          "exchangeRow=0x{:x}..0x{:x} pc=0x{:x} readbackDifferences=0 firstDifferences=[] ",
                          sim_testing::kPairRow, sim_testing::kPairRow + 36, c.program_counter)));
    // The decode marks the row word at the program counter.
    EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("> 0x{:05x} cycles=", c.program_counter)));
    EXPECT_THAT(text, ::testing::HasSubstr("actualDecode=None"));
    // Receive error, then the six idle workers and no stopped worker.
    EXPECT_THAT(text, ::testing::EndsWith(
                          fmt::format("Ok({}), Ok([0, 0, 0, 0, 0, 0]), [])]", c.receive_error_name)));
    expected_violations = sim->violations();
  }
}

}  // namespace
