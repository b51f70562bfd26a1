// The tile images of a package: every physical tile relinks the runtime for
// its own logical tile, and the images come back in physical order whatever
// order the pool built them in, equal to building each tile on its own.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <string>
#include <vector>

#include "package_assembly_fixture.hpp"
#include "zur-codegen/package/assembly/tile_images.hpp"
#include "zur-codegen/package/build_tile.hpp"

namespace package_tile_images_test {

namespace {

using namespace zur_codegen;
using zur_codegen::tile::PlacedExchangeRow;

constexpr std::size_t kTiles = 96;

struct Tiles {
  std::vector<emit::GeneratedProgram> generated;
  std::vector<std::vector<zur_package::Segment>> host;
  std::vector<std::uint16_t> logical_of;
};

// Distinct code and one exchange row per tile; physical tile p runs logical
// tile (37 p) mod 96, so no tile is its own logical tile but tile 0.
Tiles tiles() {
  Tiles t;
  for (std::size_t p = 0; p < kTiles; ++p) {
    emit::GeneratedProgram program;
    program.code = {static_cast<std::uint8_t>(p), 0, 0, 0};
    program.rows = {PlacedExchangeRow{{static_cast<std::uint32_t>(p)}, 0x60000}};
    t.generated.push_back(std::move(program));
    t.host.emplace_back();
    t.logical_of.push_back(static_cast<std::uint16_t>(p * 37 % kTiles));
  }
  return t;
}

package::TileImageContext context_of(const assembly_fixture::Candidate& c) {
  return package::TileImageContext{.objects = c.objects,
                                   .compilations = c.kernel_plan.compilations,
                                   .retained = {},
                                   .code_address = 0x70000,
                                   .host_staging = 0x71000};
}

TEST(TileImages, EqualEachTileBuiltOnItsOwnInPhysicalOrder) {
  const Tiles t = tiles();
  const package::TileImageContext context = context_of(assembly_fixture::hosted());
  auto images = package::assembly::build_tile_images(t.generated, t.host, t.logical_of, context);
  ASSERT_TRUE(images.has_value()) << images.error().message();
  ASSERT_EQ(images->size(), kTiles);
  for (std::size_t p = 0; p < kTiles; ++p) {
    auto alone = package::build_tile(static_cast<std::uint32_t>(p), t.logical_of[p], t.generated[p], t.host[p], context);
    ASSERT_TRUE(alone.has_value()) << alone.error().message();
    EXPECT_EQ((*images)[p], *alone) << "physical tile " << p;
  }
  // One thread gives the same images.
  tbb::task_arena single(1);
  const auto serial = single.execute(
      [&] { return package::assembly::build_tile_images(t.generated, t.host, t.logical_of, context); });
  ASSERT_TRUE(serial.has_value());
  EXPECT_EQ(*serial, *images);
}

TEST(TileImages, AFailingTileFailsTheWholeBuildWhereverItIs) {
  const package::TileImageContext context = context_of(assembly_fixture::hosted());
  for (const std::size_t failing : {std::size_t{0}, kTiles / 2, kTiles - 1}) {
    Tiles t = tiles();
    t.generated[failing].rows.push_back(t.generated[failing].rows.front());
    auto images = package::assembly::build_tile_images(t.generated, t.host, t.logical_of, context);
    ASSERT_FALSE(images.has_value()) << "tile " << failing;
    EXPECT_EQ(images.error().message(), "invalid package build: duplicate exchange-row address in one tile program");
  }
}

}  // namespace

}  // namespace package_tile_images_test
