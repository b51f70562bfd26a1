// The shared memory layout of a tile-program package: the overlap check of
// one tile's data and rows, the executable elements hand-made data takes
// away from code, the aperture staging copies, and every region the layout,
// host and code passes leave in the map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "emit_test_support.hpp"
#include "package_tile_program_support.hpp"
#include "zur-codegen/package/tile_program/tile_program_code.hpp"
#include "zur-codegen/package/tile_program/tile_program_host.hpp"
#include "zur-codegen/package/tile_program/tile_program_layout.hpp"
#include "zur-exchange/topology.hpp"

namespace package_tile_program_layout_test {

namespace {

namespace tp = zur_codegen::package::tile_program;

// The vector is indexed by logical tile and holds physical ids. It copies them because the
// topology is a local that ends with this function.
std::vector<std::uint16_t> layout_physical_ids() {
  const zur_exchange::Topology z600 = zur_exchange::Topology::z600();
  return {z600.physical_ids().begin(), z600.physical_ids().end()};
}
using namespace tile_program_support;
using tp::TileProgramData;
using zur_codegen::memory::AddressRange;
using zur_codegen::memory::MemoryAllocation;

// A runtime of one low and one high segment, as a link places it.
const std::vector<zur_elf::LinkedSegment> kRuntime = {{0, 0x800, 0x4C018}, {0x800, 0x200, 0x5C000}};

// Data goes through the same split as in a package build, so the layout receives local pieces and
// aperture blocks apart. A failed split is reported without stopping the test, and value_or then
// supplies an empty split so that the missing value is never read.
std::expected<tp::TileProgramLayout, zur_codegen::package::PackageBuildError> lay_out(
    std::vector<TileProgram> programs, std::vector<TileProgramData> data) {
  auto split = tp::split_aperture_data(data);
  EXPECT_TRUE(split);
  return tp::lay_out_tile_programs(kRuntime, std::move(programs), std::move(split).value_or(tp::ApertureSplit{}));
}

// Ranges come back in the order the map lists its allocations, and the tests compare them exactly,
// so both that order and the merging of neighbouring ranges matter to the expected values.
std::vector<AddressRange> reserved_as(const zur_codegen::memory::TileMemoryMap& map, std::string_view name) {
  std::vector<AddressRange> ranges;
  for (const MemoryAllocation& a : map.allocations()) {
    if (a.name == name) ranges.push_back(a.reserved);
  }
  return ranges;
}

// The data ends at 0x60010 and the five-word row runs 0x6000C..0x60020, so the two share only the
// four bytes from 0x6000C.
TEST(TileProgramLayout, DataMayNotOverlapTheTilesOwnRows) {
  const std::vector<TileProgramData> data = {{std::vector<std::uint8_t>(0x10, 7), 0x60000, 5}};
  std::vector<TileProgram> programs = in_order_programs(8);
  programs[5].steps = {hand_step(hand_row(0x6000C, 5))};
  auto overlapping = lay_out(programs, data);
  ASSERT_FALSE(overlapping);
  EXPECT_EQ(overlapping.error().message(),
            "invalid package build: tile 5 data at 0x60000..0x60010 overlaps exchange row 0x6000c..0x60020");

  // With the same row moved to tile 6 there is no clash, since each tile has its own memory. The
  // map is shared by all tiles, though, so it reserves the union, 0x60000..0x60020, as one range.
  programs[5].steps.clear();
  programs[6].steps = {hand_step(hand_row(0x6000C, 5))};
  auto apart = lay_out(programs, data);
  ASSERT_TRUE(apart) << apart.error().message();
  EXPECT_EQ(reserved_as(apart->map, "tile-local data or exchange rows"),
            (std::vector<AddressRange>{{0x60000, 0x60020}}));
}

// Code shares one map across the tiles, so hand-made bytes on any tile close the whole 0x4000-byte
// element they lie in. Four bytes at 0x60000 take 0x60000..0x64000, and the four-word row nested
// in the repeat of tile 2 takes 0x6C000..0x70000.
TEST(TileProgramLayout, HandMadeDataTakesWholeExecutableElements) {
  std::vector<TileProgram> programs = in_order_programs(4);
  programs[2].steps = {hand_repeat({hand_step(hand_row(0x6C000, 4))})};
  const std::vector<TileProgramData> data = {{{1, 2, 3, 4}, 0x60000, 1},
                                             {std::vector<std::uint8_t>(0x100, 1), 0xA0000, 3}};
  auto layout = lay_out(programs, data);
  ASSERT_TRUE(layout) << layout.error().message();
  const auto& map = layout->map;
  EXPECT_EQ(reserved_as(map, "linked runtime"), (std::vector<AddressRange>{{0x4C018, 0x4C818}, {0x5C000, 0x5C200}}));
  // The runtime's high segment ends at 0x5C200, and the rest of its element up to 0x60000 is
  // reserved under this name.
  EXPECT_EQ(reserved_as(map, "executable memory elements"), (std::vector<AddressRange>{{0x5C200, 0x60000}}));
  EXPECT_EQ(reserved_as(map, "host exchange aperture"), (std::vector<AddressRange>{{0x50000, 0x58000}}));
  EXPECT_EQ(reserved_as(map, "runtime state"), (std::vector<AddressRange>{{0x58000, 0x586E0}}));
  EXPECT_EQ(reserved_as(map, "tile-local data or exchange rows"),
            (std::vector<AddressRange>{{0x60000, 0x60004}, {0x6C000, 0x6C010}, {0xA0000, 0xA0100}}));
  // Data above the executable SRAM keeps its element free for other data.
  EXPECT_EQ(reserved_as(map, "tile data memory elements"),
            (std::vector<AddressRange>{{0x60004, 0x64000}, {0x6C010, 0x70000}}));
  EXPECT_TRUE(map.free_ranges(0x60000, 0x64000).empty());
  EXPECT_EQ(map.free_ranges(0xA0100, 0xA4000), (std::vector<AddressRange>{{0xA0100, 0xA4000}}));
  // The layout adds steps only for aperture blocks, and none of this data lies in
  // 0x50000..0x58000.
  EXPECT_EQ(layout->programs, programs) << "no aperture data, no copy step";
}

// Of the 0x30 bytes at 0x4FFF0, the first 0x10 stay local and the other 0x20 form a block at
// 0x50000. That block is loaded at a staging address and copied into the aperture when the program
// runs.
TEST(TileProgramLayout, ApertureBlocksAreCopiedFromAStagingCopy) {
  const std::vector<std::uint8_t> straddling(0x30, 0x5A);
  const std::vector<TileProgramData> data = {
      {straddling, 0x4FFF0, 2},
      // The tile's own data and row where a staging copy would go first.
      {std::vector<std::uint8_t>(0x10, 1), 0x80000, 2},
      {{9}, 0x90000, 1},
  };
  std::vector<TileProgram> programs = in_order_programs(4);
  programs[2].steps = {hand_compute("add_f16")};
  auto layout = lay_out(programs, data);
  ASSERT_TRUE(layout) << layout.error().message();

  // Staging copies go behind the tile's own data, 4-aligned, from 0x80000.
  const std::uint32_t staging = 0x80010;
  ASSERT_EQ(layout->programs[2].steps.size(), 2u);
  // The copy comes before the tile's own steps, so they find the aperture data in place. Its count
  // is in 32-bit words: 0x20 bytes make 8.
  EXPECT_EQ(layout->programs[2].steps[0],
            hand_compute("static_copy_u32", std::nullopt, {TileAddress::absolute(staging)}, {8},
                         TileAddress::absolute(0x50000)));
  EXPECT_EQ(layout->programs[2].steps[1], programs[2].steps[0]);
  // Tiles with no aperture block keep their programs exactly as given, including tile 1, which has
  // only local data.
  for (std::uint16_t tile : {0, 1, 3}) EXPECT_EQ(layout->programs[tile], programs[tile]) << tile;

  // Staging copies are appended after the caller's local pieces, whose order is kept. From here on
  // a staging copy is ordinary tile data.
  EXPECT_EQ(layout->local, (std::vector<TileProgramData>{{std::vector<std::uint8_t>(0x10, 0x5A), 0x4FFF0, 2},
                                                         {std::vector<std::uint8_t>(0x10, 1), 0x80000, 2},
                                                         {{9}, 0x90000, 1},
                                                         {std::vector<std::uint8_t>(0x20, 0x5A), staging, 2}}));
  // The tile's own data at 0x80000..0x80010 and the staging copy at 0x80010..0x80030 touch, so the
  // map holds them as one range.
  EXPECT_EQ(reserved_as(layout->map, "tile-local data or exchange rows"),
            (std::vector<AddressRange>{{0x4FFF0, 0x50000}, {0x80000, 0x80030}, {0x90000, 0x90001}}));
}

// The split cuts these four bytes at 0x58000. The first two become an aperture block, but the
// other two are local data at 0x58000..0x58002, where the runtime state begins.
TEST(TileProgramLayout, TileLocalBytesAtTheRuntimeStateCollide) {
  const std::vector<TileProgramData> data = {{{1, 2, 3, 4}, 0x57FFE, 0}};
  auto layout = lay_out(in_order_programs(1), data);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().message(),
            "invalid package build: tile-memory region tile-local data or exchange rows at 0x58000..0x58002 overlaps "
            "another allocation");
}

// The layout, host and code passes of a whole package, on hand-placed
// runtime routines: every region of the layout lies in the map under its name.
TEST(TileProgramLayout, EveryRegionUnderItsName) {
  const std::vector<std::uint16_t> physical = layout_physical_ids();
  std::vector<TileProgram> programs = in_order_programs(physical.size());
  // The four-word row closes the element 0x78000..0x7C000 to code, and the byte at 0x64000 below
  // closes 0x64000..0x68000. The range checks at the end rely on these two addresses.
  programs[3].steps = {
      hand_step(hand_row(0x78000, 4)),
      hand_compute("add_f16", std::nullopt, {TileAddress::absolute(0x90000), TileAddress::absolute(0x90010)}, {4})};
  // The first piece lies in the aperture, so the layout puts a copy step in front of tile 3's own
  // steps.
  const std::vector<TileProgramData> data = {{{1, 2, 3, 4, 5, 6, 7, 8}, 0x50100, 3}, {{1}, 0x64000, 3}};
  auto layout = lay_out(programs, data);
  ASSERT_TRUE(layout) << layout.error().message();
  const std::vector<zur_package::Binding> readback = {tp::word_binding("tile-3-word", physical[3], 0x64000)};
  // The three passes add to the same map and must run in this order: the host programs are placed
  // around the layout, and the code pass needs the host plan.
  auto host = tp::place_tile_program_host(layout->map, readback, physical);
  ASSERT_TRUE(host) << host.error().message();
  auto routines = emit_test::routine_symbols();
  // The copy step added for tile 3 calls this routine, so the code pass needs an address for it.
  routines.emplace("static_copy_u32", 0x4CA00);
  auto code = tp::emit_tile_program_code(layout->map, layout->programs, routines, host->plan, physical);
  ASSERT_TRUE(code) << code.error().message();

  std::set<std::string> names;
  for (const MemoryAllocation& a : layout->map.allocations()) names.emplace(a.name);
  EXPECT_EQ(names,
            (std::set<std::string>{"linked runtime", "executable memory elements", "host exchange aperture",
                                   "runtime state", "tile-local data or exchange rows", "tile data memory elements",
                                   "host programs", "host program data", "generated tile programs"}));

  const auto host_programs = reserved_as(layout->map, "host programs");
  const auto generated = reserved_as(layout->map, "generated tile programs");
  ASSERT_EQ(host_programs.size(), 1u);
  ASSERT_EQ(generated.size(), 1u);
  // Each range must lie wholly below or wholly above the closed elements, so ending exactly at
  // 0x64000 or starting exactly at 0x68000 is allowed.
  for (const AddressRange& code_range : {host_programs[0], generated[0]}) {
    EXPECT_GE(code_range.first, 0x5C000u);
    EXPECT_LE(code_range.second, 0x80000u);
    // Not in the elements of the hand-made data and rows.
    EXPECT_TRUE(code_range.second <= 0x64000 || code_range.first >= 0x68000);
    EXPECT_TRUE(code_range.second <= 0x78000 || code_range.first >= 0x7C000);
  }
  // The generated code starts on an 8-byte boundary, and its reservation runs to the end of a
  // 0x4000-byte element.
  EXPECT_EQ(generated[0].first % 8, 0u);
  EXPECT_EQ(generated[0].second % 0x4000, 0u);
  EXPECT_EQ(code->base, generated[0].first);
  // The tiles' programs share one base address and one reservation, so the region has to be as
  // long as the largest of them.
  std::size_t largest = 0;
  for (const auto& program : code->programs) largest = std::max(largest, program.code.size());
  EXPECT_GE(generated[0].second - generated[0].first, largest);
  EXPECT_EQ(code->programs[3].rows.empty(), false);
}

}  // namespace

}  // namespace package_tile_program_layout_test
