// The exchange-row summary of a package: rows found through their debug
// regions, instructions counted by kind, the longest rows, and the full
// decode of one tile's rows.
#include "quorvel/inspect_exchange_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zur-exchange/encoding/plan_word.hpp"

namespace {

namespace enc = zur_exchange::encoding;
using zur_package::Application;
using zur_package::DebugRegion;
using zur_package::Segment;
using zur_package::TileImage;

// Lays each word out low byte first, so 0x11223344 becomes 44 33 22 11 and n words give 4n bytes.
// Rows with a broken length are made by changing the result, as the partial row below does.
std::vector<std::uint8_t> row_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return bytes;
}

// Finds the tile's image or appends an empty one, so repeated calls for one tile share a single
// image and its segments pile up in call order. The reference points into app.tiles, and appending
// another tile may move the images, so callers use it at once and do not keep it.
TileImage& image_of(Application& app, std::uint32_t tile) {
  for (auto& image : app.tiles) {
    if (image.physical_tile == tile) return image;
  }
  app.tiles.push_back(TileImage{.physical_tile = tile});
  return app.tiles.back();
}

// A row segment holding exactly `bytes`, and its region.
void add_row(Application& app, std::uint32_t tile, std::uint32_t start, std::vector<std::uint8_t> bytes,
             std::string name = "exchange row") {
  // Taken before the bytes are moved into the segment, because the region needs the same size
  // afterwards. Segment and region must agree on tile, start and size for the row to be found.
  const auto size = static_cast<std::uint32_t>(bytes.size());
  image_of(app, tile).segments.push_back(Segment{start, size, 0, std::move(bytes)});
  app.debug_regions.push_back(DebugRegion{std::move(name), tile, start, size});
}

// A failed inspection is recorded here with its message and yields an empty string, so the
// caller's comparison fails too but the test runs on. The message is streamed only on failure,
// which keeps error() from being read on a success.
std::string inspected(const Application& app, std::optional<std::uint32_t> tile = std::nullopt) {
  auto text = quorvel::inspect_exchange_rows(app, tile);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string{};
}

// One row of every counted kind (and the uncounted delay, sync and return) on
// tile 3, a short row on tile 5 and a 10-byte row on tile 3 whose last two
// bytes are not a whole word; other regions and code segments around them.
Application every_kind_application() {
  Application app;
  // An ordinary code segment on the same tile as the rows. Its two words would change the counts
  // if segments were scanned instead of regions.
  image_of(app, 3).segments.push_back(Segment{0x100, 8, 0, row_bytes({0x11111111, 0x22222222})});
  app.debug_regions.push_back(DebugRegion{"code", 3, 0x100, 8});
  // The pair fills two words but decodes as one event: the last two arguments come back as the Pic
  // value 2 and the Xpic value 3.
  const auto pair = enc::send_pic_pair(1, 0, 0, 2, 3);
  // Ten words at 0x1000. The horizon of 13 is the sum of the durations: delay 2, send 2, offset
  // send 4, pic send 1, pair 1 and control 3. The bare 1, the sync and the return take no cycles.
  add_row(app, 3, 0x1000,
          row_bytes({enc::delay_word(2), enc::kSendWord | (1u << 21) | (0x10u << 3) | 1, enc::send_off_word(3, 4),
                     enc::send_pic_word(1, true, 0x40005), pair.first, pair.second,
                     enc::pic_with_cycles(enc::kPicControl | 7, 3), 1, enc::sync_word(3), enc::kReturnWord}));
  // The second send in the summary's count of 2. It lasts one cycle, which gives this row the
  // horizon 1.
  add_row(app, 5, 0x2000, row_bytes({enc::kSendWord | (0x20u << 3), enc::kReturnWord}));
  // Two whole words and two stray bytes. The row is reported with words=2 and the stray bytes are
  // neither counted as unknown nor decoded.
  auto partial = row_bytes({enc::delay_word(5), enc::kReturnWord});
  partial.push_back(0xFF);
  partial.push_back(0xFF);
  add_row(app, 3, 0x3000, partial);
  return app;
}

// Without a tile the text is the summary alone; with one, that tile's rows follow in region order,
// each under its own heading. The summary is the same in both cases and still covers the row on
// tile 5.
TEST(InspectExchangeRows, SummaryAndDecodeOfOneTile) {
  const Application app = every_kind_application();
  // Each entry of longest reads words, horizon, tile, start address in decimal and the six counts.
  // The two-word rows show the horizon breaking a tie: tile 3 at 12288 (0x3000) with 5 cycles
  // precedes tile 5 with 1, although its region was added later.
  const std::string summary =
      "exchangeRows=3 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[2, 1, 1, 1, 1, 1] "
      "longest=[(10, 13, 3, 4096, [1, 1, 1, 1, 1, 1]), (2, 5, 3, 12288, [0, 0, 0, 0, 0, 0]), "
      "(2, 1, 5, 8192, [1, 0, 0, 0, 0, 0])]\n";
  EXPECT_EQ(inspected(app), summary);
  // Each event starts at the cycle where the previous one ended. Addresses step by 4 except after
  // the pair, where 0x01010 is followed by 0x01018 because the pair's second word has no line of
  // its own. The pic send's 0x40005 is printed whole as value 262149.
  EXPECT_EQ(inspected(app, 3),
            summary +
                "tile=3 row=0x1000 words=10 events=13 counts=[1, 1, 1, 1, 1, 1]\n"
                "0x01000 cycles=0..2 Delay\n"
                "0x01004 cycles=2..4 Send { encoding: Explicit, words: 2, raw_operand: 16, send_control: Some(1), "
                "controls: [] }\n"
                "0x01008 cycles=4..8 Send { encoding: Offset, words: 4, raw_operand: 0, send_control: Some(3), "
                "controls: [] }\n"
                "0x0100c cycles=8..9 Send { encoding: Pic, words: 1, raw_operand: 5, send_control: None, "
                "controls: [IncomingControl { stream: Pic, value: 262149 }] }\n"
                "0x01010 cycles=9..10 Send { encoding: PicPair, words: 1, raw_operand: 0, send_control: Some(0), "
                "controls: [IncomingControl { stream: Xpic, value: 3 }, IncomingControl { stream: Pic, value: 2 }] "
                "}\n"
                "0x01018 cycles=10..13 IncomingControl(IncomingControl { stream: Pic, value: 7 })\n"
                "0x0101c cycles=13..13 Unknown(1)\n"
                "0x01020 cycles=13..13 Sync(3)\n"
                "0x01024 cycles=13..13 Return\n"
                "tile=3 row=0x3000 words=2 events=5 counts=[0, 0, 0, 0, 0, 0]\n"
                "0x03000 cycles=0..5 Delay\n"
                "0x03004 cycles=5..5 Return\n");
  // A tile without rows adds nothing after the summary.
  EXPECT_EQ(inspected(app, 4), summary);
}

// The name must match to the letter: a plural, a trailing space and a capital are each enough to
// leave a region out. A package with no rows is not an error and still gives the full summary line
// with zero counts.
TEST(InspectExchangeRows, OnlyRegionsNamedExactlyExchangeRowCount) {
  Application app;
  EXPECT_EQ(inspected(app),
            "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
            "longest=[]\n");
  // These regions name a tile the package does not have: counted, they
  // would fail.
  app.debug_regions = {DebugRegion{"exchange rows", 9, 0x1000, 8}, DebugRegion{"exchange row ", 9, 0x1000, 8},
                       DebugRegion{"Exchange row", 9, 0x1000, 8}};
  // Asking for a tile that has no image is no error either; it just adds no decode.
  EXPECT_EQ(inspected(app, 9),
            "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
            "longest=[]\n");
}

// Rows sorted by (words, horizon), longest first; equal rows in region order.
TEST(InspectExchangeRows, LongestSixteenOfManyInRegionOrderOnTies) {
  // The package holds 24 + 4 + 4 = 32 rows, twice what the list of longest rows shows, so both the
  // sort and the cut at sixteen are visible.
  Application app;
  std::vector<std::uint32_t> expected_tiles;
  // 24 rows of two words and a 3-cycle delay on tiles 100.. in region order,
  // interleaved with 4 longer rows and 4 with a longer delay.
  for (std::uint32_t t = 0; t < 24; ++t) {
    add_row(app, 100 + t, 0x1000, row_bytes({enc::delay_word(3), enc::kReturnWord}));
    // True for t = 5, 11, 17 and 23, giving k = 0 to 3. The longer rows are thus scattered among
    // the short ones and reach the front only by sorting.
    if (t % 6 == 5) {
      const std::uint32_t k = t / 6;
      // Three words but a horizon of just 1 + 1 = 2. These rows must still precede the two-word
      // rows of 9 cycles, which shows that the word count is compared first.
      add_row(app, 200 + k, 0x1000, row_bytes({enc::delay_word(1), enc::kSendWord, enc::kReturnWord}));
      add_row(app, 300 + k, 0x1000, row_bytes({enc::delay_word(9), enc::kReturnWord}));
    }
  }
  auto text = quorvel::inspect_exchange_rows(app, std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
  std::string longest = "longest=[";
  for (std::uint32_t k = 0; k < 4; ++k) longest += fmt::format("(3, 2, {}, 4096, [1, 0, 0, 0, 0, 0]), ", 200 + k);
  for (std::uint32_t k = 0; k < 4; ++k) longest += fmt::format("(2, 9, {}, 4096, [0, 0, 0, 0, 0, 0]), ", 300 + k);
  // The first eight entries leave room for 8 of the 24 equal rows: tiles 100 to 107, the earliest
  // in region order. A sort that did not keep the order of equal rows could pick others.
  for (std::uint32_t t = 0; t < 8; ++t) {
    longest += fmt::format("(2, 3, {}, 4096, [0, 0, 0, 0, 0, 0]){}", 100 + t, t == 7 ? "]\n" : ", ");
  }
  EXPECT_EQ(
      *text,
      "exchangeRows=32 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[4, 0, 0, 0, 0, 0] " +
          longest);
}

// A region is accepted only with a tile image and a segment of the same start, the same memory
// size and enough data. The cases break one of these at a time, and the last has a matching
// segment whose pair word lacks its second word, so the error comes from the decoder.
TEST(InspectExchangeRows, Failures) {
  struct Case {
    const char* name;
    Segment segment;
    DebugRegion region;
    const char* message;
  };
  const auto bytes = row_bytes({enc::delay_word(1), enc::kReturnWord});
  const Case cases[] = {
      {"no tile image", Segment{0x1000, 8, 0, bytes}, DebugRegion{"exchange row", 8, 0x1000, 8},
       "exchange debug region refers to a missing tile"},
      {"segment elsewhere", Segment{0x1004, 8, 0, bytes}, DebugRegion{"exchange row", 7, 0x1000, 8},
       "exchange debug region has no exact package segment"},
      {"segment larger in memory", Segment{0x1000, 12, 0, bytes}, DebugRegion{"exchange row", 7, 0x1000, 8},
       "exchange debug region has no exact package segment"},
      {"segment data shorter than the region", Segment{0x1000, 8, 0, {bytes.begin(), bytes.begin() + 6}},
       DebugRegion{"exchange row", 7, 0x1000, 8}, "exchange debug region has no exact package segment"},
      {"decoder error", Segment{0x1000, 4, 0, row_bytes({enc::kSendPicPairWord})},
       DebugRegion{"exchange row", 7, 0x1000, 4}, "exchange schedule is not encodable: truncated SENDPICP payload"},
  };
  for (const Case& c : cases) {
    Application app;
    // A valid row before the broken one: no partial text comes back.
    add_row(app, 7, 0x2000, row_bytes({enc::kReturnWord}));
    // Segments always go on tile 7. The missing-tile case differs by its region, which names tile
    // 8.
    image_of(app, 7).segments.push_back(c.segment);
    app.debug_regions.push_back(c.region);
    auto text = quorvel::inspect_exchange_rows(app, 7);
    // Fatal, because the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().message, c.message) << c.name;
  }
}

}  // namespace
