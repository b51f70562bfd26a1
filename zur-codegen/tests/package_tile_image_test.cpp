// Tile images built on real links of the stand-in runtime and kernels: the
// order and contents of every piece, the boot jump, the exchange rows, and
// where the images of two tiles differ.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "package_tile_image_support.hpp"
#include "zur-codegen/package/build_tile.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"
#include "zur-common/debug.hpp"
#include "zur-elf/elf_object.hpp"

namespace {

using zur_codegen::emit::GeneratedProgram;
using zur_codegen::package::boot_segment;
using zur_codegen::package::build_tile;
using zur_codegen::package::PackageBuildError;
using zur_package::Segment;
using Bytes = std::vector<std::uint8_t>;

// Both addresses go into the context for `build_tile` and into `link_for_tile`; the expected link
// matches the built one only while the two use the same values.
constexpr std::uint32_t kCodeAddress = 0x64000;
constexpr std::uint32_t kStaging = 0x50180;

// Repeats the link for one logical tile from the shared inputs, giving the tests an independent
// image to compare with. A failure is recorded with EXPECT, since a fatal ASSERT cannot return
// from a function with a result; the caller then gets an empty image and has to check for that.
zur_elf::LinkedImage link_for_tile(std::uint32_t logical_tile) {
  const auto& inputs = tile_image_support::link_inputs();
  auto symbols = zur_codegen::package::runtime_symbols(logical_tile, kCodeAddress, kStaging);
  EXPECT_TRUE(symbols);
  auto image = zur_codegen::package::link_runtime(inputs.objects, symbols.value_or(std::map<std::string, std::uint32_t>{}), inputs.plan.compilations,
                                                  inputs.retained);
  EXPECT_TRUE(image) << image.error().message();
  return image.value_or(zur_elf::LinkedImage{});
}

// Copies `size` bytes starting at `offset`, which counts from the start of `image.bytes`, not from
// a tile address. The range must lie inside `image.bytes`, as nothing is checked here.
Bytes image_bytes(const zur_elf::LinkedImage& image, const zur_elf::LinkedSegment& segment) {
  const auto first = image.bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(segment.size));
}

// Builds the expected list piece by piece: boot jump, linked segments, exchange rows by ascending
// address, host segments as given, program code, runtime state. The whole list is not sorted by
// address: the host segment at 0x70000 comes before the code at 0x64000.
TEST(TileImage, PiecesInTheirFixedOrder) {
  GeneratedProgram program;
  program.code = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  // Listed out of address order on purpose.
  program.rows = {{{0x11223344, 0x55667788}, 0x61000}, {{0xA0B0C0D0}, 0x60000}, {{}, 0x60800}};
  // Sizes exceed the data on purpose, 0x40 against two bytes, so the comparison shows that both
  // reach the image unchanged.
  const std::vector<Segment> host = {{0x62000, 0x40, 5, {0xAA, 0xBB}}, {0x70000, 0x10, 1, {0xCC}}};

  // Physical tile 7 and logical tile 3 differ so that a swap would show: 7 must come back as
  // `physical_tile`, while the link is compared with that of tile 3.
  auto image = build_tile(7, 3, program, host, tile_image_support::context(kCodeAddress, kStaging));
  ASSERT_TRUE(image) << image.error().message();

  const zur_elf::LinkedImage linked = link_for_tile(3);
  ASSERT_FALSE(linked.segments.empty());
  std::vector<Segment> expected = {boot_segment(linked.entry).value()};
  for (const zur_elf::LinkedSegment& s : linked.segments) {
    expected.push_back({s.address, static_cast<std::uint32_t>(s.size), 5, image_bytes(linked, s)});
  }
  // Row words are stored low byte first, so 0xA0B0C0D0 becomes D0 C0 B0 A0. The row without words
  // still yields a segment, of size 0, in its place by address.
  expected.push_back({0x60000, 4, 5, {0xD0, 0xC0, 0xB0, 0xA0}});
  expected.push_back({0x60800, 0, 5, {}});
  expected.push_back({0x61000, 8, 5, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}});
  expected.insert(expected.end(), host.begin(), host.end());
  expected.push_back({kCodeAddress, 8, 5, program.code});
  expected.push_back({0x58000, 0x6E0, 3, {0, 0, 0, 0}});

  EXPECT_EQ(image->physical_tile, 7u);
  // The image's entry is the address of the boot segment, not `linked.entry`, which the boot code
  // jumps to.
  EXPECT_EQ(image->entry_address, 0x4C010u);
  EXPECT_EQ(image->reserved, 0u);
  EXPECT_EQ(image->runtime_state_address, 0x58000u);
  EXPECT_EQ(image->segments, expected);
  for (const Segment& s : image->segments) EXPECT_GE(s.address, image->segments.front().address);
}

TEST(TileImage, EmptyProgramKeepsAnEmptyCodeSegment) {
  auto image = build_tile(0, 0, GeneratedProgram{}, {}, tile_image_support::context(kCodeAddress, kStaging));
  ASSERT_TRUE(image) << image.error().message();
  // Guards the `size() - 2` index below, which would wrap around on a shorter list.
  ASSERT_GE(image->segments.size(), 3u);
  EXPECT_EQ(image->segments.front().address, 0x4C010u);
  EXPECT_EQ(image->segments[image->segments.size() - 2], (Segment{kCodeAddress, 0, 5, {}}));
  EXPECT_EQ(image->segments.back(), (Segment{0x58000, 0x6E0, 3, {0, 0, 0, 0}}));
}

// The entry sits in the low 20 bits of the first word: 0x4C018 gives 0x1904C018, stored as 18 C0
// 04 19. The second word is the same for both entries. 0xFFFFF is the largest entry that fits, and
// 0x100000 is the first that is refused.
TEST(TileImage, BootJumpLoadsTheEntryAndJumpsThroughIt) {
  EXPECT_EQ(boot_segment(0x4C018), (Segment{0x4C010, 8, 5, {0x18, 0xC0, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}}));
  EXPECT_EQ(boot_segment(0xFFFFF)->data, (Bytes{0xFF, 0xFF, 0x0F, 0x19, 0x00, 0x00, 0x00, 0x43}));
  for (std::uint32_t entry : {0x100000u, 0xFFFFFFFFu}) {
    auto boot = boot_segment(entry);
    ASSERT_FALSE(boot) << entry;
    EXPECT_EQ(boot.error().message(), "exchange encoding failed: exchange schedule is not encodable: setzi operand");
    ASSERT_TRUE(std::holds_alternative<PackageBuildError::Exchange>(boot.error().value));
    EXPECT_TRUE(std::get<PackageBuildError::Exchange>(boot.error().value).error.is_schedule("setzi operand"));
  }
}

TEST(TileImage, FailuresEndTheTile) {
  GeneratedProgram duplicate;
  // The first and third rows share 0x60000 but differ in words and are not neighbours, so the
  // address alone must reveal the duplicate.
  duplicate.rows = {{{1}, 0x60000}, {{2}, 0x61000}, {{3, 4}, 0x60000}};
  const auto context = tile_image_support::context(kCodeAddress, kStaging);
  const std::vector<std::string> missing = {"tarnwick_static_complete", "no_such_routine"};
  auto unlinkable = context;
  unlinkable.retained = missing;

  // Holds the program and context by reference, so both must outlive the `cases` array.
  struct Case {
    const char* name;
    std::uint32_t logical_tile;
    const GeneratedProgram& program;
    const zur_codegen::package::TileImageContext& context;
    std::string message;
  };
  const GeneratedProgram empty;
  // The two overflow cases use adjacent indexes and pin the boundary: 0x1FFFFFFF passes the tile
  // index check and fails at the seed, while 0x20000000 already fails at the index.
  const Case cases[] = {
      {"duplicate row", 5, duplicate, context,
       "invalid package build: duplicate exchange-row address in one tile program"},
      {"seed overflow", 0x1FFFFFFF, empty, context, "invalid package build: PRNG seed overflow"},
      {"tile overflow", 0x20000000, empty, context, "invalid package build: tile index overflow"},
  };
  for (const Case& c : cases) {
    auto image = build_tile(1, c.logical_tile, c.program, {}, c.context);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().message(), c.message) << c.name;
  }

  auto image = build_tile(1, 1, empty, {}, unlinkable);
  ASSERT_FALSE(image);
  ASSERT_TRUE(std::holds_alternative<PackageBuildError::Elf>(image.error().value)) << image.error().message();
  // Only the missing routine's name is required, leaving the linker's wording free.
  EXPECT_NE(image.error().message().find("no_such_routine"), std::string::npos) << image.error().message();
}

// Tile addresses of the words the linked objects relocate against `symbols`,
// found from the objects themselves: a section's address is that of a global
// symbol it defines, as the link placed it, minus the symbol's offset.
std::set<std::uint32_t> relocated_words(const zur_elf::LinkedImage& linked, const std::set<std::string>& symbols) {
  std::set<std::uint32_t> sites;
  for (const std::vector<std::uint8_t>& bytes : tile_image_support::link_inputs().objects) {
    auto object = zur_elf::ElfObject::parse(bytes);
    EXPECT_TRUE(object);
    if (!object) continue;
    auto table = object->symbols();
    EXPECT_TRUE(table);
    if (!table) continue;
    for (const zur_elf::ElfSection& section : object->sections()) {
      std::optional<std::uint32_t> section_address;
      for (const zur_elf::ElfSymbol& symbol : *table) {
        // Only a global symbol is used, because `linked.symbols` is looked up by name and a local
        // name could belong to another object's symbol.
        if (symbol.section_class.kind != zur_elf::SectionClass::Kind::Section ||
            symbol.section_class.section != section.index || !zur_elf::is_global(symbol) || !symbol.name ||
            !linked.symbols.contains(*symbol.name)) {
          continue;
        }
        // With a symbol at offset 0x20 placed at 0x4C120, the section starts at 0x4C100, and a
        // relocation at offset 8 patches 0x4C108.
        section_address = linked.symbols.at(*symbol.name) - static_cast<std::uint32_t>(symbol.value);
      }
      if (!section_address) continue;  // not linked
      auto relocations = object->relocations(section.index);
      EXPECT_TRUE(relocations);
      if (!relocations) continue;
      for (const zur_elf::ElfRelocation& relocation : *relocations) {
        if (!relocation.symbol) continue;
        auto target = object->symbol(*relocation.symbol);
        // Checks in turn that the lookup worked, that it found a symbol, and that the symbol has a
        // name, before dereferencing each.
        if (target && *target && (*target)->name && symbols.contains(*(*target)->name)) {
          sites.insert(*section_address + static_cast<std::uint32_t>(relocation.offset));
        }
      }
    }
  }
  return sites;
}

// Checks both directions: each differing byte lies in a word relocated against a per-tile symbol,
// and each such word differs somewhere.
TEST(TileImage, TilesDifferExactlyWhereTheRuntimeRefersToTheirSymbols) {
  const GeneratedProgram program;
  const auto context = tile_image_support::context(kCodeAddress, kStaging);
  auto first = build_tile(0, 0, program, {}, context);
  auto last = build_tile(1471, 1471, program, {}, context);
  ASSERT_TRUE(first && last);
  ASSERT_EQ(first->segments.size(), last->segments.size());

  std::set<std::uint32_t> differing;
  for (std::size_t i = 0; i < first->segments.size(); ++i) {
    const Segment& a = first->segments[i];
    const Segment& b = last->segments[i];
    ASSERT_EQ(a.address, b.address);
    // Equal lengths must hold before the byte loop, which indexes both segments with one counter.
    ASSERT_EQ(a.data.size(), b.data.size());
    for (std::size_t k = 0; k < a.data.size(); ++k) {
      if (a.data[k] != b.data[k]) differing.insert(a.address + static_cast<std::uint32_t>(k));
    }
  }

  const zur_elf::LinkedImage linked = link_for_tile(0);
  // Only these two symbols differ between tiles; the program address and the
  // staging address are the package's.
  const std::set<std::uint32_t> per_tile =
      relocated_words(linked, {"tarnwick_static_worker_sync_context", "tarnwick_static_prng_seed"});
  ASSERT_FALSE(per_tile.empty()) << "the stand-in runtime refers to its per-tile symbols";

  std::set<std::uint32_t> words_differing;
  for (std::uint32_t address : differing) {
    // `upper_bound` finds the first site above the address, so the one before it is the only
    // candidate. With sites 0x4C100 and 0x4C108, byte 0x4C103 is 3 past the first and inside its
    // word, while 0x4C104 is 4 past and outside. The `begin()` test keeps `std::prev` from
    // stepping before the set.
    const auto site = per_tile.upper_bound(address);
    const bool inside = site != per_tile.begin() && address - *std::prev(site) < 4;
    EXPECT_TRUE(inside) << fmt::format("byte 0x{:x} differs outside every per-tile relocation", address);
    if (inside) words_differing.insert(*std::prev(site));
  }
  // Catches a relocated word that stayed the same in both tiles, which the loop above cannot
  // notice.
  EXPECT_EQ(words_differing, per_tile);
}

}  // namespace
