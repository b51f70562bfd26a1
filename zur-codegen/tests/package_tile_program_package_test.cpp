// Whole tile-program packages of the 1,472 Z600 tiles, built with the
// stand-in SDK: bindings, entry point, the images' rows, data and staging
// copies, and a round trip through the package file.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel_toolchain_support.hpp"
#include "package_tile_program_support.hpp"
#include "zur-codegen/package/tile_program/build_tile_program_package.hpp"
#include "zur-codegen/package/tile_program/tile_program_host.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/application.hpp"

namespace package_tile_program_package_test {

namespace {

namespace tp = zur_codegen::package::tile_program;

// Logical tile number in, physical id out: the tests index this vector with a program's tile to
// find its image and bindings.
std::vector<std::uint16_t> z600_physical_ids() {
  const zur_exchange::Topology z600 = zur_exchange::Topology::z600();
  return {z600.physical_ids().begin(), z600.physical_ids().end()};
}
using namespace tile_program_support;
using tp::TileProgramData;
using zur_package::Application;
using zur_package::Binding;

// The three addresses lie in different regions so that the pieces of one tile cannot overlap:
// 0x50200 is inside the aperture 0x50000..0x58000, the row is above it, and the data is above
// 0x80000.
constexpr std::uint32_t kRowAddress = 0x78000;
constexpr std::uint32_t kDataAddress = 0x90000;
constexpr std::uint32_t kApertureAddress = 0x50200;

// Every tile: an exchange row of its own words and a runtime copy; every
// third tile samples its row; every 100th tile has aperture data too.
std::vector<TileProgram> rich_programs() {
  std::vector<TileProgram> programs = in_order_programs(1472);
  for (TileProgram& program : programs) {
    const std::uint32_t tile = program.tile;
    // Row words start at tile * 16 + 1, so a three-word row shares no starting words with another
    // tile's: tile 5 starts at 81, tile 6 at 97. The copy writes to kDataAddress + 8, just behind
    // the tile's eight data bytes, and leaves those as they were loaded.
    program.steps = {hand_step(hand_row(kRowAddress, 3, tile * 16 + 1),
                               tile % 3 == 0 ? std::optional<std::uint32_t>(0x90100) : std::nullopt),
                     hand_compute("copy_u64", std::nullopt, {TileAddress::absolute(kDataAddress)}, {1},
                                  TileAddress::absolute(kDataAddress + 8))};
  }
  return programs;
}

// The tile number is in bytes 1 and 2, low byte first: tile 300 gives 0x2C, 0x01. The salt tells a
// tile's local data from its aperture data, which are otherwise the same.
std::vector<std::uint8_t> tile_bytes(std::uint32_t tile, std::uint8_t salt) {
  return {salt, static_cast<std::uint8_t>(tile), static_cast<std::uint8_t>(tile >> 8), 0xEE, 1, 2, 3, 4};
}

std::vector<TileProgramData> rich_data() {
  std::vector<TileProgramData> data;
  // Tiles 0, 100 and so on up to 1400, 15 in all, get a second piece inside the aperture.
  for (std::uint16_t tile = 0; tile < 1472; ++tile) {
    data.push_back({tile_bytes(tile, 0xD0), kDataAddress, tile});
    if (tile % 100 == 0) data.push_back({tile_bytes(tile, 0xA0), kApertureAddress, tile});
  }
  return data;
}

// Both packages are built once for the suite, since each covers 1,472 tiles. The tests share them
// and must only read them, or the result would depend on the order the tests run in.
class TileProgramPackage : public ::testing::Test {
 protected:
  struct Built {
    zur_common::testing::ScratchDir scratch;
    std::vector<TileProgram> programs = rich_programs();
    std::vector<TileProgramData> data = rich_data();
    std::vector<Binding> readback;
    // Both results start as errors. A default std::expected would hold an empty Application, and a
    // build that never ran would then pass the checks for success.
    std::expected<Application, zur_codegen::package::PackageBuildError> rich =
        std::unexpected(zur_codegen::package::PackageBuildError::invalid("not built"));
    std::expected<Application, zur_codegen::package::PackageBuildError> bare =
        std::unexpected(zur_codegen::package::PackageBuildError::invalid("not built"));
  };

  static void SetUpTestSuite() {
    built_ = new Built{};
    // The override ends with this function, so both builds have to happen here. The scratch
    // directory belongs to built_, which must therefore exist first.
    zur_common::testing::EnvOverride cache("ZUR_KERNEL_CACHE", (built_->scratch.path() / "cache").native());
    const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk());
    const auto source = kernel_toolchain::device_sources() / "static_runtime.S";
    const std::vector<std::uint16_t> physical = z600_physical_ids();
    // The bindings name physical tiles, so logical tiles 5 and 7 are translated first; programs
    // and data keep logical numbers.
    built_->readback = {tp::word_binding("tile-5-data", physical[5], kDataAddress),
                        tp::word_binding("tile-7-row", physical[7], kRowAddress)};
    built_->rich = tp::build_tile_program_package(built_->programs, built_->data, built_->readback, toolchain, source);
    const std::vector<TileProgram> bare = in_order_programs(1472);
    // The bare package has programs without steps, no data and no readback, which leaves only what
    // the build adds by itself.
    built_->bare = tp::build_tile_program_package(bare, {}, {}, toolchain, source);
  }
  static void TearDownTestSuite() {
    delete built_;
    // The pointer is cleared so that it does not dangle after the delete; a repeated run in the
    // same process sets the suite up again.
    built_ = nullptr;
  }

  static Built* built_;
};

TileProgramPackage::Built* TileProgramPackage::built_ = nullptr;

TEST_F(TileProgramPackage, BindingsAndEntryPoint) {
  ASSERT_TRUE(built_->rich) << built_->rich.error().message();
  const Application& app = *built_->rich;
  // The gate and finish words are on the physical tile of logical tile 0, while the completion
  // word is expected on physical tile 0. The three are neighbouring 4-byte words from 0x58000.
  const std::uint32_t gate_tile = z600_physical_ids()[0];
  EXPECT_EQ(app.inputs, (std::vector<Binding>{{"run-gate", "u32", {1}, {{gate_tile, 0x58004, 0, 4}}}}));
  std::vector<Binding> outputs = {{"completion", "u32", {1}, {{0, 0x58000, 0, 4}}}};
  // Order counts in this comparison: completion first, then the caller's readback bindings as
  // given, and run-finish last.
  outputs.insert(outputs.end(), built_->readback.begin(), built_->readback.end());
  outputs.push_back({"run-finish", "u32", {1}, {{gate_tile, 0x58008, 0, 4}}});
  EXPECT_EQ(app.outputs, outputs);
  EXPECT_EQ(app.entry_points, (std::vector<zur_package::EntryPoint>{{"run", 0, 0}}));
  EXPECT_TRUE(app.weights.empty());
  EXPECT_TRUE(app.profile_tiles.empty());
  EXPECT_TRUE(app.device_config_writes.empty());
  EXPECT_EQ(app.compiler_version, Application{}.compiler_version);
  ASSERT_EQ(app.host_exchange.calls.size(), 1u);
  EXPECT_EQ(app.host_exchange.calls[0].name, "run");
  // The build puts copy steps in front of the programs of tiles with aperture data, so it must do
  // that on its own copy.
  EXPECT_EQ(built_->programs, rich_programs()) << "the caller's programs are unchanged";

  ASSERT_TRUE(built_->bare) << built_->bare.error().message();
  const Application& bare = *built_->bare;
  EXPECT_EQ(bare.inputs, app.inputs);
  // Without readback only the two outputs the build adds remain, the first and last of the list
  // above.
  EXPECT_EQ(bare.outputs, (std::vector<Binding>{outputs.front(), outputs.back()}));
  ASSERT_EQ(bare.host_exchange.calls.size(), 1u);
  EXPECT_EQ(bare.host_exchange.calls[0].name, "run");
}

TEST_F(TileProgramPackage, ImagesHoldRowsDataAndStagingCopies) {
  ASSERT_TRUE(built_->rich) << built_->rich.error().message();
  const Application& app = *built_->rich;
  ASSERT_EQ(app.tiles.size(), 1472u);
  // Tiles are stored by physical number, which is what lets the loop below index app.tiles with
  // physical[tile].
  for (std::size_t i = 0; i < app.tiles.size(); ++i) ASSERT_EQ(app.tiles[i].physical_tile, i);

  const std::vector<std::uint16_t> physical = z600_physical_ids();
  for (std::uint16_t tile = 0; tile < 1472; ++tile) {
    auto image = app.tile_image(physical[tile]);
    ASSERT_TRUE(image) << image.error().message();
    // Byte 0 of an image is address 0x4C010, so the row at 0x78000 starts at offset 0x2BFF0.
    // EXPECT_LE does not stop the lambda, so the early return keeps it from reading past the
    // image, and the empty result then fails the caller's comparison too.
    const auto at = [&](std::uint32_t address, std::size_t count) {
      const std::size_t first = address - 0x4C010;
      EXPECT_LE(first + count, image->size()) << tile;
      if (first + count > image->size()) return std::vector<std::uint8_t>{};
      return std::vector<std::uint8_t>(image->begin() + static_cast<std::ptrdiff_t>(first),
                                       image->begin() + static_cast<std::ptrdiff_t>(first + count));
    };
    // The largest value, on tile 1471, is 23537 or 0x5BF1, so w and w + 1 fit in 16 bits and the
    // upper two bytes of their words are zero. The third word is the same on every tile.
    const std::uint32_t w = tile * 16u + 1;
    EXPECT_EQ(at(kRowAddress, 12),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8), 0, 0,
                                         static_cast<std::uint8_t>(w + 1), static_cast<std::uint8_t>((w + 1) >> 8), 0,
                                         0, 0x00, 0x00, 0xA0, 0x43}))
        << tile;
    EXPECT_EQ(at(kDataAddress, 8), tile_bytes(tile, 0xD0)) << tile;

    const auto& segments = app.tiles[physical[tile]].segments;
    const bool aperture = tile % 100 == 0;
    // The aperture block goes in with its staging copy, a data piece above 0x80000.
    std::vector<std::uint8_t> block(0x8, 0);
    const std::vector<std::uint8_t> bytes = tile_bytes(tile, 0xA0);
    std::copy(bytes.begin(), bytes.end(), block.begin());
    // The staging address is not fixed here, so the copy is found by its content. The salt 0xA0
    // keeps the tile's own data at 0x90000, salted 0xD0, from matching.
    const auto staging = std::ranges::find_if(segments, [&](const zur_package::Segment& s) {
      return s.address >= 0x80000 && s.flags == 3 && s.data == block;
    });
    // This checks both ways: tiles with aperture data must have a staging copy, and the others
    // must not.
    EXPECT_EQ(staging != segments.end(), aperture) << tile;
    for (const zur_package::Segment& s : segments) {
      // Half-open ranges overlap when each starts before the other ends, so a segment ending at
      // 0x50000 or starting at 0x58000 passes. The size in memory is used, not the number of data
      // bytes.
      EXPECT_FALSE(s.address < 0x58000 && s.address + s.memory_size > 0x50000) << tile << " loads into the aperture";
    }
    // An address in the second word of the row must resolve to the row's name plus the offset from
    // its start.
    EXPECT_EQ(app.symbolize_pc(physical[tile], kRowAddress + 4), "exchange row+0x4") << tile;
  }
}

// The rich package is the one written, so that rows, data, staging copies and readback bindings
// all take part in the comparison.
TEST_F(TileProgramPackage, WritesAndReadsBackEqual) {
  ASSERT_TRUE(built_->rich) << built_->rich.error().message();
  const auto path = built_->scratch.path() / "tile-programs.zpkg";
  auto written = built_->rich->write_file(path);
  ASSERT_TRUE(written) << written.error().message();
  auto read = Application::read(zur_common::FileDescriptor(::open(path.c_str(), O_RDONLY)));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, *built_->rich);
}

}  // namespace

}  // namespace package_tile_program_package_test
