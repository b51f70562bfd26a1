// The failure diagnostics against the scripted simulated device: one small
// package whose tiles stopped in different places (inside code that differs
// from the package, inside an exchange row as loaded and as corrupted, outside
// every segment, unreadable), the bound of sixteen tiles, and the one failure
// that replaces the whole text.
#include "quorvel/device_failure_diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-common/testing/golden.hpp"

namespace {

using quorvel_test::stopped_context;
using quorvel_test::word_bytes;
using ::testing::HasSubstr;

constexpr std::uint32_t kCode = 0x4C000;
constexpr std::uint32_t kRow = 0x60000;
// Three one-cycle delays and the return.
const std::vector<std::uint32_t> kRowWords{0x40A00000, 0x40A00000, 0x40A00000, 0x43A00000};

std::vector<std::uint32_t> code_words() {
  std::vector<std::uint32_t> words;
  for (std::uint32_t i = 0; i < 8; ++i) words.push_back(0xC0DE0000 + i);
  return words;
}

// Tiles in list order 7, 11, 14, 3, 20, 25, 30: a 64-byte code segment holding
// 32 bytes of data, and a four-word exchange row with its debug region.
zur_package::Application stopped_tiles_package() {
  zur_package::Application app;
  for (std::uint32_t physical : {7u, 11u, 14u, 3u, 20u, 25u, 30u}) {
    zur_package::TileImage image;
    image.physical_tile = physical;
    image.runtime_state_address = 0x58000;
    image.segments.push_back({kCode, 0x40, 0, word_bytes(code_words())});
    image.segments.push_back({kRow, 16, 0, word_bytes(kRowWords)});
    app.tiles.push_back(std::move(image));
    app.debug_regions.push_back({"exchange row", physical, kRow, 16});
  }
  // The runtime code common to every tile is named by its symbols.
  app.debug_regions.push_back({"static runtime", zur_package::ALL_TILES, kCode, 0x40});
  app.debug_symbols.push_back({"tarnwick_static_start", kCode});
  app.debug_symbols.push_back({"tarnwick_static_completed", kCode + 0x10});
  return app;
}

class DeviceFailureDiagnosticsTest : public quorvel_test::ScriptedDeviceTest {};

TEST_F(DeviceFailureDiagnosticsTest, DescribesEveryUnfinishedTile) {
  const auto app = stopped_tiles_package();
  auto device = open_device();
  place_segments(app);

  // Tile 7: stopped inside its code, two words of which differ on the device;
  // one worker stopped too.
  sim->set_context(7, 0, stopped_context(2, kCode + 12, 12));
  sim->set_sram_word(7, kCode + 8, 0xBAD00002);
  sim->set_sram_word(7, kCode + 16, 0xBAD00004);
  auto with_registers = stopped_context(2, kCode + 12, 12);
  // m15 always reads 0.
  for (std::uint32_t r = 0; r < 15; ++r) with_registers.m[r] = 0x100 * r;
  sim->set_context(7, 0, with_registers);
  sim->set_exchange_state(7, 0x60010, 0x4C100);
  sim->set_context(7, 2, stopped_context(2, kCode + 4, 6));
  // Tile 11: stopped inside its exchange row, whose second word the device lost.
  sim->set_context(11, 0, stopped_context(2, kRow + 8, 13));
  sim->set_sram_word(11, kRow + 4, 0x43A00000);
  sim->set_receive_error(11, 6);
  // Tile 14: stopped inside an intact exchange row.
  sim->set_context(14, 0, stopped_context(2, kRow + 4, 13));
  // Tile 3 completed. Tile 20 stopped outside every segment, with a busy
  // worker that will not stop for the read.
  sim->set_context(20, 0, stopped_context(2, 0x70000, 10));
  auto busy = stopped_context(1, 0x4C020, 0);
  busy.unstoppable = true;
  sim->set_context(20, 1, busy);
  // Tile 25 runs on and ignores the stop request of every read.
  sim->set_context(25, 0, busy);
  // Tile 30: its row's return became the first half of a two-word item.
  sim->set_context(30, 0, stopped_context(2, kRow + 12, 13));
  sim->set_sram_word(30, kRow + 12, 0xF0000000);

  const std::string text = quorvel::device_failure_diagnostics(device, app);

  // The running tile 25 comes after every tile that stopped on an exception.
  EXPECT_THAT(text, ::testing::StartsWith("counts=[1, 1, 5, 0] firstUnexpected=[(7, "
                                          "2), (11, 2), (14, 2), (20, 2), "
                                          "(30, 2), (25, 1)] contexts=[(7, 2, "));
  // Tile 7 in full: the window is words 1..5 of the segment.
  const auto w = [](std::uint32_t i) { return 0xC0DE0000u + i; };
  EXPECT_THAT(text, HasSubstr(fmt::format("(7, 2, Some(Ok(InvalidInstruction)), Ok({}), "
                                          "Some(\"tarnwick_static_start+0xc\"), Some(({}, 64, 4, [{}, "
                                          "{}, {}, {}, {}])), "
                                          "Some((16, 2, [(2, {}, {}), (4, {}, {})])), None, "
                                          "Ok([0, 256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304, "
                                          "2560, 2816, 3072, 3328, 3584, 0]), "
                                          "Ok((393232, 311552)), Ok(None), Ok([0, 2, 0, 0, 0, 0]), "
                                          "[(2, Ok(({}, Some(\"tarnwick_static_start+0x4\"), "
                                          "Ok(MemoryConflict))))])",
                                          kCode + 12, kCode, w(1), w(2), w(3), w(4), w(5), w(2), 0xBAD00002u, w(4),
                                          0xBAD00004u, kCode + 4)));
  // Tile 11: the row differs in its word 1; both decodes are shown.
  EXPECT_THAT(text, HasSubstr(fmt::format("Some(\"exchangeRow=0x60000..0x60010 pc=0x60008 readbackDifferences=1 "
                                          "firstDifferences=[(1, {}, {})] expectedDecode=Ok(",
                                          0x40A00000u, 0x43A00000u)));
  EXPECT_THAT(text, HasSubstr("Ok(Configuration)"));
  // Tile 14: the row is intact.
  EXPECT_THAT(text, HasSubstr("pc=0x60004 readbackDifferences=0 firstDifferences=[] expectedDecode=Ok("));
  EXPECT_THAT(text, HasSubstr("actualDecode=None\"), Ok(["));
  // Tile 20: no code window, row or readback, but registers, exchange state
  // and the busy worker.
  EXPECT_THAT(text, HasSubstr("(20, 2, Some(Ok(InvalidProgramCounter)), Ok(458752), "));
  EXPECT_THAT(text, HasSubstr("None, None, None, Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                              "0, 0, 0, 0, 0, 0]), Ok((0, 0)), "
                              "Ok(None), Ok([1, 0, 0, 0, 0, 0]), "
                              "[(1, Err(Timeout(\"stopping tile context\")))])"));
  // Tile 25: nothing but reads that fail.
  EXPECT_THAT(text, HasSubstr("(25, 1, None, Err(Timeout(\"stopping tile context\")), None, None, "
                              "None, None, "
                              "Err(Timeout(\"stopping tile context\")), Ok((0, 0)), Ok(None), "
                              "Ok([0, 0, 0, 0, 0, 0]), [])"));
  // Tile 30: the device's row no longer decodes.
  EXPECT_THAT(text,
              HasSubstr(fmt::format("readbackDifferences=1 firstDifferences=[(3, {}, {})]", 0x43A00000u, 0xF0000000u)));
  EXPECT_THAT(text, HasSubstr("actualDecode=Some(Err(Schedule(\\\"truncated SENDPICP payload\\\")))\")"));
  zur_common::testing::expect_golden(
      std::filesystem::path(ZUR_TEST_SOURCE_DIR) / "quorvel/tests/golden/device_failure_diagnostics.txt", text + "\n");
}

TEST_F(DeviceFailureDiagnosticsTest, DetailsTheFirstSixteenUnfinishedTiles) {
  zur_package::Application app;
  for (std::uint32_t t = 0; t < 20; ++t) app.tiles.push_back(zur_package::TileImage{.physical_tile = 50 - t});
  auto device = open_device();
  std::string unexpected;
  std::string records;
  for (std::uint32_t t = 0; t < 20; ++t) {
    const std::uint32_t tile = 50 - t;
    sim->set_context(static_cast<std::uint16_t>(tile), 0, stopped_context(2, 0, 0));
    if (t >= 16) continue;
    const char* separator = t == 0 ? "" : ", ";
    unexpected += fmt::format("{}({}, 2)", separator, tile);
    records += fmt::format(
        "{}({}, 2, Some(Ok(None)), Ok(0), None, None, None, None, "
        "Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), "
        "Ok((0, 0)), Ok(None), Ok([0, 0, 0, 0, 0, 0]), [])",
        separator, tile);
  }
  EXPECT_EQ(quorvel::device_failure_diagnostics(device, app),
            "counts=[0, 0, 20, 0] firstUnexpected=[" + unexpected + "] contexts=[" + records + "]");
}

// A hung run: every tile still waits (state 1) but two stopped on an
// exception near the end of the list. Both are listed and detailed first,
// with their exceptions named, and the running tiles fill the places left.
TEST_F(DeviceFailureDiagnosticsTest, FaultedTilesComeBeforeRunningOnes) {
  zur_package::Application app;
  for (std::uint32_t t = 0; t < 40; ++t) app.tiles.push_back(zur_package::TileImage{.physical_tile = t});
  auto device = open_device();
  for (std::uint16_t t = 0; t < 40; ++t) sim->set_context(t, 0, stopped_context(1, 0, 0));
  // Code 8: an invalid memory address; code 10 with state 3: an invalid program
  // counter.
  sim->set_context(33, 0, stopped_context(2, 0x70000, 8));
  sim->set_context(21, 0, stopped_context(3, 0x70004, 10));

  const std::string text = quorvel::device_failure_diagnostics(device, app);

  std::string running;
  for (std::uint32_t t = 0; t < 14; ++t) running += fmt::format(", ({}, 1)", t);
  EXPECT_THAT(text, ::testing::StartsWith("counts=[0, 38, 1, 1] firstUnexpected=[(21, 3), (33, 2)" + running +
                                          "] contexts=[(21, 3, Some(Ok(InvalidProgramCounter)), Ok(458756), "));
  EXPECT_THAT(text, HasSubstr("), (33, 2, Some(Ok(InvalidMemoryAddress)), Ok(458752), "));
  EXPECT_THAT(text, HasSubstr("), (0, 1, None, Ok(0), "));
  EXPECT_THAT(text, HasSubstr("), (13, 1, None, Ok(0), "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("(14, 1")));
}

TEST_F(DeviceFailureDiagnosticsTest, CompletedDeviceAndUnreadableStates) {
  auto app = stopped_tiles_package();
  auto device = open_device();
  EXPECT_EQ(quorvel::device_failure_diagnostics(device, app), "counts=[7, 0, 0, 0] firstUnexpected=[] contexts=[]");
  app.tiles[2].physical_tile = 5200;
  EXPECT_EQ(quorvel::device_failure_diagnostics(device, app),
            "supervisor state read failed: invalid device data: configuration offset 0x81400");
}

}  // namespace
