// Tiles that stop or never finish on the executing simulated device, as the
// completion check and the failure diagnostics report them: a word no
// instruction family knows, a failed word comparison, a tile that runs away,
// and a corrupted jump in the generated program of a compiled package.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel/device_failure_diagnostics.hpp"
#include "quorvel/diagnose_completion.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"

namespace sim_stopped_tile_diagnostics_test {

namespace {

using namespace std::chrono_literals;
namespace sim_testing = zur_sim::device::testing;
using zur_driver::TileException;

constexpr std::uint32_t kStopTiles = 64;

struct StopCase {
  const char* name;
  // Tile 2's program; the others complete.
  std::function<void(sim_testing::TileProgram&)> program;
  std::uint32_t program_counter;
  TileException exception;
};

class SimStoppedTileDiagnostics : public sim_testing::ExecutingDeviceTest {};

// The failing tile stops in state 2 at the word that failed, the check fails
// naming only that tile, and the diagnostics show the same program counter.
TEST_F(SimStoppedTileDiagnostics, AStoppedTileFailsTheCheckAndIsShownAtItsProgramCounter) {
  const std::vector<StopCase> cases = {
      {"unknown word", [](sim_testing::TileProgram& p) { p.code.word(0x00000000); }, sim_testing::kCodeAddress,
       TileException::InvalidInstruction},
      {"failed word comparison",
       [](sim_testing::TileProgram& p) {
         p.data = {{0x60000, {1, 2}}, {0x60100, {1, 3}}};
         p.code.setzi(2, 0x60000).setzi(3, 0x60000).setzi(4, 0x60100).setzi(5, 2).call("static_assert_equal_u32");
       },
       0, TileException::DataBreak},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    zur_driver::Device device = ready();
    const auto app = sim_testing::hand_package(kStopTiles, [&](std::uint32_t t) {
      sim_testing::TileProgram p;
      if (t == 2) c.program(p);
      p.code.complete();
      return p;
    });
    ASSERT_TRUE(load(device, app).has_value());
    ASSERT_EQ(*device.tile_context_state(2, 0), 2u);
    EXPECT_EQ(zur_driver::tile_exception_of_status(*device.read_tile_context_status(2, 0)), c.exception);
    EXPECT_EQ(*device.read_tile_word(2, sim_testing::kCompletionWord), 0u);
    const auto pc = device.read_tile_program_counter(2, 0);
    ASSERT_TRUE(pc.has_value());
    if (c.program_counter != 0) {
      EXPECT_EQ(*pc, c.program_counter);
    }

    const auto checked = quorvel::diagnose_completion(device, app, 1ms);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message,
              fmt::format("supervisors did not complete: counts=[{}, 0, 1, 0] firstUnexpected=[(2, 2)]", kStopTiles - 1));
    EXPECT_THAT(quorvel::device_failure_diagnostics(device, app),
                ::testing::StartsWith(fmt::format(
                    "counts=[{}, 0, 1, 0] firstUnexpected=[(2, 2)] contexts=[(2, 2, Some(Ok({})), Ok({}), ",
                    kStopTiles - 1, zur_common::debug_string(c.exception), *pc)));
  }
}

// A tile that jumps to itself never reaches the initial barrier: it is parked
// still running, the load's wait times out, and the diagnostics show where it
// loops among the tiles waiting for it.
TEST_F(SimStoppedTileDiagnostics, ARunawayTileIsShownAtItsProgramCounter) {
  const std::uint32_t entry = sim_testing::linked_runtime().entry;
  sim->set_runaway_limit(1000);
  zur_driver::Device device = ready(fmt::format("sim:z600,flip=3@0x4C010^0x{:x}", entry ^ 0x4C010));
  const auto app = sim_testing::hand_package(kStopTiles, [](std::uint32_t) {
    sim_testing::TileProgram p;
    p.code.complete();
    return p;
  });
  std::expected<void, zur_driver::DriverError> loaded;
  (void)zur_common::testing::logged_events("error", [&] { loaded = load(device, app); });
  ASSERT_FALSE(loaded.has_value());
  const std::string text = quorvel::device_failure_diagnostics(device, app);
  // Every tile is still running: the others wait at the barrier tile 3 never reaches.
  EXPECT_THAT(text, ::testing::StartsWith(fmt::format("counts=[0, {}, 0, 0] ", kStopTiles)));
  EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("(3, 1, None, Ok({}), ", 0x4C010)));
  EXPECT_TRUE(sim->faults().empty());
}

}  // namespace

namespace {

namespace rt = quorvel_road_test;

// The words of the "generated tile program" debug region of the image of
// physical tile `tile`, with the region's start.
struct GeneratedProgram {
  std::uint32_t start = 0;
  std::vector<std::uint32_t> words;
};

GeneratedProgram generated_program(const zur_package::Application& application, std::uint32_t tile) {
  for (const auto& region : application.debug_regions) {
    if (region.name != "generated tile program" || region.tile >= application.tiles.size()) continue;
    const auto& image = application.tiles[region.tile];
    if (image.physical_tile != tile) continue;
    for (const auto& segment : image.segments) {
      if (region.start < segment.address || region.start + region.size > segment.address + segment.data.size()) continue;
      GeneratedProgram program{region.start, std::vector<std::uint32_t>(region.size / 4)};
      std::memcpy(program.words.data(), segment.data.data() + (region.start - segment.address), region.size / 4 * 4);
      return program;
    }
  }
  return {};
}

// The runtime-only package as the program compiles it: tile 5's jump into the
// completion routine made a Return jumps through r10, which holds 0.
TEST(SimCompiledProgramCorruption, AReturnInPlaceOfTheJumpLeavesTileFiveStopped) {
  const zur_package::Application& application = rt::runtime_only_package();
  const GeneratedProgram program = generated_program(application, 5);
  ASSERT_FALSE(program.words.empty());
  const auto jump = std::ranges::find(program.words, 0x43000000u);
  ASSERT_NE(jump, program.words.end());
  EXPECT_EQ(std::ranges::count(program.words, 0x43000000u), 1);
  const std::uint32_t address = program.start + 4 * static_cast<std::uint32_t>(jump - program.words.begin());

  zur_sim::device::register_simulated_backend();
  const auto earlier = zur_sim::device::installed_device();
  zur_sim::device::install_device(std::make_shared<zur_sim::device::SimulatedDevice>(std::nullopt));
  {
    const std::vector<std::uint8_t> capture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    auto runtime = zur_runtime::Runtime::open(fmt::format("sim:z600,flip=5@0x{:x}^0x{:x}", address, 0x43000000 ^ 0x43A00000),
                                              capture);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    runtime->device().set_clock(zur_driver::testing::FakeClock{}.clock());
    const std::string bootloader =
        zur_common::testing::read_text(zur_common::testing::built_sdk() / "bin/zur/tile_bootloader_cc_zur21.elf");
    auto loaded = runtime->load(application, std::vector<std::uint8_t>(bootloader.begin(), bootloader.end()),
                                application.host_exchange.initial_mark);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    const auto checked = quorvel::diagnose_completion(runtime->device(), application, 1ms);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, "supervisors did not complete: counts=[1471, 0, 1, 0] firstUnexpected=[(5, 2)]");
    // Program counter 0 lies in no segment: no code window, no row.
    EXPECT_THAT(quorvel::device_failure_diagnostics(runtime->device(), application),
                ::testing::StartsWith("counts=[1471, 0, 1, 0] firstUnexpected=[(5, 2)] contexts=[(5, 2, "
                                      "Some(Ok(InvalidProgramCounter)), Ok(0), "));
  }
  zur_sim::device::install_device(earlier);
}

}  // namespace

}  // namespace sim_stopped_tile_diagnostics_test
