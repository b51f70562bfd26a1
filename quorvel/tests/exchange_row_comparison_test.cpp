// When the failure diagnostics show no exchange row: the program counter must
// lie in an "exchange row" region of its own tile that has a package segment
// of exactly its extent, and the device must answer the read.
#include "quorvel/exchange_row_comparison.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quorvel/tests/scripted_device_support.hpp"

namespace {

// The row is four words long, so pc offsets 0 to 12 lie inside it and kRowAddress + 16, or
// 0x60010, is the first address past it.
constexpr std::uint32_t kRowAddress = 0x60000;

class ExchangeRowComparisonTest : public quorvel_test::ScriptedDeviceTest {};

TEST_F(ExchangeRowComparisonTest, ShownOnlyForAnExactRowOfTheTile) {
  struct Case {
    const char* name;
    std::function<void(zur_package::Application&)> change;
    std::uint32_t pc;
    bool shown;
  };
  const Case cases[] = {
      {"the row", {}, kRowAddress + 4, true},
      {"its last word", {}, kRowAddress + 12, true},
      {"past its end", {}, kRowAddress + 16, false},
      {"another tile's region", [](auto& app) { app.debug_regions[0].tile = 4; }, kRowAddress + 4, false},
      {"another region name", [](auto& app) { app.debug_regions[0].name = "exchange rows"; }, kRowAddress + 4, false},
      {"a larger segment", [](auto& app) { app.tiles[0].segments[0].memory_size = 32; }, kRowAddress + 4, false},
      {"data shorter than the row", [](auto& app) { app.tiles[0].segments[0].data.resize(12); }, kRowAddress + 4,
       false},
      {"an unreadable address",
       [](auto& app) {
         // Region and segment move together, so their extents still agree and only the device's
         // read at 0x40000 is left to refuse the row.
         app.debug_regions[0].start = 0x40000;
         app.tiles[0].segments[0].address = 0x40000;
       },
       0x40004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Googletest itself calls SetUp and TearDown once around the whole test body; calling them
    // here too gives each case its own fixture state.
    SetUp();
    zur_package::Application app;
    zur_package::TileImage image;
    image.physical_tile = 3;
    image.segments.push_back(
        {kRowAddress, 16, 0, quorvel_test::word_bytes({0x40A00000, 0x40A00000, 0x40A00000, 0x43A00000})});
    app.tiles.push_back(std::move(image));
    app.debug_regions.push_back({"exchange row", 3, kRowAddress, 16});
    auto device = open_device();
    // Runs before the change, so it works from the matching package and the change alters only
    // what the comparison is given.
    place_segments(app);
    // An empty std::function converts to false; calling it would throw std::bad_function_call.
    if (c.change) c.change(app);
    const auto row = quorvel::compare_exchange_row(device, app, app.tiles[0], 3, c.pc);
    EXPECT_EQ(row.has_value(), c.shown) << row.value_or("");
    TearDown();
  }
}

}  // namespace
