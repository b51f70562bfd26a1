/*
 * Checks the loader from single frames up to whole packages on the simulated device. The frame and
 * bootloader tests look at the bytes and errors produced from a given input; the load tests run a
 * package through Loader::load, then read back tile memory, batch counts and the access log.
 * Failing loads are held to the same cleanup as successful ones, through expect_released, which
 * relies on the test having written 0x12345678 to 0x2000 before the load.
 */
#include "zur-driver/loader.hpp"

#include <fmt/format.h>

#include "zur-driver/tests/loader_fixture.hpp"
#include "zur-driver/tests/sim_fixture.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace zur_driver::testing {
namespace {

// The casts come before the shifts because a byte would otherwise promote to int, and a top byte
// of 0x80 or more shifted by 24 does not fit there.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A 1024-byte frame is a 16-byte header, 992 payload bytes and 16 bytes of 0xFF. 992 bytes
// therefore fill one frame exactly, and 993 need a second one that carries a single byte.
TEST(FrameTile, FramesCarrySequenceTileFlagsAndPadding) {
  auto one = frame_tile(9, pattern(992, 1));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1024u);
  EXPECT_EQ(le32(*one, 0), 0u);
  EXPECT_EQ(le32(*one, 4), 9u);
  EXPECT_EQ(le32(*one, 8), 0x8000000u);
  EXPECT_EQ(le32(*one, 12), 0u);
  EXPECT_TRUE(std::equal(one->begin() + 16, one->begin() + 1008, pattern(992, 1).begin()));
  EXPECT_TRUE(std::all_of(one->begin() + 1008, one->end(), [](auto b) { return b == 0xFF; }));

  auto image = pattern(993, 2);
  auto two = frame_tile(4, image);
  ASSERT_EQ(two->size(), 2048u);
  // The flag 0x8000000 marks the last frame, so the first of two has none.
  EXPECT_EQ(le32(*two, 8), 0u);
  EXPECT_EQ(le32(*two, 1024), 1u);
  EXPECT_EQ(le32(*two, 1024 + 8), 0x8000000u);
  EXPECT_EQ((*two)[1024 + 16], image[992]);
  EXPECT_TRUE(std::all_of(two->begin() + 1024 + 17, two->begin() + 1024 + 1008, [](auto b) { return b == 0; }));

  EXPECT_EQ(frame_tile(1, {}).error().message(), "invalid device data: cannot frame empty tile image");
}

using LoaderBootloader = SimDeviceTest;

// The image is padded to a multiple of 1024 bytes: 1 byte gives 1024, 2000 give 2048, and 4096 is
// the largest accepted. Segments elsewhere, of another type or without bytes are passed over as
// long as one load segment at 0x4C000 remains.
TEST_F(LoaderBootloader, ReadsTheOneLoadSegmentAtTheBootAddress) {
  Device device = ready_device();
  struct Case {
    std::vector<ElfSegmentSpec> segments;
    std::size_t image_bytes;
    const char* error;
  };
  const Case cases[] = {
      {{{0x4C000, pattern(1, 0), 1}}, 1024, nullptr},
      {{{0x4C000, pattern(4096, 0), 4096}}, 4096, nullptr},
      {{{0x10000, pattern(5000, 0), 5000}, {0x4C000, pattern(100, 0), 100}, {0x4C000, {}, 0}}, 1024, nullptr},
      {{{0x4C000, pattern(10, 0), 10, 6}, {0x4C000, pattern(2000, 0), 2000}}, 2048, nullptr},
      {{{0x4C000, pattern(4097, 0), 4097}}, 0, "invalid device data: bootloader exceeds descriptor area"},
      {{{0x4C000, pattern(8, 0), 8}, {0x4C000, pattern(8, 1), 8}}, 0,
       "invalid device data: multiple bootloader load segments"},
      {{{0x50000, pattern(8, 0), 8}}, 0, "invalid device data: missing bootloader segment"},
  };
  for (const auto& c : cases) {
    auto loader = Loader::create(device, elf_with_segments(c.segments));
    if (c.error != nullptr) {
      ASSERT_FALSE(loader.has_value());
      EXPECT_EQ(loader.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(loader.has_value()) << loader.error().message();
    EXPECT_EQ(loader->bootloader_image().size(), c.image_bytes);
  }
  // With seed 3 the first byte is 3 * 17 + 1 = 52, not the 0x7F an ELF file starts with, so
  // parsing fails before any segment rule applies.
  auto garbage = Loader::create(device, pattern(100, 3));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind, DriverError::Kind::Elf);
  ASSERT_TRUE(Loader::create(device, zur_sim::sdk::build_bootloader()).has_value());
}

class LoaderLoad : public SimDeviceTest {
 protected:
  Loader loader(const Device& device) {
    auto l = Loader::create(device, zur_sim::sdk::build_bootloader());
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  }

  // Buffer 0 is detached and the exchange buffer registers hold their restore values.
  void expect_released() {
    // Tests must write 0x12345678 to 0x2000 before loading, since the last check expects that
    // earlier value to be back and not a fixed default.
    EXPECT_TRUE(sim->attached_buffers().empty());
    for (std::uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(sim->register_value(0x5404 + i * 0x400), 2u);
      EXPECT_EQ(sim->register_value(0x1B804 + i * 0x400), 0x20820Au);
    }
    EXPECT_EQ(sim->register_value(0x2000), 0x12345678u);
  }
};

// 1472 tiles are 23 batches of 64. Passing 0 as the initial mark makes the device receive the
// batch count, 23.
TEST_F(LoaderLoad, LoadsAFullPackageInBatchesAndEveryTileHoldsItsImage) {
  Device device = ready_device();
  ASSERT_TRUE(device.write_config(0x2000, 0x12345678).has_value());
  auto app = synthetic_package(1472);
  auto r = loader(device).load(app, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  expect_clean();

  EXPECT_EQ(sim->batches_taken(), 23u);
  EXPECT_EQ(sim->initial_mark(), 23u);
  EXPECT_EQ(sim->loaded_tiles().size(), 1472u);
  EXPECT_EQ(sim->bootloaded_tiles(), 1472u);
  for (const auto& tile : app.tiles) {
    // Looked up by physical number because the package lists its tiles in reverse: entry 0 is tile
    // 1471.
    auto image = app.tile_image(tile.physical_tile);
    ASSERT_TRUE(image.has_value());
    auto tid = static_cast<std::uint16_t>(tile.physical_tile);
    ASSERT_EQ(sim->sram_bytes(tid, 0x4C010, image->size()), *image) << tile.physical_tile;
    // The padding up to the minimum image is zero.
    if (image->size() < 16692) {
      auto rest = sim->sram_bytes(tid, 0x4C010 + static_cast<std::uint32_t>(image->size()), 16692 - image->size());
      EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto b) { return b == 0; }));
    }
  }
  expect_released();

  // 23 batch handshakes and the sentinel write 1, then the initial mark.
  std::vector<std::uint64_t> marks;
  for (const auto& e : register_events(Kind::Write)) {
    if (e.target == 0x302C) marks.push_back(e.value);
  }
  // Parentheses matter here: they give 24 elements of value 1, while braces would give the two
  // elements 24 and 1.
  std::vector<std::uint64_t> want(24, 1);
  want.push_back(23);
  EXPECT_EQ(marks, want);
  auto log = sim->access_log();
  // Detaching buffer 0 must be the very last access.
  EXPECT_EQ(log.back(), (Event{Kind::Ioctl, 0xC008ED0C, 0}));
}

// The transport buffer serves every batch: a batch of small images after one
// of large images must reach the tiles as if the buffer were fresh, with no
// byte of the earlier frames in the gaps, the padding or the last frames' tails.
TEST_F(LoaderLoad, ABatchAfterALargerOneLeavesNothingOfItBehind) {
  // 40180 bytes, which take 41 frames with 500 bytes in the last, against 18 frames for the small
  // images.
  constexpr std::uint32_t kLargeBytes = 40 * 992 + 500;
  zur_package::Application app;
  for (std::uint32_t i = 0; i < 128; ++i) {
    zur_package::TileImage tile;
    tile.physical_tile = i;
    tile.runtime_state_address = 0x58000;
    // Entries 0 to 63 form the first batch and 64 to 127 the second, so every small image follows
    // a large one through the buffer.
    if (i < 64) {
      tile.segments.push_back({0x4C010, kLargeBytes, 0, pattern(kLargeBytes, i)});
    } else {
      // Segments across frame boundaries with gaps between them, one shorter
      // than its memory, an empty one inside another, listed out of address order.
      tile.segments.push_back({0x4C010 + 17 * 992 + 3, 0x100, 0, pattern(20, i + 2)});
      tile.segments.push_back({0x4C010, 1000, 0, pattern(1000, i)});
      // Covers offsets 1974 to 2003 and so straddles the frame boundary at 1984.
      tile.segments.push_back({0x4C010 + 2 * 992 - 10, 30, 0, pattern(30, i + 1)});
      tile.segments.push_back({0x4C010 + 100, 0, 0, {}});
    }
    app.tiles.push_back(std::move(tile));
  }
  Device device = ready_device();
  auto r = loader(device).load(app, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  expect_clean();
  for (std::uint32_t i = 64; i < 128; ++i) {
    auto image = app.tile_image(i);
    ASSERT_TRUE(image.has_value());
    // The expected bytes are extended with zeros to one frame payload past the end of the large
    // images, so any leftover from an earlier frame shows up as a mismatch.
    image->resize(kLargeBytes + 992, 0);
    ASSERT_EQ(sim->sram_bytes(static_cast<std::uint16_t>(i), 0x4C010, image->size()), *image) << i;
  }
}

// One batch of 64 would give mark 1 by default, so 7 can only come from the argument.
TEST_F(LoaderLoad, NonzeroInitialMarkIsPassedThrough) {
  Device device = ready_device();
  ASSERT_TRUE(loader(device).load(synthetic_package(64), 7).has_value());
  EXPECT_EQ(sim->initial_mark(), 7u);
  expect_clean();
}

TEST_F(LoaderLoad, RefusesIncompleteBatchesBeforeTouchingTheDevice) {
  Device device = ready_device();
  // 1440 is 22 batches and 32 tiles over. ready_device clears the access log, so an empty log
  // proves that the refusal came before any device access.
  auto r = loader(device).load(synthetic_package(1440), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid device data: tile count is not complete loader batches");
  EXPECT_TRUE(sim->access_log().empty());

  // Zero tiles would pass a divisibility check, so the empty package has an error of its own.
  zur_package::Application invalid;
  EXPECT_EQ(loader(device).load(invalid, 0).error().message(),
            "package error: invalid package: application has no tiles");
}

TEST_F(LoaderLoad, TileImageLimits) {
  struct Case {
    std::uint32_t segment_address;
    std::size_t bytes;
    const char* error;
  };
  const Case cases[] = {
      {0x4C010, 992 * 643, nullptr},
      {0x4C010, 992 * 643 + 1,
       "invalid device data: tile 60 application image needs 644 frames, but the secondary loader accepts at most "
       "643; image ends beyond 0xe7bb0"},
      {0x4C020, 100, "invalid device data: tile 60 begins at Some(311328), not secondary-loader address 0x4c010"},
  };
  for (const auto& c : cases) {
    // Each case needs a new simulated device; SetUp also checks the violations of the case before
    // it, and must run before the device is opened.
    SetUp();
    Device device = ready_device();
    ASSERT_TRUE(device.write_config(0x2000, 0x12345678).has_value());
    auto app = synthetic_package(64);
    // Entry 3 of 64 is physical tile 60, the number in the error texts.
    app.tiles[3].segments = {{c.segment_address, static_cast<std::uint32_t>(c.bytes), 0, pattern(c.bytes, 9)}};
    auto r = loader(device).load(app, 0);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(sim->sram_bytes(60, 0x4C010, c.bytes), pattern(c.bytes, 9));
      expect_clean();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(sim->batches_taken(), 0u);
    }
    // Checked after refused loads too: cleanup must not depend on success.
    expect_released();
  }
}

// The tiles of a batch are written side by side, but the first tile that
// cannot be placed is the one the error names, and no batch with it is handed over.
TEST_F(LoaderLoad, TheFirstTileThatCannotBePlacedNamesTheError) {
  Device device = ready_device();
  ASSERT_TRUE(device.write_config(0x2000, 0x12345678).has_value());
  auto app = synthetic_package(128);
  // All three bad entries fall in the second batch. Entry 70 is tile 57 and entry 127 is tile 0,
  // so the error has to follow list order, not physical order.
  app.tiles[70].segments = {{0x4C010, 992 * 643 + 1, 0, pattern(992 * 643 + 1, 3)}};
  app.tiles[90].segments = {{0x4C020, 100, 0, pattern(100, 4)}};
  app.tiles[127].segments.clear();
  auto r = loader(device).load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid device data: tile {} application image needs 644 frames, but the secondary loader "
                        "accepts at most 643; image ends beyond 0xe7bb0",
                        app.tiles[70].physical_tile));
  // The first batch was complete and had been taken before the second one failed.
  EXPECT_EQ(sim->batches_taken(), 1u);
  expect_released();
}

TEST_F(LoaderLoad, ATileWithoutSegmentsNamesNone) {
  Device device = ready_device();
  auto app = synthetic_package(64);
  app.tiles[0].segments.clear();
  EXPECT_EQ(loader(device).load(app, 0).error().message(),
            "invalid device data: tile 63 begins at None, not secondary-loader address 0x4c010");
}

TEST_F(LoaderLoad, UntakenBatchTimesOutWithBothPrefixesAndReleasesInOrder) {
  Device device = ready_device();
  ASSERT_TRUE(device.write_config(0x2000, 0x12345678).has_value());
  auto app = synthetic_package(128);
  // The first batch goes through; the mark for the second stays at 1 because the device does not
  // take it, and the wait for 0 runs out.
  app.tiles[70].physical_tile = 2000;  // runs no bootloader: the secondary loader refuses batch 1
  auto r = loader(device).load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_EQ(sim->batches_taken(), 1u);
  // Set so that TearDown accepts the violation this test causes.
  expected_violations = {"frames for tile 2000, which runs no bootloader"};
  expect_released();
  // The guard restores before buffer 0 is detached, which comes last.
  auto log = sim->access_log();
  EXPECT_EQ(log.back(), (Event{Kind::Ioctl, 0xC008ED0C, 0}));
  EXPECT_EQ(log[log.size() - 2].target, 0x2000u);
}

}  // namespace
}  // namespace zur_driver::testing
