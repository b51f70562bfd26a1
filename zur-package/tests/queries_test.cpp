/*
 * Checks two lookups on an Application built in memory, with no package file involved. The first
 * joins the segments of one tile into a single byte image, logs a trace line, and refuses a tile
 * that is unknown or has no segments. The second turns a tile and a program counter into a name
 * plus offset, taken from a debug region or from the symbols.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "zur-common/log.hpp"
#include "zur-package/application.hpp"

namespace queries_test {

namespace {

using namespace zur_package;

TEST(TileImage, SegmentsLandAtTheirOffsetsFromTheLowestAddress) {
  Application app;
  app.tiles = {TileImage{.physical_tile = 2},
               TileImage{.physical_tile = 9,
                         .segments = {Segment{0x58000, 0x6E0, 3, {}},
                                      Segment{0x4C018, 16, 5, {0xA1, 0xA2, 0xA3, 0xA4}},
                                      Segment{0x4C010, 8, 5, {1, 2, 3, 4, 5, 6, 7, 8}}}}};
  std::ostringstream sink;
  zur_common::log::install({*zur_common::log::Filter::parse("zur_package=trace"), zur_common::log::Format::Text},
                           &sink);
  auto image = app.tile_image(9);
  // Logging is turned off, with no sink passed, before the first ASSERT, which could leave the
  // test and destroy the local stream.
  zur_common::log::install({zur_common::log::Filter{zur_common::log::Level::Off, {}}, zur_common::log::Format::Text});
  ASSERT_TRUE(image) << image.error().message();
  // From the lowest address, 0x4C010, to the highest end, 0x58000 + 0x6E0 = 0x586E0, is 0xC6D0
  // bytes, whatever the order of the segments.
  ASSERT_EQ(image->size(), 0xC6D0u);

  std::vector<std::uint8_t> expected(0xC6D0, 0);
  for (int i = 0; i < 8; ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  // 0x4C018 - 0x4C010 = 8. The segment is 16 bytes long with 4 bytes of data, so its other 12 stay
  // zero, like the gap after it.
  for (int i = 0; i < 4; ++i) expected[8 + i] = static_cast<std::uint8_t>(0xA1 + i);
  EXPECT_EQ(*image, expected);
  EXPECT_NE(sink.str().find("TRACE zur_package: reconstructing tile image physical_tile=9 load_base=0x4c010 "
                            "image_bytes=50896"),
            std::string::npos)
      << sink.str();

  auto unknown = app.tile_image(4);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), PackageError::invalid("unknown tile 4"));
  auto empty = app.tile_image(2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), PackageError::invalid("tile has no loadable segments"));
}

TEST(SymbolizePc, RegionsAndCommonCodeSymbols) {
  Application app;
  app.debug_symbols = {DebugSymbol{"b", 0x4C200}, DebugSymbol{"a", 0x4C100}, DebugSymbol{"b2", 0x4C200}};
  // Ends are exclusive: "tile code" stops before 0x4D000 and "runtime" before 0x80000. The end of
  // "top", 0xFFFFFF00 + 0x200, does not fit in 32 bits.
  app.debug_regions = {DebugRegion{"tile code", 7, 0x4C000, 0x1000},
                       DebugRegion{"runtime", ALL_TILES, 0x4C000, 0x34000},
                       DebugRegion{"top", ALL_TILES, 0xFFFFFF00, 0x200}};
  struct Case {
    std::uint32_t tile;
    std::uint32_t pc;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {0, 0x4C210, "b2+0x10"},        // nearest symbol below; the last of equal addresses
      {0, 0x4C1FF, "a+0xff"},
      {0, 0x4C010, "runtime+0x10"},   // no symbol at or below: the region's own name
      {7, 0x4C210, "tile code+0x210"},  // the tile's region is listed first
      {7, 0x4D000, "b2+0xe00"},
      {0, 0x80000, std::nullopt},
      {0, 0x4BFFF, std::nullopt},
      {0, 0xFFFFFFFE, "b2+0xfffb3dfe"},  // the region's end saturates at 0xFFFFFFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.symbolize_pc(c.tile, c.pc), c.name) << c.tile << " " << std::hex << c.pc;
  }
}

}  // namespace

}  // namespace queries_test
