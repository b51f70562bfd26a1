// The completion check against the scripted simulated device: which
// supervisor states count as finished, the wait and its deadline on the
// device's clock, busy workers, and device errors that end the check.
#include "quorvel/diagnose_completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/supervisor_states.hpp"
#include "quorvel/tests/scripted_device_support.hpp"

namespace diagnose_completion_test {

namespace {

using namespace std::chrono_literals;
using quorvel_test::stopped_context;
using zur_sim::device::TileContext;

// The address of the completion symbol. A supervisor stopped exactly here with exception
// kInvalidPc and a completion word of 1 counts as finished; the cases below change these values
// one by one.
constexpr std::uint32_t kLabel = 0x4C010;
constexpr std::uint32_t kStateWord = 0x58000;
constexpr std::uint32_t kInvalidPc = 10;

// Three tiles whose physical ids differ from their list positions.
zur_package::Application three_tiles(bool with_label) {
  zur_package::Application app;
  for (std::uint32_t physical : {9u, 4u, 6u}) {
    zur_package::TileImage image;
    image.physical_tile = physical;
    image.runtime_state_address = kStateWord;
    app.tiles.push_back(image);
  }
  // This symbol is present in both variants, so the case without the label tests a missing entry
  // and not an empty table.
  app.debug_symbols.push_back({"tarnwick_static_start", 0x4C000});
  if (with_label) app.debug_symbols.push_back({"tarnwick_static_completed", kLabel});
  return app;
}

class DiagnoseCompletionTest : public quorvel_test::ScriptedDeviceTest {};

TEST_F(DiagnoseCompletionTest, WhichSupervisorStatesCountAsComplete) {
  struct Case {
    const char* name;
    bool with_label;
    TileContext supervisor;  // of tile 4; the others are idle
    std::uint32_t completion_word;
    std::optional<std::string> error;
  };
  // The counts are indexed by state: tiles 9 and 6 are idle, giving 2 in place 0, and tile 4 is in
  // state 3, giving 1 in place 3. The pairs after them are (physical tile, state).
  const std::string stuck = "supervisors did not complete: counts=[2, 0, 0, 1] firstUnexpected=[(4, 3)]";
  // The second row is the accepted stop at the label. Each row after it changes one thing, the
  // word, the symbol, the exception, the program counter or the state, and that alone must make
  // the check fail.
  const Case cases[] = {
      {"idle", true, TileContext{}, 0, std::nullopt},
      {"at the label with the word set", true, stopped_context(3, kLabel, kInvalidPc), 1, std::nullopt},
      {"completion word 2", true, stopped_context(3, kLabel, kInvalidPc), 2, stuck},
      {"completion word 0", true, stopped_context(3, kLabel, kInvalidPc), 0, stuck},
      {"no completion symbol", false, stopped_context(3, kLabel, kInvalidPc), 1, stuck},
      {"another exception", true, stopped_context(3, kLabel, 12), 1, stuck},
      {"another program counter", true, stopped_context(3, kLabel + 4, kInvalidPc), 1, stuck},
      {"stopped in state 2 at the label", true, stopped_context(2, kLabel, kInvalidPc), 1,
       "supervisors did not complete: counts=[2, 0, 1, 0] firstUnexpected=[(4, 2)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh fixture. The test framework makes its own SetUp and TearDown calls
    // around the whole test, so both must stand being called twice in a row.
    SetUp();
    auto device = open_device();
    // Context 0 is the supervisor; the worker contexts come after it.
    sim->set_context(4, 0, c.supervisor);
    sim->set_sram_word(4, kStateWord, c.completion_word);
    auto r = quorvel::diagnose_completion(device, three_tiles(c.with_label), 0ns);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      // The error is read only when the expectation fails, which is when there is one.
      EXPECT_TRUE(r.has_value()) << r.error().message;
    }
    TearDown();
  }
}

TEST_F(DiagnoseCompletionTest, ZeroTimeoutMakesOneFullPass) {
  auto device = open_device();
  // The first tile never finishes; the last is at the label, which takes
  // debug instructions to confirm.
  sim->set_context(9, 0, stopped_context(1, 0x4C100, 0));
  // This tile is last in the list, so it is reached only if the pass goes on after the unfinished
  // first tile.
  sim->set_context(6, 0, stopped_context(3, kLabel, kInvalidPc));
  sim->set_sram_word(6, kStateWord, 1);
  auto r = quorvel::diagnose_completion(device, three_tiles(true), 0ns);
  ASSERT_FALSE(r.has_value());
  // Tile 6 comes before tile 9, although 9 is first in the list, because faulted states are listed
  // ahead of running ones. It is reported with the state read from it, 3, even though it stopped
  // at the label.
  EXPECT_EQ(r.error().message,
            "supervisors did not complete: counts=[1, 1, 0, "
            "1] firstUnexpected=[(6, 3), (9, 1)]");
  // With a zero timeout the check ends after its first pass and never sleeps.
  EXPECT_EQ(*clock.sleeps, 0);
  // Instructions executed on tile 6 show that its stop was really examined in that single pass.
  const auto executed = sim->executed_instructions();
  EXPECT_TRUE(std::ranges::any_of(executed, [](const auto& e) { return e.tile == 6; }));
}

TEST_F(DiagnoseCompletionTest, WaitsOnTheDeviceClockAndRereadsOnlyUnfinishedTiles) {
  auto device = open_device();
  // State 1 is a running supervisor, so the check has to wait for this tile.
  sim->set_context(4, 0, stopped_context(1, 0x4C100, 0));
  // Tile 4 finishes while the host sleeps for the third time.
  *clock.on_sleep = [this](int sleeps) {
    if (sleeps == 3) sim->set_context(4, 0, TileContext{});
  };
  // Drops the accesses made while opening the device and setting the contexts, so that the counts
  // below hold the check's own reads.
  sim->clear_access_log();
  auto r = quorvel::diagnose_completion(device, three_tiles(true), 1s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Three sleeps lie between four passes; the fourth finds tile 4 idle.
  EXPECT_EQ(*clock.sleeps, 3);
  // Debug word 0 of each tile: once per supervisor pass while unfinished,
  // then once per worker context.
  const auto reads_of_states = [&](std::uint32_t tile) {
    const auto log = sim->access_log();
    return std::ranges::count_if(log, [&](const auto& e) {
      // Each tile's debug words lie 0x40 apart from 0x30000, so tile 9 is read at 0x30240 and tile
      // 4 at 0x30100.
      return e.kind == zur_sim::device::AccessEvent::Kind::Read && e.target == 0x30000 + tile * 0x40;
    });
  };
  // Tile 9 was idle in the first pass and is not read again until its six workers are checked: 1 +
  // 6. Tile 4 is read in all four passes: 4 + 6.
  EXPECT_EQ(reads_of_states(9), 1 + 6);
  EXPECT_EQ(reads_of_states(4), 4 + 6);
}

TEST_F(DiagnoseCompletionTest, GivesUpAtTheDeadline) {
  clock.step = 1us;
  auto device = open_device();
  // Nothing changes this tile's state later, so only the deadline can end the wait.
  sim->set_context(6, 0, stopped_context(1, 0x4C100, 0));
  auto r = quorvel::diagnose_completion(device, three_tiles(true), 1ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "supervisors did not complete: counts=[2, 1, 0, 0] firstUnexpected=[(6, 1)]");
  // 100 µs between passes: about ten sleeps fit into the millisecond.
  EXPECT_GE(*clock.sleeps, 9);
  // Ten sleeps of 100 µs already fill the millisecond, so an eleventh would mean the deadline was
  // overrun.
  EXPECT_LE(*clock.sleeps, 10);
}

TEST_F(DiagnoseCompletionTest, BusyWorkersListAtMostSixteen) {
  zur_package::Application app;
  // The ids fall from 40 to 21, so the expected text tells list order from numeric order. The
  // supervisors are left idle, which lets the check get as far as the workers.
  for (std::uint32_t t = 0; t < 20; ++t) app.tiles.push_back(zur_package::TileImage{.physical_tile = 40 - t});
  auto device = open_device();
  std::string expected = "workers did not halt: [";
  for (std::uint32_t t = 0; t < 20; ++t) {
    const auto tile = static_cast<std::uint16_t>(40 - t);
    sim->set_context(tile, 3, stopped_context(1, 0, 0));
    // The first tile has two busy workers, making 21 in all. The limit therefore has to count
    // workers, not tiles.
    if (t == 0) sim->set_context(tile, 6, stopped_context(2, 0, 0));
    // Fifteen tiles, 40 down to 26, give one entry each, and the extra worker of tile 40 makes
    // sixteen. Entries are (tile, worker, state).
    if (t < 15) expected += fmt::format("{}({}, 3, 1)", t == 0 ? "" : ", ", tile);
    if (t == 0) expected += fmt::format(", ({}, 6, 2)", tile);
  }
  expected += "]";
  auto r = quorvel::diagnose_completion(device, app, 0ns);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, expected);
}

TEST_F(DiagnoseCompletionTest, DeviceErrorsEndTheCheckAtOnce) {
  struct Case {
    std::uint32_t bad_tile;
    std::string message;
  };
  // Tile 5200 fits in 16 bits, but its debug words would lie at 0x30000 + 5200 * 0x40 = 0x81400,
  // which the device refuses. 70000 is above 65535, so it fails at the conversion to a 16-bit tile
  // number.
  const Case cases[] = {
      {5200, "invalid device data: configuration offset 0x81400"},
      {70000, "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_tile);
    SetUp();
    auto device = open_device();
    auto app = three_tiles(true);
    // The bad tile goes in the middle of the list, leaving one tile before it and one after it to
    // tell how far the check got.
    app.tiles[1].physical_tile = c.bad_tile;
    // A running tile ahead of the bad one would make the check sleep and retry within its 1 s, so
    // zero sleeps below shows that the error was not held back until the pass was over.
    sim->set_context(9, 0, stopped_context(1, 0, 0));
    sim->clear_access_log();
    auto r = quorvel::diagnose_completion(device, app, 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(*clock.sleeps, 0);
    // Tile 6, after the bad one, was never read.
    for (const auto& e : sim->access_log()) EXPECT_NE(e.target, 0x30000u + 6 * 0x40);
    TearDown();
  }
}

// The listed tiles: every faulted tile (states 2 and 3) in list order, then
// the running ones (state 1) in list order, sixteen at most.
TEST(SummarizeStatesTest, CountsEveryStateAndListsFaultedTilesBeforeRunningOnes) {
  struct Case {
    const char* name;
    // Takes the position 0 to 39, not the tile number, which is 100 higher: position 39 is tile
    // 139.
    std::function<std::uint32_t(std::uint16_t)> state_of;
    std::string counts;
    std::string listed;
  };
  const auto listing = [](std::initializer_list<std::pair<int, int>> runs) {
    std::string text;
    for (const auto& [tile, state] : runs) text += fmt::format("{}({}, {})", text.empty() ? "" : ", ", tile, state);
    return text;
  };
  // The faulted tile 139 is last in the list but is written first; the running tiles 100 to 114
  // fill the other fifteen places, and 115 to 138 are left out.
  std::string some_running = "(139, 2)";
  for (int t = 100; t < 115; ++t) some_running += fmt::format(", ({}, 1)", t);
  std::string sixteen_faulted;
  // 100 is a multiple of 4, so t % 4 here equals the state the case gives to position t - 100.
  // Twenty tiles are faulted, and counting the brackets stops the text at sixteen, with (131, 3)
  // last. States 2 and 3 stay mixed in list order.
  for (int t = 100; t < 140 && std::ranges::count(sixteen_faulted, '(') < 16; ++t) {
    if (t % 4 >= 2) sixteen_faulted += fmt::format("{}({}, {})", sixteen_faulted.empty() ? "" : ", ", t, t % 4);
  }
  const Case cases[] = {
      {"one faulted tile at the end of many running ones", [](std::uint16_t t) { return t == 39 ? 2u : 1u; },
       "[0, 39, 1, 0]", some_running},
      {"more faulted tiles than places", [](std::uint16_t t) { return t % 4u; }, "[10, 10, 10, 10]", sixteen_faulted},
      {"a few of each", [](std::uint16_t t) { return t == 3              ? 3u
                                                     : t == 30           ? 2u
                                                     : t == 7 || t == 20 ? 1u
                                                                         : 0u; },
       "[36, 2, 1, 1]", listing({{103, 3}, {130, 2}, {107, 1}, {120, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<quorvel::SupervisorState> states;
    // All forty tiles are passed in, idle ones included, so the four counts of every case add up
    // to 40.
    for (std::uint16_t t = 0; t < 40; ++t) states.push_back({static_cast<std::uint16_t>(100 + t), c.state_of(t)});
    EXPECT_EQ(quorvel::summarize_states(states), "counts=" + c.counts + " firstUnexpected=[" + c.listed + "]");
  }
  // An empty list still gives all four counts and an empty pair of brackets.
  EXPECT_EQ(quorvel::summarize_states({}), "counts=[0, 0, 0, 0] firstUnexpected=[]");
}

}  // namespace

}  // namespace diagnose_completion_test
